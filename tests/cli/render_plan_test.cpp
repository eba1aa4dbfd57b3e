// The render planner called directly, on the real module's registry: what
// it refuses (one UsageError naming the option, what was given and what is
// allowed) and what it plans. Files live in a scratch folder; the planner
// sees them only through the PlanFacts it is given, rooted there.
#include "mosset/app/render_plan.h"

#include <gtest/gtest.h>

#include <map>

#include "cli_runner.h"
#include "mosset/imaging/imaging.h"
#include "mosset/options/errors.h"

namespace mosset::cli::testing {

using app::PlanFacts;
using app::PlanRender;
using app::RenderOptions;
using app::RenderPlan;
using app::SystemFacts;
using host::ParamInfo;
using host::Runtime;
using options::FindParamOption;
using options::FormatRaw;
using options::ParamOption;
using options::ParamOptions;
using options::RequireParam;
using options::RunError;
using options::UsageError;
using options::VideoExtensions;
using options::VideoFormat;

namespace {

namespace fs = std::filesystem;

using Given = std::vector<std::pair<std::string, std::string>>;

// Options as the parser hands them over: parameter options by any of their
// names, the others by their main name.
RenderOptions Request(const Given& given) {
  using Field = std::optional<std::string> RenderOptions::*;
  // Built on the first call and shared after that. Each entry holds a pointer to a member, so one
  // assignment below can reach whichever field a name stands for. A new string option that a test
  // wants to give by name needs its line here.
  static const std::map<std::string, Field> kFields = {
      {"-o", &RenderOptions::output},
      {"--input", &RenderOptions::input},
      {"--width", &RenderOptions::width},
      {"--height", &RenderOptions::height},
      {"--quality", &RenderOptions::quality},
      {"--downsample", &RenderOptions::downsample},
      {"--threads", &RenderOptions::threads},
      {"--frames", &RenderOptions::frames},
      {"--fps", &RenderOptions::fps},
      {"--evolution-speed", &RenderOptions::evolutionSpeed},
      {"--loop", &RenderOptions::loop},
      {"--chunk-size", &RenderOptions::chunkSize},
      {"--chunk-index", &RenderOptions::chunkIndex},
      {"--chunk-index-env", &RenderOptions::chunkIndexEnv},
      {"--preset", &RenderOptions::preset},
      {"--save-preset", &RenderOptions::savePreset},
      {"--ffmpeg-args", &RenderOptions::ffmpegArgs},
      {"--png-compression", &RenderOptions::pngCompression},
      {"--max-memory", &RenderOptions::maxMemory},
      {"--input-orientation", &RenderOptions::inputOrientation},
      {"--input-colour", &RenderOptions::inputColour},
  };
  // The params list runs parallel to the table ParamOptions() returns: slot i holds what was given
  // for the table's entry i. It has to be sized before the loop, which writes into it by index.
  RenderOptions options;
  const auto params = ParamOptions();
  options.params.resize(params.size());
  for (const auto& [name, value] : given) {
    // Parameter names are tried first. FindParamOption returns a pointer into the same table, so
    // subtracting the table's start gives the slot. An option's second name leads to the same
    // entry, and when a name is given twice the later value replaces the earlier one.
    if (const ParamOption* option = FindParamOption(name)) {
      options.params[static_cast<std::size_t>(option - params.data())] = value;
    } else {
      // A name that neither table knows makes at() throw std::out_of_range, so a misspelt option
      // in a test fails that test instead of being dropped.
      options.*kFields.at(name) = value;
    }
  }
  return options;
}

// Runs the planner against one shared Runtime but a fresh scratch folder and environment for each
// test. A test writes its options as name and value pairs; Request turns them into RenderOptions,
// facts() supplies the answers about files and programs, and plan() passes both to PlanRender.
// refusal() takes the same path and expects a UsageError at the end of it. Changes to the folder
// or to environment_ must come before the plan() or refusal() call that should see them.
class RenderPlanner : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the module is loaded a single time. The tests
  // share this Runtime and must leave it as they found it.
  static void SetUpTestSuite() {
    host::RuntimeOptions options;
    options.modulePath = ModuleFile();
    options.threads = 1;
    runtime_ = new Runtime(std::move(options));
  }
  // The Runtime belongs to the suite, not to a test object, so it is released here after the last
  // test. Clearing the pointer lets a repeated run of the suite start from the same state.
  static void TearDownTestSuite() {
    delete runtime_;
    runtime_ = nullptr;
  }

