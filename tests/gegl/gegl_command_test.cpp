// The operations through the real gegl command: frames equal `mosset render`
// byte for byte whatever GEGL's tile size and thread count, and bad values
// are refused.
#include <gtest/gtest.h>

#include "mosset/imaging/image_io.h"
#include "tests/gegl/gegl_support.h"

namespace mosset::gegl::testing {
namespace {

// Counts hits that may overlap, because each search resumes one character after the last hit: "aa"
// in "aaa" gives 2. An empty `what` matches at each position and at the end, so it gives the
// text's length plus one. The damaged-module test uses it to require exactly one message.
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Filled by position as {x, y, width, height}, so the order of the members must stay.
struct Crop4 {
  int x, y, width, height;
};

struct PlaneCase {
  const char* name;
  Settings settings;
  Crop4 crop;  // of the plane; the reference layer reaches its far corner
};

// Builds the argument list for gegl: "--" comes before the inline graph, and each operation's
// properties must directly follow its name, which is why the settings go in before "crop". The
// 8-bit PNG can be compared byte for byte with a reference.
std::vector<std::string> PatternGraph(const Settings& settings, const Crop4& crop,
                                      const std::string& output) {
  std::vector<std::string> args = {"--", "mosset:pattern"};
  for (const std::string& p : GeglProperties(settings)) args.push_back(p);
  args.insert(args.end(),
              {"crop", "x=" + std::to_string(crop.x), "y=" + std::to_string(crop.y),
               "width=" + std::to_string(crop.width), "height=" + std::to_string(crop.height),
               "png-save", "path=" + output, "bitdepth=8"});
  return args;
}

// The reference is rendered from (0, 0) to the crop's far corner and then cut: {45, 17, 150, 90}
// renders 195x107 and keeps the last 150x90 pixels. This needs x and y of zero or more. A failed
// ASSERT leaves only this function, so the loops that call it go on to their next case.
void ExpectPlaneEqualsRender(const PlaneCase& c, const cli::testing::EnvChanges& env = {}) {
  ScratchFolder folder;
  const RunResult run = RunGegl(PatternGraph(c.settings, c.crop, "plane.png"), folder, env);
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  // A warning fails the case even when gegl exits with 0.
  EXPECT_EQ(run.err, "");
  const host::Image reference =
      RenderReference(folder, c.settings, c.crop.x + c.crop.width, c.crop.y + c.crop.height);
  const host::Image plane = cli::testing::LoadPng(folder / "plane.png");
  EXPECT_EQ(
      FirstDifference(plane, Crop(reference, c.crop.x, c.crop.y, c.crop.width, c.crop.height)), "")
      << c.name;
}

// Some crops start at the origin and others away from it, so a pattern laid out from the crop's
// corner instead of the plane's (0, 0) would show up as a difference.
const PlaneCase kPlaneCases[] = {
    {"defaults", {}, {0, 0, 200, 120}},
    {"crystals hq, odd size and offset",
     {{"pattern", "crystals-hq"}, {"size", "33.3"}, {"offset", "13.37,-7.5"}, {"seed", "11"}},
     {45, 17, 150, 90}},
    {"static plates tiled",
     {{"pattern", "static-plates"},
      {"size", "21"},
      {"tiling", "on"},
      {"cells-horizontal", "3"},
      {"cells-vertical", "5"},
      {"offset", "7.5,3.25"}},
     {3, 130, 170, 60}},
    {"tubular inverted, evolution",
     {{"pattern", "tubular"}, {"invert", "on"}, {"evolution", "135"}, {"size", "47"}},
     {0, 0, 160, 100}},
    {"mixed crystals, wrap back",
     {{"pattern", "mixed-crystals"}, {"overflow", "wrap-back"}, {"contrast", "250"}},
     {61, 0, 140, 80}},
    {"pillow, wide search, cycle",
     {{"pattern", "pillow"},
      {"disperse", "1.4"},
      {"cycle-evolution", "on"},
      {"cycle", "2"},
      {"evolution", "400"}},
     {0, 33, 150, 70}},
    // Menu numbers, as `mosset render --pattern` takes them.
    {"crystals by number", {{"pattern", "2"}, {"size", "17"}}, {0, 0, 90, 60}},
    {"tubular by number", {{"pattern", "13"}, {"seed", "3"}}, {0, 0, 90, 60}},
};

TEST(GeglCommandPattern, FramesEqualMossetRender) {
  for (const PlaneCase& c : kPlaneCases) ExpectPlaneEqualsRender(c);
}

TEST(GeglCommandPattern, TileSizeAndThreadsChangeNothing) {
  // The crop starts at (5, 9) and has odd sides, so its edges don't line up with the 16x16 tiles;
  // at that size its 301 columns span at least 19 tiles.
  const PlaneCase frame = {"plates hq tiled",
                           {{"pattern", "plates-hq"},
                            {"size", "19.7"},
                            {"offset", "-3.3,41.9"},
                            {"tiling", "on"},
                            {"cells-horizontal", "7"},
                            {"cells-vertical", "2"}},
                           {5, 9, 301, 157}};
  // Includes tiles that are not square and sides that are not powers of two, such as 200x7 and
  // 33x200.
  const std::pair<const char*, const char*> kRuns[] = {
      {"16x16", "1"}, {"128x64", "4"}, {"200x7", "8"}, {"512x512", "15"}, {"33x200", "3"}};
  for (const auto& [tile, threads] : kRuns) {
    // Needed because each run has the same case name; the trace tells which tile size and thread
    // count failed.
    SCOPED_TRACE(std::string("tile ") + tile + ", threads " + threads);
    ExpectPlaneEqualsRender(frame, {{"GEGL_TILE_SIZE", tile}, {"GEGL_THREADS", threads}});
  }
}

// A layer with colour gradients, transparent and half-transparent bands.
host::Image FilterInput() {
  // The divisors 172 and 96 below are this width and height less one, so the gradients end at
  // exactly 255; a new size needs new divisors.
  host::Image image(173, 97);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      // In each 40 columns the first 6 are transparent, and in each 30 rows the first 8 are
      // half-transparent; where they cross, transparent wins. So (3, 3) gets 0, (10, 3) gets 128
      // and (10, 10) gets 255.
      const uint8_t alpha = x % 40 < 6 ? 0 : (y % 30 < 8 ? 128 : 255);
      // Alpha comes first, then red, green and blue. Transparent pixels keep their gradient
      // colours too. Blue wraps: the last pixel, (172, 96), sums to 268 and stores 12.
      image.at(x, y) =
          Pixel8{alpha, static_cast<uint8_t>(x * 255 / 172), static_cast<uint8_t>(y * 255 / 96),
                 static_cast<uint8_t>((x + y) % 256)};
    }
  }
  return image;
}

