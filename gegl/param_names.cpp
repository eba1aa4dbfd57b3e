/*
 * Builds the list of named parameters by matching each render option of the command line to the
 * loaded module's parameter, and turns popup choices into nicks; the fixed-point and separator
 * rules are the command line's own.
 */
#include "gegl/param_names.h"

#include <cctype>
#include <stdexcept>

#include "cli/numbers.h"
#include "cli/param_values.h"
#include "cli/render_verb.h"

namespace mosset::gegl {

std::vector<NamedParam> NamedParams(const host::Runtime& runtime) {
  std::vector<NamedParam> named;
  for (const cli::ParamOption& option : cli::RenderParamOptions()) {
    const host::ParamInfo* param = runtime.findParam(option.registered);
    // One missing parameter fails the whole call, so a returned list has an entry for each option,
    // in option order, with a non-null param.
    if (param == nullptr) {
      throw std::runtime_error("the module " + runtime.modulePath().string() +
                               " registers no parameter \"" + std::string(option.registered) +
                               "\"");
    }
    // Keeps the first comma-separated name without its dashes: "--size,-s" gives "size". Without a
    // comma, find returns npos and substr keeps everything.
    std::string_view name = option.names.substr(0, option.names.find(','));
    while (!name.empty() && name.front() == '-') name.remove_prefix(1);
    named.push_back({std::string(name), std::string(option.purpose), param});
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
  std::string nick;
  for (const char c : choice) {
    if (c == ' ' || c == '_') {
      // A run of spaces or underscores gives one dash, a leading run none: " Soft _Clamp" becomes
      // "soft-clamp".
      if (!nick.empty() && nick.back() != '-') nick.push_back('-');
    } else {
      // tolower is undefined for negative values other than EOF, which a plain char can hold,
      // hence the unsigned cast.
      nick.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  return nick;
}

}  // namespace mosset::gegl
