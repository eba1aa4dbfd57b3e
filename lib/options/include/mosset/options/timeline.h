// The evolution over time: a start angle turning at a constant speed, and
// the speed that makes a run of frames loop without a seam. Every front end
// (the command, the bridges, the preview) computes frames this way, in this
// order of operations, so that they agree on every frame's bytes.
#pragma once

#include <cstdint>

namespace mosset::options {

// Degrees at `seconds`: start + speed × seconds.
double EvolutionAtTime(double start, double speed, double seconds);

// Degrees at a frame: the time is frame / fps seconds.
double EvolutionAtFrame(double start, double speed, double fps, int64_t frame);

// The speed (degrees per second) at which frame `frames` lands exactly
// `revolutions` turns after frame 0, where a cycled evolution repeats:
// revolutions × 360 × fps / frames.
double LoopSpeed(double revolutions, double fps, int64_t frames);

}  // namespace mosset::options
