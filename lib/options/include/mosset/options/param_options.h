// The command line's names for the effect's parameters, keyed by the
// module's parameter ids (host/param_ids.h), so that the mosset command and
// every bridge spell an option the same way.
//
// Only the option names and a line of purpose live here. What a parameter
// is called, its kind, range, default and choices are always read from the
// registry of the loaded module, never from a copy.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "mosset/contract/param_ids.h"
#include "mosset/options/param_values.h"

namespace mosset::options {

struct ParamOption {
  int32_t id = 0;              // ParamIndex
  std::string_view names;      // "--contrast,--sharpness": the first is the main one
  std::string_view valueName;  // for usage texts
  std::string_view purpose;    // one line, without defaults, ranges or choices
  bool listChoices = false;    // a popup whose purpose ends in its choices
};

// The options that set a parameter, in the order of the module's panel.
std::span<const ParamOption> ParamOptions();

// The option of a parameter id, or null when the id has none.
const ParamOption* FindParamOption(int32_t id);
// By any of its names, with or without the leading dashes ("sharpness",
// "--seed"); null when no option is called that.
const ParamOption* FindParamOption(std::string_view name);

// "--contrast" for "--contrast,--sharpness".
std::string_view MainName(const ParamOption& option);

// The parameter the loaded module registered under id. Throws RunError when
// it registered none: the module is not the one this program was built for.
const host::ParamInfo& RequireParam(const host::Runtime& runtime, int32_t id);

// The parameter with that id, or null when runtime is null or registers
// none.
const host::ParamInfo* FindParam(const host::Runtime* runtime, int32_t id);

// The word that names a parameter in every host that takes names: the main
// option without its dashes ("cells-horizontal").
std::string OptionWord(const ParamOption& option);

// The pattern popup's values (menu numbers, which never change) whose kinds
// make a mosaic of the input layer's own colours: they sample the layer.
// A test ties the list to the module's kind table.
std::span<const int32_t> MosaicPatternValues();

// Whether choice (1-based) of the registered pattern popup is a mosaic kind.
bool IsMosaicChoice(const host::ParamInfo& pattern, int32_t choice);

// How many kinds the registered pattern popup offers (its separators left
// out).
int PatternKindCount(const host::ParamInfo& pattern);

// What help says of a parameter, in user units: "default 60; 2 to 2000
// (slider 2 to 200)", "default Clip; Clip, Soft Clamp, Wrap Back",
// "default 0 degrees; any angle".
std::string ParamDetails(const host::ParamInfo& param);

// A choice as an option word: lower case, blanks as dashes ("soft-clamp").
// Any spelling NormalizeChoiceName accepts selects it.
std::string ChoiceOptionWord(std::string_view choice);

// The purpose of an option with what the registry adds to it: for
// listChoices, the popup's choices as option words, "(clip, soft-clamp,
// wrap-back)". Without a registry, the purpose alone.
std::string ParamPurpose(const ParamOption& option, const host::Runtime* runtime);

}  // namespace mosset::options
