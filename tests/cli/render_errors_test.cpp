// `render` refusing as a process: one line naming the option, exit status 2,
// and nothing written. The planner's refusals are tested one by one in
// render_plan_test.cpp; here a few of each kind, with the real file system
// and environment, and the inputs that only the runner can find broken.
#include <gtest/gtest.h>

#include "cli_runner.h"
#include "mosset/imaging/imaging.h"
#include "test_support.h"

namespace mosset::cli::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets its own folder of good and broken inputs. The fixtures_ set holds the names in it
// before the program runs; comparing it with the names afterwards shows whether a refused run left
// anything behind.
class RenderErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    imaging::SavePng(folder_ / "in.png", host::Image(8, 6, imaging::MakePixel(1, 2, 3)));
    const std::string png = ReadFile(folder_ / "in.png");
    // Half a real PNG starts correctly and breaks off, so the fault shows up once the reader is
    // past the signature. The next two files differ from it: one has a PNG signature followed by
    // other bytes, the other has no signature at all.
    WriteFile(folder_ / "truncated.png", png.substr(0, png.size() / 2));
    WriteFile(folder_ / "corrupt.png", "\x89PNG\r\n\x1a\n this is not a picture");
    WriteFile(folder_ / "text.png", "hello");
    WriteFile(folder_ / "not-json.json", "{ nope");
    fs::create_directory(folder_ / "folder.json");
    // 300x200 progressive: its coefficients need more than the pixels.
    imaging::testing::WriteFileBytes(
        folder_ / "progressive.jpg",
        imaging::testing::MakeJpeg(imaging::testing::MakeTestImage(300, 200, 1), 3, true));
    // Must stay the last step, or a fixture written after it would look like output of the
    // program.
    fixtures_ = folder_.entries();
  }
  ScratchFolder folder_;
  std::set<std::string> fixtures_;
};

TEST_F(RenderErrors, BadOptionsAreRefusedBeforeRendering) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> messageParts;  // the option, what was given, what is allowed
  };
  // Three stages can refuse: parsing the values, reading the environment, and opening the files.
  // /dev/zero has no end, so it must be turned down for what it is before anything tries to read
  // it whole.
  const Case cases[] = {
      {{"--size", "1"}, {"--size", "1", "2 to 2000"}},
      {{"--frames", "5-3"}, {"--frames", "reversed"}},
      {{"--chunk-size", "2", "--chunk-index-env", "MOSSET_TEST_UNSET"},
       {"--chunk-index-env", "MOSSET_TEST_UNSET", "not set"}},
      {{"--chunk-size", "2", "--chunk-index-env", "MOSSET_TEST_BAD"}, {"MOSSET_TEST_BAD", "x1"}},
      {{"--input", "missing.png"}, {"--input", "missing.png"}},
      {{"--input", "corrupt.png"}, {"--input", "corrupt.png"}},
      {{"--input", "truncated.png"}, {"--input", "truncated.png"}},
      {{"--input", "text.png"}, {"--input", "text.png"}},
      {{"--input", "/dev/zero"}, {"--input", "/dev/zero", "not a regular file"}},
      {{"--input", "progressive.jpg", "--max-memory", "400K"},
       {"--input", "progressive.jpg", "needs", "--max-memory"}},
      {{"--preset", "not-json.json"}, {"--preset", "JSON"}},
      {{"--preset", "folder.json"}, {"--preset", "not a regular file"}},
      {{"--preset", "/dev/zero"}, {"--preset", "not a regular file"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"render"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The output is valid in each case, which leaves the option under test as the one thing to
    // refuse.
    args.insert(args.end(), {"-o", "out_####.png"});
    const RunResult result =
        RunMosset(args, folder_.path(), {{"MOSSET_TEST_BAD", "x1"}, {"MOSSET_TEST_UNSET", {}}});
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(result.exitStatus, 2) << label << "\n" << result.err;
    // One line means that neither a second message nor a usage text follows. As an ASSERT it ends
    // the whole test, so later cases do not run after a failure here.
    ASSERT_EQ(result.errorLines().size(), 1u) << label << "\n" << result.err;
    // A message quotes what it refuses, never all of a hostile value.
    EXPECT_LT(result.err.size(), 4000u) << label;
    for (const auto& part : c.messageParts) {
      EXPECT_NE(result.err.find(part), std::string::npos) << label << ": no " << part << " in\n"
                                                          << result.err;
    }
    // Compares names, so a half-written picture or a temporary file left in the folder would be
    // noticed too.
    EXPECT_EQ(folder_.entries(), fixtures_) << label;
  }
}

TEST_F(RenderErrors, BadOutputsAreRefusedBeforeRendering) {
  struct Case {
    std::vector<std::string> args;
    std::string messagePart;
  };
  // The first case gives no output at all, and the message must name the option that is needed.
  // "./in.png" and "in.png" are two spellings of one file, so comparing the texts would not be
  // enough. In the last case x.png could be written, but the preset could not, and the check below
  // wants neither.
  const Case cases[] = {
      {{}, "-o"},
      {{"-o", "no-such-folder/out.png"}, "no-such-folder"},
      {{"-o", "./in.png", "--input", "in.png"}, "overwrite the input"},
      {{"-o", "x.png", "--save-preset", "no-such-folder/p.json"}, "--save-preset"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"render"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult result = RunMosset(args, folder_.path());
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(result.exitStatus, 2) << label << "\n" << result.err;
    ASSERT_EQ(result.errorLines().size(), 1u) << label << "\n" << result.err;
    EXPECT_NE(result.err.find(c.messagePart), std::string::npos) << label << "\n" << result.err;
    EXPECT_EQ(folder_.entries(), fixtures_) << label;
  }
}

TEST_F(RenderErrors, AnImageBeyondTheLayerLimitIsRefused) {
  // 30001 x 1 pixels compress to a few hundred bytes.
  host::Image wide(30001, 1, imaging::MakePixel(0, 0, 0));
  try {
    imaging::SavePng(folder_ / "wide.png", wide);
  } catch (const imaging::ImageError&) {
    // GTEST_SKIP() returns from the test, so nothing below runs without the file.
    GTEST_SKIP() << "the imaging library cannot write a test image this wide";
  }
  // wide.png was added after SetUp() took its list, so the list is taken again; otherwise the last
  // check would fail on the test's own input.
  fixtures_ = folder_.entries();
  const RunResult result =
      RunMosset({"render", "--input", "wide.png", "-o", "o.png"}, folder_.path());
  EXPECT_EQ(result.exitStatus, 2) << result.err;
  // The message has to name the file, so that a user can tell which input is too large.
  EXPECT_NE(result.err.find("wide.png"), std::string::npos) << result.err;
  EXPECT_EQ(folder_.entries(), fixtures_);
}

}  // namespace
}  // namespace mosset::cli::testing
