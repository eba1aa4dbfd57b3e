/*
 * Evolution grows linearly with time, and frame numbers become seconds through fps.
 */
#include "mosset/options/timeline.h"

namespace mosset::options {

double EvolutionAtTime(double start, double speed, double seconds) {
  return start + speed * seconds;
}

double EvolutionAtFrame(double start, double speed, double fps, int64_t frame) {
  return EvolutionAtTime(start, speed, static_cast<double>(frame) / fps);
}

// 2 revolutions over 100 frames at 25 fps give 180 degrees a second, reaching 720 at frame 100.
double LoopSpeed(double revolutions, double fps, int64_t frames) {
  return revolutions * 360.0 * fps / static_cast<double>(frames);
}

}  // namespace mosset::options
