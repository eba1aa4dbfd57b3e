#include "param_names.h"

#include "mosset/options/numbers.h"
#include "mosset/options/param_options.h"
#include "mosset/options/param_values.h"

namespace mosset::gegl {

std::vector<NamedParam> NamedParams(const host::Runtime& runtime) {
  std::vector<NamedParam> named;
  for (const host::ParamInfo& param : runtime.params()) {
    if (!cli::HoldsValue(param)) continue;
    const cli::ParamOption* option = cli::FindParamOption(param.id);
    if (option == nullptr) continue;
    named.push_back({cli::OptionWord(*option), cli::ParamPurpose(*option, &runtime), &param});
  }
  return named;
}

std::optional<int32_t> ToFixed16(double value) {
  return cli::ToFixed16(value);
}

bool IsSeparatorChoice(const std::string& choice) {
  return cli::IsSeparatorChoice(choice);
}

std::string ChoiceNick(const std::string& choice) {
  return cli::ChoiceOptionWord(choice);
}

}  // namespace mosset::gegl
