// about, params and ui as a user runs them, against the real module.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli_runner.h"

namespace mosset::cli::testing {
namespace {

// Runs mosset in a scratch folder that starts empty, so a test can also check that a verb wrote
// nothing there. The environment changes are passed on for tests that choose the module through a
// variable.
class InfoVerbs : public ::testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args, const EnvChanges& env = {}) {
    return RunMosset(args, folder_.path(), env);
  }
  ScratchFolder folder_;
};

TEST_F(InfoVerbs, AboutPrintsTheModulesText) {
  const RunResult result = run({"about"});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_NE(result.out.find("Mosset"), std::string::npos) << result.out;
  EXPECT_EQ(result.err, "");
}

// The second run names the module outright and must report the same versions as the one that finds
// it beside the binary.
TEST_F(InfoVerbs, VersionNamesTheCommandAndTheModule) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"--module", ModuleFile().string(), "--version"}}) {
    const RunResult result = run(args);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with("mosset 1.")) << result.out;
    EXPECT_NE(result.out.find("libmosset.so: version 1.1"), std::string::npos) << result.out;
  }
}

// Output is often buffered, so a failed write may show up only when the buffer is flushed at the
// end. The command has to notice this and exit with 1, or a script would take a cut-off listing
// for a complete one.
TEST_F(InfoVerbs, AFailedWriteToStandardOutputIsAFailure) {
  for (const auto& verb : std::vector<std::vector<std::string>>{
           {"params"}, {"params", "--json"}, {"about"}, {"--version"}}) {
    // Writing to /dev/full fails as if the disk were full. The shell takes the first word after
    // its script as $0, here the binary, and the rest as "$@". Because of exec, the exit status is
    // that of mosset itself.
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" > /dev/full",
                                     MossetBinary().string()};
    args.insert(args.end(), verb.begin(), verb.end());
    const RunResult result = RunProgram("/bin/sh", args, folder_.path());
    const std::string label = ::testing::PrintToString(verb);
    EXPECT_EQ(result.exitStatus, 1) << label << "\n" << result.err;
    EXPECT_NE(result.err.find("cannot write to standard output"), std::string::npos)
        << label << "\n"
        << result.err;
  }
}

