/*
 * Lets the GEGL tests compare two renderings of the same settings. One settings list drives both
 * sides: it becomes command-line options for the reference image, and property assignments to pass
 * to the gegl command. Both programs run in the caller's scratch folder, so relative file names in
 * their arguments resolve there. The resulting images can then be cut to a rectangle and searched
 * for the first differing pixel.
 */
#include "tests/gegl/gegl_support.h"

#include <gtest/gtest.h>

#include <sstream>

#include "mosset/imaging/image_io.h"

namespace mosset::gegl::testing {

host::Image RenderReference(const ScratchFolder& folder, const Settings& settings, int width,
                            int height, const std::string& input) {
  std::vector<std::string> args = {"render", "-q", "-o", "reference.png"};
  if (input.empty()) {
    args.insert(args.end(), {"--width", std::to_string(width), "--height", std::to_string(height)});
  } else {
    args.insert(args.end(), {"--input", input});
  }
  // Each setting becomes two arguments, so "size", "33.3" turns into --size 33.3.
  for (const auto& [name, value] : settings) args.insert(args.end(), {"--" + name, value});
  const RunResult run = cli::testing::RunMosset(args, folder.path());
  // EXPECT rather than ASSERT, because ASSERT can only return from a void function; after a failed
  // render the load below still runs.
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  return cli::testing::LoadPng(folder / "reference.png");
}

std::vector<std::string> GeglProperties(const Settings& settings) {
  std::vector<std::string> properties;
  for (const auto& [name, value] : settings) {
    if (name == "offset") {
      // "7,3" has its comma at index 1, which gives offset-x=7 and offset-y=3.
      const auto comma = value.find(',');
      properties.push_back("offset-x=" + value.substr(0, comma));
      properties.push_back("offset-y=" + value.substr(comma + 1));
    } else if (value == "on" || value == "off") {
      properties.push_back(name + "=" + (value == "on" ? "true" : "false"));
    } else {
      properties.push_back(name + "=" + value);
    }
  }
  return properties;
}

RunResult RunGegl(const std::vector<std::string>& args, const ScratchFolder& folder,
                  const cli::testing::EnvChanges& env) {
  cli::testing::EnvChanges all = env;
  // try_emplace leaves an existing entry alone, so a GEGL_PATH given by the caller wins.
  all.try_emplace("GEGL_PATH", MOSSET_GEGL_PATH);
  return cli::testing::RunProgram(MOSSET_GEGL_COMMAND, args, folder.path(), all);
}

host::Image Crop(const host::Image& image, int x, int y, int w, int h) {
  // Nothing is clipped here: the caller must keep x + w and y + h within the image.
  host::Image part(w, h);
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < w; ++i) part.at(i, j) = image.at(x + i, y + j);
  }
  return part;
}

std::string FirstDifference(const host::Image& a, const host::Image& b) {
  std::ostringstream text;
  // Sizes come first, since the loops below use a's bounds to index b as well.
  if (a.width != b.width || a.height != b.height) {
    text << "sizes " << a.width << "x" << a.height << " and " << b.width << "x" << b.height;
    return text.str();
  }
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const Pixel8 p = a.at(x, y), q = b.at(x, y);
      if (p.alpha != q.alpha || p.red != q.red || p.green != q.green || p.blue != q.blue) {
        text << "pixel (" << x << ", " << y << "): argb " << int(p.alpha) << "," << int(p.red)
             << "," << int(p.green) << "," << int(p.blue) << " vs " << int(q.alpha) << ","
             << int(q.red) << "," << int(q.green) << "," << int(q.blue);
        return text.str();
      }
    }
  }
  return "";
}

}  // namespace mosset::gegl::testing