TEST(GeglCommandFilter, FramesEqualMossetRenderOfTheInput) {
  const Settings kCases[] = {
      {{"pattern", "crystallize"}, {"size", "24"}},
      {{"pattern", "crystallize-hq"}, {"size", "13.5"}, {"offset", "5.5,-2"}, {"contrast", "40"}},
      {{"pattern", "crystals"}, {"size", "30"}, {"offset", "99.25,12"}},
      {{"pattern", "plates"}, {"invert", "on"}, {"seed", "5"}},
  };
  struct Run {
    const char* tile;
    const char* threads;
    bool moved;  // the layer translated away from (0, 0): its box is still the layer
  };
  const Run kRuns[] = {{"64x64", "4", false}, {"16x32", "1", false}, {"128x64", "8", true}};
  for (const Settings& settings : kCases) {
    for (const auto& [tile, threads, moved] : kRuns) {
      // The trace is named after the first setting's value, so each entry of kCases must be
      // non-empty and begin with the pattern.
      SCOPED_TRACE(settings.front().second + ", tile " + tile + ", threads " + threads +
                   (moved ? ", translated" : ""));
      ScratchFolder folder;
      imaging::SavePng(folder / "in.png", FilterInput());
      std::vector<std::string> args = {"--", "gegl:load", "path=in.png"};
      // The translation must stand between the load and the filter, so that the filter's input
      // begins at (17, -5). The expected pixels stay those of the layer that was not moved.
      if (moved) args.insert(args.end(), {"gegl:translate", "x=17", "y=-5"});
      args.push_back("mosset:filter");
      for (const std::string& p : GeglProperties(settings)) args.push_back(p);
      args.insert(args.end(), {"png-save", "path=out.png", "bitdepth=8"});
      const RunResult run =
          RunGegl(args, folder, {{"GEGL_TILE_SIZE", tile}, {"GEGL_THREADS", threads}});
      ASSERT_EQ(run.exitStatus, 0) << run.err;
      EXPECT_EQ(run.err, "");
      const host::Image reference = RenderReference(folder, settings, 0, 0, "in.png");
      EXPECT_EQ(FirstDifference(cli::testing::LoadPng(folder / "out.png"), reference), "");
    }
  }
}