  void SetUp() override {
    // The 8 x 6 size matters: the dry run test expects exactly these numbers back as the layer
    // size.
    imaging::SavePng(folder_ / "in.png", host::Image(8, 6, imaging::MakePixel(1, 2, 3)));
    // A copy with the same bytes but an identity of its own. It serves as the input that frame 1
    // of the pattern frame_#.png would overwrite.
    fs::copy_file(folder_ / "in.png", folder_ / "frame_1.png");
    // A good key stands next to the misspelt one, so the refusal has to pick out "Sizee" and not
    // just reject the preset as a whole.
    WriteFile(folder_ / "unknown-key.json", R"({"Size": 30, "Sizee": 40})");
    WriteFile(folder_ / "bad-value.json", R"({"Size": 1})");
    WriteFile(folder_ / "bad-type.json", R"({"Invert": "yes please"})");
    WriteFile(folder_ / "not-json.json", "{ nope");
    WriteFile(folder_ / "group.json", R"({"Tiling Options": 1})");
    // The first object takes bytes 1 to 12 and the space is byte 13, so the second object starts
    // at byte 14, the position the message must give.
    WriteFile(folder_ / "trailing.json", R"({"Size": 30} {"Size": 40})");
    WriteFile(folder_ / "twice.json", R"({"Size": 30, "Size": 40})");
    // Preset keys match in any case, so these two spellings name one parameter although a plain
    // JSON reader sees two different keys.
    WriteFile(folder_ / "twice-case.json", R"({"Size": 30, "SIZE": 40})");
    WriteFile(folder_ / "twice-nested.json", R"({"Offset": {"x": 1, "x": 2}})");
    WriteFile(folder_ / "fraction.json", R"({"Random Seed": 7.5})");
    // Deep enough to overflow any recursive reader or printer.
    constexpr int kDepth = 100000;
    // The brackets balance, so the text is well-formed JSON and only its depth can be the reason
    // for refusing it.
    WriteFile(folder_ / "deep-array.json",
              R"({"Size": )" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}");
    std::string deepObject;
    // Each turn opens one more object as the value of the one before. With the 1 in the middle and
    // as many closing braces after it, this too is well-formed, and it takes the object path of
    // the reader where the file above takes the array path.
    for (int i = 0; i < kDepth; ++i) deepObject += R"({"a":)";
    WriteFile(folder_ / "deep-object.json", deepObject + "1" + std::string(kDepth, '}'));
    // 900000 bytes stay under the 1 MiB (1048576 bytes) limit on a preset. The file therefore gets
    // past the size check and reaches the check of the value, whose message must shorten what it
    // quotes.
    WriteFile(folder_ / "long-value.json",
              R"({"Overflow": ")" + std::string(900000, 'x') + R"("})");
    WriteFile(folder_ / "long-key.json", R"({")" + std::string(900000, 'k') + R"(": 1})");
    // Two numbers of 400000 digits each, again under the size limit. The shape is right for an X,Y
    // pair, so what is refused is the size of the numbers.
    WriteFile(folder_ / "long-array.json",
              R"({"Offset": [)" + std::string(400000, '1') + "," + std::string(400000, '2') + "]}");
    // Two MiB of spaces inside an otherwise valid object: nothing but the size of the file can be
    // refused.
    WriteFile(folder_ / "huge.json", R"({"Size": 30)" + std::string(2 << 20, ' ') + "}");
    WriteFile(folder_ / "soft.json", R"({"pattern": "Pillow", "Size": 90, "Random Seed": 3})");
    fs::create_directory(folder_ / "folder.json");
    // Needed for the path sub/../in.png, which must lead back to the input through a folder that
    // exists.
    fs::create_directory(folder_ / "sub");
    // The target is relative to the folder the link is in, so the link points at the scratch
    // folder's in.png wherever the test runs.
    fs::create_symlink("in.png", folder_ / "link.png");
    // A second name for the very same file. No comparison of paths can tell that, only the
    // identity of the file on disk.
    fs::create_hard_link(folder_ / "in.png", folder_ / "hard.png");
    // A preset that ends in .png, so that a single path can be given both as --preset and as a
    // valid PNG output.
    WriteFile(folder_ / "preset.png", R"({"Size": 30})");
    // An ordinary folder on disk. It is facts() that reports it as not writable, so the refusal
    // does not depend on permission bits, which the root user would get past.
    fs::create_directory(folder_ / "locked");
  }