// Pins the JSON that other programs read: each parameter's place, names, defaults and limits.
// Values appear in user units, with the raw ones beside them.
TEST_F(InfoVerbs, ParamsJsonListsTheRegistryInUserUnits) {
  const RunResult result = run({"params", "--json"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const auto params = nlohmann::json::parse(result.out);
  ASSERT_EQ(params.size(), 19u);  // the input layer and the 18 registered parameters
  for (std::size_t i = 0; i < params.size(); ++i) EXPECT_EQ(params[i]["index"], i);
  EXPECT_EQ(params[0]["kind"], "layer");

  const auto& pattern = params[1];
  EXPECT_EQ(pattern["name"], "Mosset");
  EXPECT_EQ(pattern["choices"].size(), 13u);
  // Choices are counted from 0 here while their values count from 1, so entry 5 is value 6, the
  // separator, and entry 7 is value 8.
  EXPECT_EQ(pattern["choices"][5], "(-");
  EXPECT_EQ(pattern["choices"][7], "Crystals HQ");
  EXPECT_EQ(pattern["default"], "Bubbles");
  EXPECT_EQ(pattern["option"], "--pattern");
  EXPECT_EQ(pattern["userName"], "Pattern");
  // One fewer than the registered choices, because the separator is left out. The values keep
  // their gap: entry 5 has value 7, since 6 belongs to the separator.
  ASSERT_EQ(pattern["userChoices"].size(), 12u);
  EXPECT_EQ(pattern["userChoices"][5],
            nlohmann::json({{"value", 7}, {"name", "Pillow"}, {"word", "pillow"}}));

  const auto& size = params[6];
  EXPECT_EQ(size["name"], "Size");
  EXPECT_EQ(size["default"], 60);
  EXPECT_EQ(size["unit"], "px");
  // Raw sizes are fixed-point numbers with 16 fraction bits. 0x3C0000 is 0x3C, or 60, times 65536;
  // in the same way 0x20000 is 2 and 0x7D00000 is 2000.
  EXPECT_EQ(size["defaultRaw"], 0x3C0000);
  EXPECT_EQ(size["valid"], nlohmann::json({2, 2000}));
  EXPECT_EQ(size["validRaw"], nlohmann::json({0x20000, 0x7D00000}));
  EXPECT_EQ(params[5]["valid"], nlohmann::json({0, 1.5}));  // Disperse, 0x18000

  EXPECT_EQ(params[2]["label"], "Invert");
  EXPECT_EQ(params[2]["default"], false);
  EXPECT_EQ(params[7]["default"], nlohmann::json({50, 50}));  // Offset
  EXPECT_EQ(params[17]["name"], "Random Seed");
  EXPECT_EQ(params[17]["flags"], 0x20);
}

TEST_F(InfoVerbs, ParamsTableShowsEveryParameter) {
  const RunResult result = run({"params"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  for (const char* text :
       {"Contextual Slider", "Cycle (in Revolutions)", "[Enable Tiling]", "2 to 2000", "10 to 500",
        "Crystallize HQ", "0x40", "--cells-horizontal", "5 Crystallize, 7 Pillow"}) {
    EXPECT_NE(result.out.find(text), std::string::npos) << text << "\n" << result.out;
  }
  // A row reads option, then the name people know, then the registered one.
  EXPECT_NE(result.out.find("--pattern"), std::string::npos);
  // The line break and the space pick the row of parameter 1 and not those of 10 to 18.
  const std::size_t row = result.out.find("\n1 ");
  ASSERT_NE(row, std::string::npos) << result.out;
  // row is the position of the line break before the row, so the text starts one further on and
  // runs up to the next break.
  const std::string line = result.out.substr(row + 1, result.out.find('\n', row + 1) - row - 1);
  // The search is case-sensitive, so "Pattern" does not match inside "--pattern".
  EXPECT_LT(line.find("--pattern"), line.find("Pattern")) << line;
  EXPECT_LT(line.find("Pattern"), line.find("Mosset")) << line;
  EXPECT_EQ(result.out.find("(-"), std::string::npos) << "the separator is not a kind";
}

// Asks for the state of the controls under different settings. The pattern decides on Invert, the
// overflow control and the name of the slider; tiling switches the two cell counts, and cycling
// switches the cycle length.
TEST_F(InfoVerbs, UiShowsWhatTheModuleEnablesAndNames) {
  struct Case {
    std::vector<std::string> args;
    bool invertEnabled, overflowEnabled;
    const char* sliderName;
    bool cellsEnabled, cycleEnabled;
  };
  // A pattern may be given as an option word, a registered name or a number. Plates differs from
  // both Crystallize kinds: it keeps Invert but turns the overflow control off. In the last two
  // cases a switch is followed by another option, which must not be taken for its value.
  const Case cases[] = {
      {{}, true, true, "Contrast", false, false},
      {{"--pattern", "crystallize"}, false, false, "Sharpness", false, false},
      {{"--pattern", "Crystallize HQ"}, false, false, "Sharpness", false, false},
      {{"--pattern", "3"}, true, false, "Sharpness", false, false},  // Plates
      {{"--pattern", "tubular", "--tiling", "on", "--cycle-evolution", "on"},
       true,
       true,
       "Contrast",
       true,
       true},
      {{"--tiling", "off", "--cycle-evolution", "on"}, true, true, "Contrast", false, true},
      // Alone, the switches mean on, as in render.
      {{"--tiling", "--cycle-evolution"}, true, true, "Contrast", true, true},
      {{"--cycle-evolution", "--tiling"}, true, true, "Contrast", true, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"ui", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult result = run(args);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    std::map<int, nlohmann::json> byIndex;
    // Stored by index so that the checks below do not depend on the order of the output.
    for (const auto& state : nlohmann::json::parse(result.out)) byIndex[state["index"]] = state;
    // These are the six controls looked up below. Without this check a missing one would be added
    // as null by the [] operator.
    ASSERT_EQ(byIndex.size(), 6u) << result.out;
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(byIndex[2]["enabled"], c.invertEnabled) << label;
    EXPECT_EQ(byIndex[2]["shownAs"], "Invert") << label;
    EXPECT_EQ(byIndex[4]["enabled"], c.overflowEnabled) << label;
    EXPECT_EQ(byIndex[3]["shownAs"], c.sliderName) << label;
    EXPECT_EQ(byIndex[10]["enabled"], c.cellsEnabled) << label;
    EXPECT_EQ(byIndex[11]["enabled"], c.cellsEnabled) << label;
    EXPECT_EQ(byIndex[16]["enabled"], c.cycleEnabled) << label;
  }
  const RunResult table = run({"ui", "--pattern", "crystallize"});
  ASSERT_EQ(table.exitStatus, 0) << table.err;
  EXPECT_NE(table.out.find("Sharpness"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("disabled"), std::string::npos) << table.out;
}

// The module can come from the option or from the environment. A path that does not lead to a
// usable module exits with 2 and a message, whether the file is missing or is not a library.
TEST_F(InfoVerbs, ModuleCanBeChosenAndABadOneIsAClearError) {
  const RunResult chosen = run({"--module", ModuleFile().string(), "about"});
  EXPECT_EQ(chosen.exitStatus, 0) << chosen.err;
  // The runner removes an inherited MOSSET_MODULE before it applies these changes, so the value
  // seen by the command is the one set here.
  const RunResult fromEnv = run({"about"}, {{"MOSSET_MODULE", ModuleFile().string()}});
  EXPECT_EQ(fromEnv.exitStatus, 0) << fromEnv.err;

  WriteFile(folder_ / "not-a-module.so", "plain text");
  // The last case gives the option after the verb and joined by an equals sign, so that this form
  // is covered too.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--module", "no/such/module.so", "params"},
           {"--module", (folder_ / "not-a-module.so").string(), "about"},
           {"render", "--module=no/such/module.so", "-o", "x.png"}}) {
    const RunResult result = run(args);
    EXPECT_EQ(result.exitStatus, 2) << ::testing::PrintToString(args);
    ASSERT_EQ(result.errorLines().size(), 1u) << result.err;
    EXPECT_NE(result.err.find("module"), std::string::npos) << result.err;
  }
  const RunResult badEnv = run({"about"}, {{"MOSSET_MODULE", "/nonexistent/libmosset.so"}});
  EXPECT_EQ(badEnv.exitStatus, 2) << badEnv.err;
  // The user did not type this path on the command line, so the message has to show it.
  EXPECT_NE(badEnv.err.find("/nonexistent/libmosset.so"), std::string::npos) << badEnv.err;
}

// Whatever is wrong with the command line, the user gets exit status 2, one line that starts with
// the program's name, and the usage. Standard output stays empty, so that a pipe does not receive
// the error text.
TEST_F(InfoVerbs, UnknownVerbsFlagsAndValuesGiveOneLineAndTheUsage) {
  // The empty list is a call without a verb. The pattern "6" is the separator's number, which lies
  // within the range but is not a kind. The last case leaves out the value of --size.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"bogus"},
      {"about", "--bogus"},
      {"params", "extra"},
      {"ui", "--pattern", "nosuch"},
      {"ui", "--pattern", "6"},
      {"ui", "--tiling", "maybe"},
      {"render", "--bogus", "-o", "x.png"},
      {"render", "--size"},
  };
  for (const auto& args : cases) {
    const RunResult result = run(args);
    const std::string label = ::testing::PrintToString(args);
    EXPECT_EQ(result.exitStatus, 2) << label;
    EXPECT_EQ(result.errorLines().size(), 1u) << label << "\n" << result.err;
    EXPECT_TRUE(result.err.starts_with("mosset: ")) << label << "\n" << result.err;
    EXPECT_EQ(result.out, "") << label;
  }
  EXPECT_NE(run({"bogus"}).err.find("Usage: mosset"), std::string::npos);
  // Covers the render cases as well: a refused render must not leave x.png behind.
  EXPECT_EQ(folder_.entries(), std::set<std::string>{});
}

// The defaults and ranges in the help come from the module. The test therefore looks for real
// numbers when the module loads and for their absence when it does not.
TEST_F(InfoVerbs, HelpListsOptionsWithTheRegistrysDefaultsAndRanges) {
  // A verb's help is short and grouped; --help-all adds the advanced groups.
  const std::vector<const char*> common = {"--size",
                                           "default 60; 2 to 2000",
                                           "--seed",
                                           "0 to 100000",
                                           "--pattern",
                                           "8 Crystals HQ",
                                           "5 Crystallize, 7 Pillow",
                                           "13 Tubular",
                                           "--frames",
                                           "--fps",
                                           "default 30",
                                           "--sharpness",
                                           "Frames and time:",
                                           "Presets:"};
  const std::vector<const char*> advanced = {"--chunk-size", "--threads", "--max-memory",
                                             "Render farms:", "Advanced:"};
  const RunResult shortHelp = run({"render", "--help"});
  const RunResult allHelp = run({"render", "--help-all"});
  ASSERT_EQ(shortHelp.exitStatus, 0) << shortHelp.err;
  ASSERT_EQ(allHelp.exitStatus, 0) << allHelp.err;
  // The common texts must be in both forms of the help, so --help-all extends the short help and
  // does not replace it.
  for (const char* text : common) {
    EXPECT_NE(shortHelp.out.find(text), std::string::npos) << text;
    EXPECT_NE(allHelp.out.find(text), std::string::npos) << text;
  }
  for (const char* text : advanced) {
    // An advanced option that slipped into the short help would fail here.
    EXPECT_EQ(shortHelp.out.find(text), std::string::npos) << text;
    EXPECT_NE(allHelp.out.find(text), std::string::npos) << text;
  }
  // The command's help lists the verbs once, not every verb's options.
  const RunResult main = run({"--help"});
  EXPECT_NE(main.out.find("render frames to PNG files"), std::string::npos) << main.out;
  EXPECT_EQ(main.out.find("--size"), std::string::npos) << main.out;
  // Without a module the help still lists the options, without the values.
  const RunResult bare = run({"--module", "no/such.so", "render", "--help"});
  EXPECT_EQ(bare.exitStatus, 0) << bare.err;
  EXPECT_NE(bare.out.find("--size"), std::string::npos);
  EXPECT_EQ(bare.out.find("2 to 2000"), std::string::npos);
  EXPECT_NE(bare.out.find("not shown"), std::string::npos);
}

}  // namespace
}  // namespace mosset::cli::testing

namespace mosset::cli::testing {
namespace {

namespace fs = std::filesystem;

// Compares the two outputs with each other and not with a fixed text, so the wording of the help
// can change without touching this test.
TEST_F(InfoVerbs, HelpVerbIsTheHelpOption) {
  for (const auto& [verb, option] :
       std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>{
           {{"help"}, {"--help"}}, {{"help", "render"}, {"render", "--help"}}}) {
    const RunResult asVerb = run(verb);
    EXPECT_EQ(asVerb.exitStatus, 0) << asVerb.err;
    EXPECT_EQ(asVerb.out, run(option).out);
  }
  // Help for an unknown verb is an error like any other bad argument and does not fall back to the
  // general help.
  EXPECT_EQ(run({"help", "bogus"}).exitStatus, 2);
}

// The manual page and the completions come from the verb table: each names
// every verb, and the completion offers render's options.
TEST_F(InfoVerbs, ManualAndCompletionsNameEveryVerb) {
  const fs::path dir = fs::path(MOSSET_MANUAL_DIR);
  const std::string page = ReadFile(dir / "mosset.1");
  for (const char* section :
       {".SH NAME", ".SH SYNOPSIS", ".SH DESCRIPTION", ".SH VERBS", ".SH EXAMPLES",
        ".SH EXIT STATUS", ".SH ENVIRONMENT", ".SH FILES", ".SH SEE ALSO", "MOSSET_MODULE",
        "FREI0R_PATH", "GEGL_PATH", "MOSSET_FREI0R_TIME_UNIT"}) {
    EXPECT_NE(page.find(section), std::string::npos) << section;
  }
  const std::string help = run({"--help"}).out;
  for (const char* verb :
       {"about", "params", "ui", "render", "command", "gallery", "farm", "presets"}) {
    // The line break after the verb makes the heading match as a whole, so a longer heading that
    // begins with the same letters does not count.
    EXPECT_NE(page.find(std::string(".SS ") + verb + "\n"), std::string::npos) << verb;
    EXPECT_NE(help.find(verb), std::string::npos) << verb;
  }
  // Does what bash does when the Tab key is pressed: it loads the completion file, fills
  // COMP_WORDS with the typed words, points COMP_CWORD at the last one and calls _mosset. For
  // "mosset ren" that index is 1. The line is pasted into the script unquoted, so that the shell
  // splits it into words. The path of the completion file arrives as $0.
  const auto complete = [&](const std::string& line) {
    const RunResult result = RunProgram("/bin/bash",
                                        {"-c",
                                         "source \"$0\"; COMP_WORDS=(" + line +
                                             "); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); "
                                             "_mosset; echo \"${COMPREPLY[*]}\"",
                                         (dir / "mosset.bash").string()},
                                        folder_.path());
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    return result.out;
  };
  // Comparing the whole output shows that there is exactly one candidate; a second would follow it
  // after a space.
  EXPECT_EQ(complete("mosset ren"), "render\n");
  EXPECT_EQ(complete("mosset render --cells-h"), "--cells-horizontal\n");
  // The quoted empty word stands for the cursor after a space, where nothing has been typed yet,
  // so the verbs are offered.
  EXPECT_NE(complete("mosset help ''").find("params"), std::string::npos);
  // zsh -n reads the file for syntax errors without running it. On a machine without zsh this part
  // is left out and the test can still pass.
  if (const auto zsh = FindOnPath("zsh")) {
    const RunResult parsed = RunProgram(*zsh, {"-n", (dir / "_mosset").string()}, folder_.path());
    EXPECT_EQ(parsed.exitStatus, 0) << parsed.err;
  }
}

}  // namespace
}  // namespace mosset::cli::testing