// GEGL colour-manages what it loads and the command turns tagged inputs into
// sRGB too: the two make the same mosaic of the same file. ImageMagick
// tags the stored values without changing them.
TEST(GeglCommandFilter, TaggedInputsGiveTheMosaicOfTheCommand) {
  const auto convert = cli::testing::FindOnPath("convert");
  ASSERT_TRUE(convert) << "ImageMagick's convert is needed";
  struct Case {
    const char* name;
    std::vector<std::string> tag;  // convert's options between in.png and the file
    const char* file;
  };
  // The options stand after in.png and before the output name because convert applies them to the
  // image already read; the output's extension picks the format.
  const Case kCases[] = {
      {"PNG with gAMA and cHRM",
       {"-set", "gamma", "0.7", "-define", "png:include-chunk=gAMA,cHRM"},
       "tagged.png"},
      // What convert writes by default: gAMA 1/2.2, sRGB's primaries implied.
      {"PNG with gAMA 1/2.2", {}, "gamma.png"},
      {"PNG with an ICC profile",
       {"-profile", "/usr/share/color/icc/ghostscript/a98.icc"},
       "profiled.png"},
      {"JPEG with an ICC profile",
       {"-profile", "/usr/share/color/icc/ghostscript/a98.icc", "-quality", "95"},
       "tagged.jpg"},
  };
  const Settings settings = {{"pattern", "crystallize"}, {"size", "12"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    imaging::SavePng(folder / "in.png", FilterInput());
    std::vector<std::string> args = {"in.png"};
    args.insert(args.end(), c.tag.begin(), c.tag.end());
    args.push_back(c.file);
    const RunResult tagging = cli::testing::RunProgram(*convert, args, folder.path());
    ASSERT_EQ(tagging.exitStatus, 0) << tagging.err;

    // The list that held convert's arguments is reused and replaced whole here.
    args = {"--", "gegl:load", std::string("path=") + c.file, "mosset:filter"};
    for (const std::string& p : GeglProperties(settings)) args.push_back(p);
    args.insert(args.end(), {"png-save", "path=out.png", "bitdepth=8"});
    const RunResult run = RunGegl(args, folder);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const host::Image converted = RenderReference(folder, settings, 0, 0, c.file);
    EXPECT_EQ(FirstDifference(cli::testing::LoadPng(folder / "out.png"), converted), "");

    // As stored, the values are the ones ImageMagick was given.
    Settings asis = settings;
    // Renders the same file again with its tags ignored, to compare with the colour-managed
    // result.
    asis.push_back({"input-colour", "asis"});
    const host::Image stored = RenderReference(folder, asis, 0, 0, c.file);
    // Shows that the tag matters for this file: if both renders agreed, the equality above would
    // hold even if neither side converted colours.
    EXPECT_NE(FirstDifference(stored, converted), "");
    // JPEG is lossy, so its stored values need not match in.png; only the PNG cases can be held to
    // exact equality.
    if (std::string(c.file).ends_with(".png")) {
      EXPECT_EQ(FirstDifference(stored, RenderReference(folder, settings, 0, 0, "in.png")), "");
    }
  }
}

TEST(GeglCommandPattern, BadValuesAreRefused) {
  struct Case {
    Settings bad;
    const char* message;  // in what gegl prints
  };
  // The numeric cases sit just outside the ranges: size starts at 2 and the cell counts end at
  // 1000. Pattern 14 is one past the 13 that kPlaneCases renders, while 5 is a real choice that
  // only the filter takes.
  const Case kCases[] = {
      {{{"size", "1"}}, "out of range for property 'size'"},
      {{{"cells-vertical", "1001"}}, "out of range for property 'cells-vertical'"},
      {{{"pattern", "crystallize"}}, "use mosset:filter"},
      {{{"pattern", "5"}}, "use mosset:filter"},
      {{{"pattern", "6"}}, "unhandled enum value: 6"},  // the menu's separator
      {{{"pattern", "14"}}, "unhandled enum value: 14"},
  };
  const Crop4 crop = {0, 0, 64, 48};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bad.front().first);
    ScratchFolder folder;
    // The exit status is not checked; what counts is the message and the frame, which must still
    // be written.
    const RunResult run = RunGegl(PatternGraph(c.bad, crop, "plane.png"), folder);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // The value is not taken: the frame is the default one.
    const host::Image reference = RenderReference(folder, {}, crop.width, crop.height);
    EXPECT_EQ(FirstDifference(cli::testing::LoadPng(folder / "plane.png"), reference), "");
  }
}

