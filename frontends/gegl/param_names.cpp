/*
 * Pairs the runtime's parameters with their command-line options to name and describe the
 * operation's properties, and forwards number and choice conversions to the options code.
 */
#include "param_names.h"

#include "mosset/options/numbers.h"
#include "mosset/options/param_options.h"
#include "mosset/options/param_values.h"

namespace mosset::gegl {

std::vector<NamedParam> NamedParams(const host::Runtime& runtime) {
  std::vector<NamedParam> named;
  for (const host::ParamInfo& param : runtime.params()) {
    if (!options::HoldsValue(param)) continue;
    const options::ParamOption* option = options::FindParamOption(param.id);
    if (option == nullptr) continue;
    // Keeps a pointer to the ParamInfo, not a copy, so the list must not outlive what params()
    // refers to.
    named.push_back(
        {options::OptionWord(*option), options::ParamPurpose(*option, &runtime), &param});
  }
  return named;
}

std::optional<int32_t> ToFixed16(double value) {
  return options::ToFixed16(value);
}

bool IsSeparatorChoice(const std::string& choice) {
  return options::IsSeparatorChoice(choice);
}

std::string ChoiceNick(const std::string& choice) {
  return options::ChoiceOptionWord(choice);
}

}  // namespace mosset::gegl
