// The shipped presets: `mosset presets` lists them, `--preset NAME` renders
// them, and a file of the same name still wins.
#include <gtest/gtest.h>

#include <sstream>

#include "cli_runner.h"

namespace mosset::cli::testing {
namespace {

namespace fs = std::filesystem;

// Runs the real program in a scratch folder, so relative names such as "frame.png" and "honeycomb"
// are looked up there and not in the source tree.
class ShippedPresets : public ::testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args) const {
    return RunMosset(args, folder_.path());
  }
  // Where the build tree mirrors the package's share/mosset/presets.
  static fs::path Folder() {
    // Two parent steps lead from the binary through its folder to the root of the build tree, so
    // this depends on the binary lying exactly one folder deep.
    return MossetBinary().parent_path().parent_path() / "share" / "mosset" / "presets";
  }
  std::vector<std::string> names() const {
    const RunResult result = run({"presets"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::vector<std::string> names;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      // The name ends at the first space. On a line without one, find() returns npos and the name
      // is the whole line, which then fails the length check for a missing description.
      const std::string name = line.substr(0, line.find(' '));
      EXPECT_GT(line.size(), name.size() + 2) << "no description: " << line;
      names.push_back(name);
    }
    return names;
  }
  std::string render(const std::vector<std::string>& preset) const {
    std::vector<std::string> args = {"render", "-q", "--width", "96", "--height", "54"};
    args.insert(args.end(), preset.begin(), preset.end());
    args.insert(args.end(), {"-o", "frame.png"});
    const RunResult result = run(args);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    // Each call overwrites the same frame.png, so the bytes are returned at once for the caller to
    // compare.
    return ReadFile(folder_ / "frame.png");
  }
  ScratchFolder folder_;
};

TEST_F(ShippedPresets, EveryListedNameRendersItsFile) {
  const std::vector<std::string> listed = names();
  EXPECT_GE(listed.size(), 8u);
  const std::string defaults = render({});
  for (const std::string& name : listed) {
    const std::string byName = render({"--preset", name});
    EXPECT_EQ(byName, render({"--preset", (Folder() / (name + ".json")).string()})) << name;
    // Without this, a preset that was found but had no effect would pass, because both renders
    // above would give the default picture.
    EXPECT_NE(byName, defaults) << name << " renders the defaults";
  }
}

TEST_F(ShippedPresets, AFileOfTheSameNameWins) {
  WriteFile(folder_ / "honeycomb", R"({"pattern": "Tubular", "Size": 20})");
  // The file has no extension, exactly like the shipped name. Equal bytes show that its settings
  // were used, and that a preset gives the same picture as the matching options.
  EXPECT_EQ(render({"--preset", "honeycomb"}), render({"--pattern", "tubular", "--size", "20"}));
}

TEST_F(ShippedPresets, AnUnknownNameOrABadDescriptionIsRefused) {
  WriteFile(folder_ / "described.json", R"({"description": ["not", "text"], "Size": 20})");
  struct Case {
    std::string preset;
    std::vector<std::string> messageParts;
  };
  // An unknown bare name is answered with the shipped names, while "missing.json" is treated as a
  // file that cannot be opened. The third file is valid JSON but has a list where the description
  // should be text.
  for (const Case& c : {Case{"honeycomb-x", {"\"honeycomb-x\"", "shipped preset", "honeycomb,"}},
                        Case{"missing.json", {"cannot open", "missing.json"}},
                        Case{"described.json", {"\"description\"", "line of text"}}}) {
    const RunResult result = run({"render", "--preset", c.preset, "-o", "frame.png"});
    EXPECT_EQ(result.exitStatus, 2) << c.preset;
    for (const std::string& part : c.messageParts) {
      EXPECT_NE(result.err.find(part), std::string::npos) << part << " not in " << result.err;
    }
  }
}

}  // namespace
}  // namespace mosset::cli::testing
