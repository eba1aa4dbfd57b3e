// Positions of the effect's parameters in the host's parameter list. The
// position equals the id the effect registers; saved projects depend on these
// numbers, so they never change.
#pragma once

enum ParamIndex {
  kParamInputLayer = 0,
  kParamPattern = 1,
  kParamInvert = 2,
  kParamContrast = 3,
  kParamOverflow = 4,
  kParamDisperse = 5,
  kParamSize = 6,
  kParamOffset = 7,
  kParamTilingGroup = 8,
  kParamEnableTiling = 9,
  kParamCellsHorizontal = 10,
  kParamCellsVertical = 11,
  kParamTilingGroupEnd = 12,
  kParamEvolution = 13,
  kParamEvolutionGroup = 14,
  kParamCycleEvolution = 15,
  kParamCycleRevolutions = 16,
  kParamRandomSeed = 17,
  kParamEvolutionGroupEnd = 18,
  kParamCount = 19
};

// Values of the Overflow popup.
enum OverflowChoice { kOverflowClip = 1, kOverflowSoftClamp = 2, kOverflowWrapBack = 3 };
