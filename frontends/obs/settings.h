// The source's settings: one key per parameter of the module (the command's
// option name with '_' for '-'; a point gives NAME_x and NAME_y), plus the
// layer size and the evolution's speed and loop. Kinds, ranges, defaults and
// choices come from the module's registry; the keys from lib/options.
#pragma once

#include <obs-module.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mosset/runtime/runtime.h"

namespace mosset::obs {

inline constexpr const char* kWidthKey = "width";
inline constexpr const char* kHeightKey = "height";
inline constexpr const char* kSpeedKey = "evolution_speed";
inline constexpr const char* kLoopKey = "loop";

// One setting that holds (a part of) a parameter's value.
struct ParamSetting {
  std::string key;  // "cells_horizontal", "offset_x"
  const host::ParamInfo* param = nullptr;
  int axis = 0;         // 1 x, 2 y of a point; else 0
  std::string purpose;  // the option's line of help
};

// The settings of the module's parameters, in the order of its panel.
std::vector<ParamSetting> ParamSettings(const host::Runtime& runtime);

// Everything the frames of one set of settings share.
struct FramePlan {
  host::ParamValues values;  // evolution set per frame
  std::size_t evolutionIndex = 0;
  int32_t width = 0, height = 0;
  double startDegrees = 0, speed = 0;  // degrees, degrees per second
  int64_t loopFrames = 0;              // 0: no loop
  double fps = 30;
  // The raw evolution of frame `frame` of the clock, as `mosset render
  // --frames` gives it; a looping source repeats frames 0 to loop - 1.
  // nullopt when the angle no longer fits its 16.16 value.
  std::optional<int32_t> EvolutionAt(int64_t frame) const;
};

// The plan of `settings` at `fps`, or an error text naming the setting.
std::string PlanFromSettings(const host::Runtime& runtime, obs_data_t* settings, double fps,
                             FramePlan& plan);

void SetDefaults(const host::Runtime& runtime, obs_data_t* settings, uint32_t width,
                 uint32_t height);

// The properties view; without a runtime, a line saying why.
obs_properties_t* MakeProperties(const host::Runtime* runtime, const std::string& loadError);

}  // namespace mosset::obs