// A second copy of the plug-in on GEGL's path (a package's beside a user's)
// stays out with one warning; the first copy renders as always.
TEST(GeglCommandPlugin, ASecondCopyOnThePathStaysOutWithOneWarning) {
  ScratchFolder folder;
  const std::filesystem::path copies = folder / "copy" / "gegl-0.4";
  std::filesystem::create_directories(copies);
  // Both folders must exist before the copy and the link are made, since neither call creates
  // parent folders.
  std::filesystem::create_directories(folder / "copy" / "mosset");
  std::filesystem::copy_file(MOSSET_GEGL_PLUGIN, copies / "mosset.so");
  std::filesystem::create_symlink(MOSSET_MODULE_FILE, folder / "copy" / "mosset" / "libmosset.so");

  const Crop4 crop = {0, 0, 64, 48};
  const Settings plates = {{"pattern", "plates"}};
  // The regular folder comes first on the path and the copy's second.
  const std::string path = std::string(MOSSET_GEGL_PATH) + ":" + copies.string();
  const RunResult run =
      RunGegl(PatternGraph(plates, crop, "plane.png"), folder, {{"GEGL_PATH", path}});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const std::string warning = "already registered by another copy of this plug-in";
  const std::size_t first = run.err.find(warning);
  ASSERT_NE(first, std::string::npos) << run.err;
  // Searching again from just past the first hit proves that the warning appears once only.
  EXPECT_EQ(run.err.find(warning, first + 1), std::string::npos) << run.err;
  // By default GLib prints a critical message and carries on, so the exit status alone would not
  // reveal one.
  EXPECT_EQ(run.err.find("CRITICAL"), std::string::npos) << run.err;
  const host::Image reference = RenderReference(folder, plates, crop.width, crop.height);
  EXPECT_EQ(FirstDifference(cli::testing::LoadPng(folder / "plane.png"), reference), "");
}

// GEGL initialises every operation class when it starts, whatever the graph:
// a damaged module is refused before the loader maps it, and told only to
// graphs that use the operations, as a warning, not a crash.
TEST(GeglCommandModule, ADamagedModuleTroublesOnlyTheGraphsThatUseIt) {
  ScratchFolder folder;
  // Keeps the first 20000 bytes. The module must be longer than that, since substr would otherwise
  // return it whole and nothing would be damaged.
  cli::testing::WriteFile(folder / "libmosset.so",
                          cli::testing::ReadFile(cli::testing::ModuleFile()).substr(0, 20000));
  const cli::testing::EnvChanges env = {{"MOSSET_MODULE", (folder / "libmosset.so").string()}};
  // A graph with none of this plug-in's operations, run with the damaged module in place: it must
  // succeed and its output must not mention mosset.
  const std::vector<std::string> plain = {"--",       "color",          "value=#336699",
                                          "crop",     "width=32",       "height=16",
                                          "png-save", "path=plain.png", "bitdepth=8"};
  RunResult run = RunGegl(plain, folder, env);
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.err.find("mosset"), std::string::npos) << run.err;
  EXPECT_TRUE(std::filesystem::exists(folder / "plain.png"));

  run = RunGegl(PatternGraph({}, {0, 0, 32, 16}, "plane.png"), folder, env);
  // Statuses from 128 up conventionally mean an end by signal, such as 139 for a segmentation
  // fault. An ordinary failure status is accepted here.
  EXPECT_LT(run.exitStatus, 128) << run.err;
  EXPECT_EQ(Count(run.err, "mosset:pattern: cannot load effect module"), 1u) << run.err;
  EXPECT_NE(run.err.find("the file is cut short"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace mosset::gegl::testing