  // The system's answers, with relative paths taken from the scratch folder
  // and an environment of its own.
  PlanFacts facts() const {
    // The lambdas below capture by value, so the PlanFacts returned owns copies of the system's
    // answers and of the root path and holds no reference to this function's locals.
    const PlanFacts system = SystemFacts();
    const fs::path root = folder_.path();
    // Absolute paths pass through unchanged, which is how /dev/zero in the preset cases reaches
    // the real device. Everything else lands in the scratch folder, whatever the working directory
    // of the test program is.
    const auto at = [root](const fs::path& path) {
      return path.is_absolute() ? path : root / path;
    };
    PlanFacts facts;
    facts.exists = [=](const fs::path& path) { return system.exists(at(path)); };
    facts.isFolder = [=](const fs::path& path) { return system.isFolder(at(path)); };
    facts.sameFile = [=](const fs::path& a, const fs::path& b) {
      return system.sameFile(at(a), at(b));
    };
    // The loader is handed the full path, so its messages would quote the scratch folder. A
    // UsageError is thrown again with the path as the test gave it; any other exception passes
    // through unchanged.
    facts.loadPreset = [=](const fs::path& path) {
      // Messages name the file as given.
      try {
        return system.loadPreset(at(path));
      } catch (const UsageError& error) {
        std::string text = error.what();
        const std::string full = at(path).string();
        // A message that does not contain the full path is passed on as it is. Only the first
        // occurrence is replaced.
        if (const auto found = text.find(full); found != text.npos) {
          text.replace(found, full.size(), path.string());
        }
        throw UsageError(text);
      }
    };
    facts.identify = [=](const fs::path& path) { return system.identify(at(path)); };
    facts.inode = [=](const fs::path& path) { return system.inode(at(path)); };
    // Every folder but "locked" counts as writable here, including one that does not exist, so a
    // missing folder has to be noticed through the other facts.
    facts.cannotWrite = [=](const fs::path& folder) -> std::optional<std::string> {
      if (at(folder) == root / "locked") return "Permission denied";
      return std::nullopt;
    };
    // Any program is reported as found, so video plans come out the same on a machine without
    // ffmpeg. Tests of a missing program replace this one function.
    facts.findProgram = [](std::string_view name) -> std::optional<fs::path> {
      return "/usr/bin/" + std::string(name);
    };
    facts.imageSize = [=](const fs::path& path, imaging::Orientation orientation,
                          const imaging::DecodeLimits& limits) {
      return system.imageSize(at(path), orientation, limits);
    };
    // The environment is copied when facts() runs. A variable set in environment_ afterwards is
    // seen by the next plan, not by a PlanFacts already made.
    facts.environment = [env = environment_](const std::string& name) {
      const auto found = env.find(name);
      // The value is wrapped explicitly because both arms of the conditional need a common type,
      // and a bare string and nullopt have none.
      return found == env.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    return facts;
  }

  // Asks for new facts on every call, so a test can change environment_ or add files between two
  // plans.
  RenderPlan plan(const Given& given) const {
    return PlanRender(*runtime_, Request(given), facts());
  }

  // The planner's message for a refused request; fails the test when it
  // plans instead.
  std::string refusal(const Given& given) const {
    // Only a UsageError counts as a refusal. A RunError escapes from here and fails the test as an
    // uncaught exception, so cases that expect one catch it themselves.
    try {
      plan(given);
    } catch (const UsageError& error) {
      return error.what();
    }
    // Not fatal: the empty text returned next lets a loop over many cases go on to the following
    // one, where a fatal assertion would hide the rest.
    ADD_FAILURE() << ::testing::PrintToString(given) << " was planned";
    return {};
  }

  static Runtime* runtime_;
  // googletest constructs a new fixture object for each test, so the folder and the environment
  // below start afresh every time, unlike the static runtime_.
  ScratchFolder folder_;
  // A variable that is set but holds no number. The other half of the check, a variable that is
  // not set, uses a name left out of this map.
  std::map<std::string, std::string> environment_ = {{"MOSSET_TEST_BAD", "x1"}};
};
Runtime* RenderPlanner::runtime_ = nullptr;

TEST_F(RenderPlanner, RefusesBadOptionsNamingOptionGivenAndAllowed) {
  struct Case {
    Given given;
    std::vector<std::string> messageParts;  // the option, what was given, what is allowed
  };
  // Some limits come from arithmetic. Angles are stored as degrees times 65536 in 32 bits, and
  // 32768 x 65536 is 2147483648, one more than the largest such number. At the default 30 frames a
  // second, a speed of 1000 reaches about 66667 degrees at frame 2000, far past that, and 1e100
  // makes 3.33333e+98 at frame 1. Six frames in chunks of 3 make chunks 0 and 1, so index 2 is
  // refused.
  const Case cases[] = {
      {{{"--size", "1"}}, {"--size", "1", "2 to 2000"}},
      {{{"--size", "2000.00001"}}, {"--size", "2 to 2000"}},
      {{{"--size", "abc"}}, {"--size", "abc", "2 to 2000"}},
      {{{"--size", "1e999"}}, {"--size", "not a number"}},
      {{{"--disperse", "-0.5"}}, {"--disperse", "0 to 1.5"}},
      {{{"--contrast", "10001"}}, {"--contrast", "0 to 10000"}},
      {{{"--sharpness", "10001"}}, {"--contrast", "0 to 10000"}},
      {{{"--seed", "100001"}}, {"--seed", "0 to 100000"}},
      {{{"--seed", "1.5"}}, {"--seed", "whole number"}},
      {{{"--cells-horizontal", "0"}}, {"--cells-horizontal", "1 to 1000"}},
      {{{"--cycle", "89"}}, {"--cycle", "1 to 88"}},
      {{{"--pattern", "6"}},
       {"--pattern", "separator", "6 name no kind", "7 Pillow", "13 Tubular"}},
      {{{"--pattern", "(-"}}, {"--pattern", "not a choice"}},
      {{{"--pattern", "nosuch"}}, {"--pattern", "nosuch", "Crystallize HQ"}},
      {{{"--pattern", "14"}}, {"--pattern", "1 to 13"}},
      {{{"--overflow", "sideways"}}, {"--overflow", "Soft Clamp"}},
      {{{"--invert", "maybe"}}, {"--invert", "maybe"}},
      {{{"--offset", "3"}}, {"--offset", "X,Y"}},
      {{{"--evolution", "32768"}}, {"--evolution", "32768", "angle"}},
      {{{"--evolution", "x"}}, {"--evolution", "degrees"}},
      {{{"--evolution-speed", "1000"}, {"--frames", "0-2000"}}, {"--evolution-speed", "frame"}},
      {{{"--evolution-speed", "1e100"}, {"--frames", "1"}}, {"--evolution-speed", "3.33333e+98"}},
      {{{"--width", "0"}}, {"--width", "1 to 30000"}},
      {{{"--height", "30001"}}, {"--height", "1 to 30000"}},
      {{{"--width", "10"}, {"--input", "in.png"}}, {"--width", "--input"}},
      {{{"--quality", "best"}}, {"--quality", "best", "draft"}},
      {{{"--downsample", "0/1"}}, {"--downsample", "NUM/DEN"}},
      {{{"--downsample", "half"}}, {"--downsample", "half"}},
      {{{"--threads", "0"}}, {"--threads", "1 to"}},
      {{{"--fps", "0"}}, {"--fps"}},
      {{{"--fps", "fast"}}, {"--fps", "fast"}},
      {{{"--fps", "30000/0"}}, {"--fps", "NUM/DEN"}},
      {{{"--fps", "1/-2"}}, {"--fps", "NUM/DEN"}},
      {{{"--fps", "2000/1"}}, {"--fps", "outside"}},
      {{{"--png-compression", "10"}}, {"--png-compression", "0 to 9"}},
      {{{"--frames", "5-3"}}, {"--frames", "reversed"}},
      {{{"--frames", "1,,2"}}, {"--frames", "empty"}},
      {{{"--frames", "1-3,2"}}, {"--frames", "twice"}},
      {{{"--frames", "1-9:0"}}, {"--frames", "step"}},
      {{{"--loop", "0"}}, {"--loop", "1 to"}},
      {{{"--loop", "8"}, {"--evolution-speed", "3"}}, {"--evolution-speed", "--loop"}},
      {{{"--loop", "8"}, {"--cycle-evolution", "off"}}, {"--cycle-evolution", "--loop"}},
      {{{"--chunk-size", "2"}}, {"--chunk-size", "--chunk-index"}},
      {{{"--chunk-index", "1"}}, {"--chunk-index", "--chunk-size"}},
      {{{"--chunk-index-env", "X"}}, {"--chunk-index-env", "--chunk-size"}},
      {{{"--chunk-size", "2"}, {"--chunk-index", "0"}, {"--chunk-index-env", "X"}},
       {"--chunk-index-env", "not both"}},
      {{{"--chunk-size", "0"}, {"--chunk-index", "0"}}, {"--chunk-size", "1 to"}},
      {{{"--chunk-size", "2"}, {"--chunk-index", "-1"}}, {"--chunk-index", "0 to"}},
      {{{"--frames", "0-5"}, {"--chunk-size", "3"}, {"--chunk-index", "2"}},
       {"--chunk-index", "chunk 2", "makes 2 chunks", "0 to 1"}},
      {{{"--chunk-size", "2"}, {"--chunk-index-env", "MOSSET_TEST_UNSET"}},
       {"--chunk-index-env", "MOSSET_TEST_UNSET", "not set"}},
      {{{"--chunk-size", "2"}, {"--chunk-index-env", "MOSSET_TEST_BAD"}},
       {"MOSSET_TEST_BAD", "x1"}},
      {{{"--input", "missing.png"}}, {"--input", "missing.png"}},
      {{{"--max-memory", "lots"}}, {"--max-memory", "lots", "4G"}},
      {{{"--max-memory", "0"}}, {"--max-memory", "4G"}},
      {{{"--max-memory", "99999999999T"}}, {"--max-memory", "4G"}},
      {{{"--input-orientation", "sideways"}}, {"--input-orientation", "upright or raw"}},
      {{{"--input-colour", "linear"}}, {"--input-colour", "srgb or asis"}},
      {{{"--preset", "missing.json"}}, {"--preset", "missing.json"}},
      {{{"--preset", "not-json.json"}}, {"--preset", "JSON"}},
      {{{"--preset", "unknown-key.json"}}, {"--preset", "Sizee", "\"Random Seed\""}},
      {{{"--preset", "bad-value.json"}}, {"--preset", "Size", "2 to 2000"}},
      {{{"--preset", "bad-type.json"}}, {"--preset", "Invert", "true or false"}},
      {{{"--preset", "group.json"}}, {"--preset", "Tiling Options"}},
      {{{"--preset", "trailing.json"}}, {"--preset", "not valid JSON", "byte 14"}},
      {{{"--preset", "twice.json"}}, {"--preset", "\"Size\" twice"}},
      {{{"--preset", "twice-case.json"}}, {"--preset", "\"Size\"", "\"SIZE\"", "same parameter"}},
      {{{"--preset", "twice-nested.json"}}, {"--preset", "\"x\" twice"}},
      {{{"--preset", "fraction.json"}}, {"--preset", "Random Seed", "whole number"}},
      {{{"--preset", "deep-array.json"}}, {"--preset", "nests deeper"}},
      {{{"--preset", "deep-object.json"}}, {"--preset", "nests deeper"}},
      {{{"--preset", "long-value.json"}}, {"--preset", "Overflow", "(900000 bytes)", "Soft Clamp"}},
      {{{"--preset", "long-key.json"}}, {"--preset", "unknown key", "(900000 bytes)"}},
      {{{"--preset", "long-array.json"}}, {"--preset", "number too large"}},
      {{{"--preset", "huge.json"}}, {"--preset", "larger than 1 MiB"}},
      {{{"--preset", "folder.json"}}, {"--preset", "not a regular file"}},
      {{{"--preset", "/dev/zero"}}, {"--preset", "not a regular file"}},
      {{{"--ffmpeg-args", "-crf 3"}}, {"--ffmpeg-args", "video"}},
  };
  // The cases leave out the output, which is required, so a valid one is added here. Its ####
  // leaves room for a frame number, so cases with several frames are not refused for their output
  // name instead.
  for (const Case& c : cases) {
    Given given = c.given;
    given.emplace_back("-o", "out_####.png");
    const std::string message = refusal(given);
    const std::string label = ::testing::PrintToString(c.given);
    // A message quotes what it refuses, never all of a hostile value.
    EXPECT_LT(message.size(), 4000u) << label;
    EXPECT_EQ(message.find('\n'), std::string::npos) << label << ": " << message;
    // The parts may appear in any order. Each is checked on its own so that a failure names the
    // very part that is missing.
    for (const auto& part : c.messageParts) {
      EXPECT_NE(message.find(part), std::string::npos) << label << ": no " << part << " in\n"
                                                       << message;
    }
  }
}

TEST_F(RenderPlanner, RefusesOutputsItCannotWrite) {
  struct Case {
    Given given;
    std::string messagePart;
  };
  // Asked from the program and not spelled out, so the expected message follows the list of video
  // formats when that changes.
  const std::string video = VideoExtensions();
  // Unlike the table above, these cases go to the planner as they stand, so the first can give no
  // output at all. The clashes cover files that exist, recognised through another spelling, a
  // symbolic link or a hard link, and files that do not: a.png and ./a.png are not on disk yet, so
  // only their paths can show that they are one. With frame_#.png over 0-2 it is the middle frame
  // that hits the input, so looking at the first frame alone would miss it.
  const Case cases[] = {
      {{}, "-o: an output is required"},
      {{{"-o", "no-such-folder/out.png"}}, "no-such-folder"},
      {{{"-o", "in.png/out.png"}}, "in.png"},
      {{{"-o", "out.png"}, {"--frames", "0-3"}}, "frame number"},
      {{{"-o", "out.jpg"}}, "nor a video (" + video + ")"},
      {{{"-o", "out"}}, "neither a PNG file"},
      {{{"-o", "out_%s.png"}}, "%d"},
      {{{"-o", "out_##_##.png"}, {"--frames", "1-2"}}, "more than one"},
      {{{"-o", "clip_###.mp4"}}, "video"},
      {{{"-o", "clip.mp4"}, {"--frames", "0-9"}, {"--chunk-size", "5"}, {"--chunk-index", "1"}},
       "chunks"},
      {{{"-o", "clip.gif"}, {"--ffmpeg-args", "'unclosed"}}, "--ffmpeg-args"},
      {{{"-o", "in.png"}, {"--input", "in.png"}}, "overwrite the input"},
      {{{"-o", "./in.png"}, {"--input", "in.png"}}, "overwrite the input"},
      {{{"-o", "frame_#.png"}, {"--frames", "0-2"}, {"--input", "frame_1.png"}},
       "overwrite the input"},
      {{{"-o", "x.png"}, {"--save-preset", "no-such-folder/p.json"}}, "--save-preset"},
      {{{"-o", "in.png/x.png"}}, "\"in.png\" in \"in.png/x.png\" is a file, not a folder"},
      {{{"-o", "x.png"}, {"--save-preset", "in.png/p.json"}}, "is a file, not a folder"},
      {{{"-o", "-"}, {"--frames", "0-1"}}, "one PNG"},
      {{{"-o", "locked/x_#.png"}}, "-o: cannot write in the folder \"locked\": Permission denied"},
      {{{"-o", "x.png"}, {"--save-preset", "locked/p.json"}}, "--save-preset: cannot write"},
      // Every file written differs from every file read and from the others.
      {{{"-o", "x.png"}, {"--input", "in.png"}, {"--save-preset", "in.png"}},
       "--save-preset: \"in.png\" would overwrite the input"},
      {{{"-o", "x.png"}, {"--input", "in.png"}, {"--save-preset", "sub/../in.png"}},
       "overwrite the input"},
      {{{"-o", "a.png"}, {"--save-preset", "./a.png"}}, "--save-preset file too"},
      {{{"-o", "x.png"}, {"--preset", "soft.json"}, {"--save-preset", "soft.json"}},
       "the --preset file"},
      {{{"-o", "preset.png"}, {"--preset", "preset.png"}}, "overwrite the --preset"},
      {{{"-o", "link.png"}, {"--input", "in.png"}}, "overwrite the input"},
      {{{"-o", "hard.png"}, {"--input", "in.png"}}, "overwrite the input"},
  };
  for (const Case& c : cases) {
    const std::string message = refusal(c.given);
    EXPECT_NE(message.find(c.messagePart), std::string::npos)
        << ::testing::PrintToString(c.given) << "\n"
        << message;
  }
}

// What the run would need of the machine is refused by the planner, before
// anything is loaded or rendered: ffmpeg for a video, no folder where
// --skip-existing looks for a frame, memory for the frames (an input's size
// from its header).
TEST_F(RenderPlanner, RefusesWhatTheMachineCannotGiveTheRun) {
  // Frame 1 of shot_#.png is a folder here, so the clash lies inside the range 0-2 and not at its
  // start.
  fs::create_directory(folder_ / "shot_1.png");
  struct Case {
    Given given;
    bool skipExisting;
    bool withFfmpeg;
    bool usage;  // UsageError, else RunError
    std::string messagePart;
  };
  // The memory cases are chosen by size. A 4000 x 4000 image at four bytes a pixel is 64,000,000
  // bytes, so one image nearly fills the 64M allowed. The 8 x 6 input needs 192 bytes as pixels
  // against a limit of 100. The first is a RunError about the frames, the second a UsageError that
  // blames --input.
  const Case cases[] = {
      {{{"-o", "clip.mp4"}}, false, false, false, "needs the ffmpeg program"},
      {{{"-o", "shot_#.png"}, {"--frames", "0-2"}}, true, true, true, "\"shot_1.png\" is a folder"},
      {{{"-o", "big.png"}, {"--width", "4000"}, {"--height", "4000"}, {"--max-memory", "64M"}},
       false,
       true,
       false,
       "4000 x 4000 frames needs about"},
      {{{"-o", "x.png"}, {"--input", "in.png"}, {"--max-memory", "100"}},
       false,
       true,
       true,
       "--input: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.given));
    RenderOptions options = Request(c.given);
    options.skipExisting = c.skipExisting;
    // A copy for this case alone, so taking ffmpeg away does not carry over to the next case.
    PlanFacts given = facts();
    if (!c.withFfmpeg) given.findProgram = [](std::string_view) { return std::nullopt; };
    std::string message;
    bool usage = false;
    // The kind of exception is part of what is tested, so both are caught and told apart by the
    // flag. If nothing is thrown the message stays empty, and the check of its text fails as well.
    try {
      PlanRender(*runtime_, options, given);
      ADD_FAILURE() << "planned";
    } catch (const UsageError& error) {
      message = error.what();
      usage = true;
    } catch (const RunError& error) {
      message = error.what();
    }
    EXPECT_EQ(usage, c.usage) << message;
    EXPECT_NE(message.find(c.messagePart), std::string::npos) << message;
  }

  // A dry run needs no ffmpeg, and takes an input's size from its header.
  RenderOptions dry = Request({{"-o", "clip.mp4"}, {"--input", "in.png"}});
  dry.dryRun = true;
  // The same lack of ffmpeg that makes the first case above a RunError. The plan has to succeed
  // although the program cannot be found.
  PlanFacts noFfmpeg = facts();
  noFfmpeg.findProgram = [](std::string_view) { return std::nullopt; };
  const RenderPlan plan = PlanRender(*runtime_, dry, noFfmpeg);
  EXPECT_EQ(plan.layerWidth, 8);
  EXPECT_EQ(plan.layerHeight, 6);
}

// Every request here has more than one fault, since the required output is missing or bad too. The
// name expected is that of the check that runs first, not of the option given first: --size comes
// before --quality in the first request, yet --quality is reported.
TEST_F(RenderPlanner, ChecksOptionsInAFixedOrder) {
  // The first problem found is the one reported, whatever else is wrong.
  EXPECT_NE(refusal({{"--size", "1"}, {"--quality", "best"}}).find("--quality"), std::string::npos);
  EXPECT_NE(refusal({{"--input", "missing.png"}, {"--size", "1"}}).find("--input"),
            std::string::npos);
  // The .jpg name would be refused as an output, but the reversed frame list is looked at before
  // it.
  EXPECT_NE(refusal({{"-o", "out.jpg"}, {"--frames", "3-1"}}).find("--frames"), std::string::npos);
}

TEST_F(RenderPlanner, PlansFramesNamesAndEvolution) {
  // No frame list is given, so the loop's length supplies one: frames 0 to 3.
  const RenderPlan loop = plan({{"--loop", "4"}, {"--fps", "24"}, {"-o", "l_##.png"}});
  ASSERT_EQ(loop.jobs.size(), 4u);
  const ParamInfo& cycleEvolution = RequireParam(*runtime_, kParamCycleEvolution);
  // --loop switches this parameter on by itself; the request never mentions it. A raw value of 1
  // is "on".
  EXPECT_EQ(loop.values.raw(static_cast<std::size_t>(cycleEvolution.index)), 1);
  // Angles are kept in units of 1/65536 degree, so a quarter turn is 5898240. Frame 3 stands at
  // 270 degrees; frame 4 would be at 360, the same picture as frame 0, and is therefore not in the
  // list.
  const int32_t quarterTurn = 90 * 65536;  // one revolution over four frames
  for (std::size_t i = 0; i < loop.jobs.size(); ++i) {
    EXPECT_EQ(loop.jobs[i].frame, int64_t(i));
    EXPECT_EQ(loop.jobs[i].file, fs::path("l_0" + std::to_string(i) + ".png"));
    EXPECT_EQ(loop.jobs[i].evolutionRaw, int32_t(i) * quarterTurn) << i;
  }
  EXPECT_EQ(loop.fpsText, "24");

  // Rates as video tools write them reach the encoder as exact rationals.
  struct Rate {
    const char* given;
    const char* encoder;
    double fps;
  } rates[] = {{"30000/1001", "30000/1001", 30000.0 / 1001.0},
               {"24000/1001", "24000/1001", 24000.0 / 1001.0},
               {"23.976", "2997/125", 23.976},
               {"29.97", "2997/100", 29.97},
               {"2.5e1", "25", 25},
               {"25", "25", 25}};
  for (const Rate& rate : rates) {
    const RenderPlan video = plan({{"--fps", rate.given}, {"-o", "clip.mp4"}});
    EXPECT_EQ(video.video.framesPerSecond, rate.encoder) << rate.given;
    EXPECT_EQ(video.fps, rate.fps) << rate.given;
  }

  // Chunk 1 of three frames of 0-9:2 (0, 2, 4, 6, 8) is frames 6 and 8.
  environment_["MOSSET_TEST_INDEX"] = "1";
  const RenderPlan second = plan({{"--frames", "0-9:2"},
                                  {"--chunk-size", "3"},
                                  {"--chunk-index-env", "MOSSET_TEST_INDEX"},
                                  {"--evolution", "10"},
                                  {"--evolution-speed", "30"},
                                  {"-o", "c_#.png"}});
  ASSERT_EQ(second.jobs.size(), 2u);
  EXPECT_EQ(second.jobs[0].frame, 6);
  EXPECT_EQ(second.jobs[1].file, fs::path("c_8.png"));
  // The angle follows the frame's number in the whole list, not its place in the chunk. Counting
  // from the start of the chunk would give 11 degrees here, and the chunks of a sequence would not
  // join up.
  EXPECT_EQ(second.jobs[1].evolutionRaw, 18 * 65536);  // 10 + 30 × 8/30
  // A chunk past the end is a mistake in the farm job, said with the count.
  environment_["MOSSET_TEST_INDEX"] = "2";
  // Five frames in chunks of three make two chunks, numbered 0 and 1. The message must name the
  // variable as well as the option, since the bad number came from there.
  const std::string past = refusal({{"--frames", "0-9:2"},
                                    {"--chunk-size", "3"},
                                    {"--chunk-index-env", "MOSSET_TEST_INDEX"},
                                    {"-o", "c_#.png"}});
  for (const char* part : {"--chunk-index-env MOSSET_TEST_INDEX", "chunk 2", "5-frame list",
                           "makes 2 chunks of 3 (0 to 1)"}) {
    EXPECT_NE(past.find(part), std::string::npos) << past;
  }

  // A loop's list may run past its end, with a warning.
  const RenderPlan beyond = plan({{"--loop", "4"}, {"--frames", "0-5"}, {"-o", "b_#.png"}});
  // Frames 4 and 5 look like 0 and 1 again. They are still planned, and the single warning names
  // the first frame past the end.
  EXPECT_EQ(beyond.jobs.size(), 6u);
  ASSERT_EQ(beyond.warnings.size(), 1u);
  EXPECT_NE(beyond.warnings[0].find("frame 4"), std::string::npos) << beyond.warnings[0];
  EXPECT_NE(beyond.warnings[0].find("repeat"), std::string::npos) << beyond.warnings[0];
  // A list that stops at the loop's last frame, 3, must stay without a warning.
  EXPECT_TRUE(plan({{"--loop", "4"}, {"--frames", "0-3"}, {"-o", "b_#.png"}}).warnings.empty());
}

TEST_F(RenderPlanner, OptionsOverrideThePresetOverTheDefaults) {
  // One parameter for each layer: the preset sets the seed to 3 and the option makes it 5, Pattern
  // and Size come from the preset alone, and Disperse is set by neither.
  const RenderPlan planned = plan({{"--preset", "soft.json"}, {"--seed", "5"}, {"-o", "x.png"}});
  // Looks a parameter up by its id and reads its raw value at the index the registry gives it, so
  // the checks do not rely on the order of the parameters.
  const auto value = [&](int32_t id) {
    return planned.values.raw(static_cast<std::size_t>(RequireParam(*runtime_, id).index));
  };
  EXPECT_EQ(FormatRaw(RequireParam(*runtime_, kParamPattern), value(kParamPattern)), "Pillow");
  // Size is stored in units of 1/65536, the seed below as a plain whole number, hence the factor
  // on one and not on the other.
  EXPECT_EQ(value(kParamSize), 90 * 65536);
  EXPECT_EQ(value(kParamRandomSeed), 5);
  const ParamInfo& disperse = RequireParam(*runtime_, kParamDisperse);
  EXPECT_EQ(value(kParamDisperse), disperse.defaultValue);

  // The extension is matched in any case. The quotes around 3 4 keep the space inside one argument
  // and are themselves removed, as a shell would do. Without a frame list a video is planned with
  // a single frame.
  const RenderPlan video = plan({{"-o", "clip.MOV"}, {"--ffmpeg-args", "-crf '3 4'"}});
  EXPECT_EQ(video.videoFormat, VideoFormat::kMov);
  EXPECT_EQ(video.video.extraOutputArgs, (std::vector<std::string>{"-crf", "3 4"}));
  EXPECT_EQ(video.jobs.size(), 1u);
}

}  // namespace
}  // namespace mosset::cli::testing
