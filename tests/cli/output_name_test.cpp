/*
 * Checks how an output pattern becomes a file name for each frame. Parse() reads the pattern once
 * and throws ValueError if its placeholder is unclear; after that, numbered() tells whether there
 * is one and forFrame() fills it in. Placeholders count in the last path component, so "#" or "%d"
 * in a folder name stays as written.
 */
#include "mosset/app/output_name.h"

#include <gtest/gtest.h>

#include "mosset/options/errors.h"

namespace mosset::app {

using options::ValueError;

namespace {

TEST(OutputName, ExpandsHashRunsAndPrintfPlaceholders) {
  struct Case {
    const char* pattern;
    int64_t frame;
    const char* expected;
    bool numbered;
  };
  const Case cases[] = {
      {"cells_####.png", 7, "cells_0007.png", true},
      {"cells_##.png", 12345, "cells_12345.png", true},  // wider numbers keep their digits
      {"#.png", 3, "3.png", true},
      {"cells_%04d.png", 7, "cells_0007.png", true},
      {"cells_%d.png", 7, "cells_7.png", true},
      {"f%06d", 42, "f000042", true},
      {"100%%_%03d.png", 5, "100%_005.png", true},
      {"100%%.png", 5, "100%.png", false},
      {"out/run_#3/cells_##.png", 4, "out/run_#3/cells_04.png", true},  // folders are literal
      {"out/%d/x.png", 4, "out/%d/x.png", false},
      {"still.png", 9, "still.png", false},
  };
  for (const Case& c : cases) {
    const OutputName name = OutputName::Parse(c.pattern);
    EXPECT_EQ(name.numbered(), c.numbered) << c.pattern;
    EXPECT_EQ(name.forFrame(c.frame).string(), c.expected) << c.pattern;
  }
}

TEST(OutputName, RefusesAmbiguousOrUnsafePlaceholders) {
  // A name may hold one placeholder, and a printf one must be %d or zero-padded like %04d. Widths
  // have a limit too, for a run of hashes as well as for %019d, and a path without a file name is
  // refused.
  for (const char* bad :
       {"a_##_##.png", "a_%d_%d.png", "a_%s.png", "a_%n.png", "a_%x.png", "a_%.png", "a%",
        "a_%4d.png", "a_%0d.png", "a_%019d.png", "a_###################.png", "out/", "."}) {
    EXPECT_THROW(OutputName::Parse(bad), ValueError) << bad;
  }
}

}  // namespace
}  // namespace mosset::app
