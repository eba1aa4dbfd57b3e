// `mosset farm`: what it refuses, how it splits the list, and the job texts
// it prints. The jobs themselves run on real schedulers in tests/farm.
#include <gtest/gtest.h>

#include <regex>

#include "cli_runner.h"

namespace mosset::cli::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh scratch folder that already holds "out", so that an output such as
// out/f_####.png has a folder to go to. farm() puts the verb in front of the arguments and runs
// the binary inside that folder, which is why the tests can use relative paths.
class Farm : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(folder_ / "out");
    // Taken after "out" is made. A refused run must leave the folder with exactly these names.
    fixtures_ = folder_.entries();
  }
  RunResult farm(std::vector<std::string> args, const EnvChanges& env = {}) const {
    args.insert(args.begin(), "farm");
    return RunMosset(args, folder_.path(), env);
  }
  ScratchFolder folder_;
  std::set<std::string> fixtures_;
};

// Runs each bad command line and expects the same outcome: exit status 2, a single error line,
// nothing on standard output and no new entry in the folder. The message has to name the option or
// value at fault, and often the remedy or the permitted range.
TEST_F(Farm, RefusesWhatNoTaskCouldRender) {
  struct Case {
    std::vector<std::string> args;
    // Every part has to occur somewhere in stderr; their order does not matter.
    std::vector<std::string> messageParts;
  };
  // A good output pattern shared by most cases, so that the refusal comes from the argument under
  // test and not from the output.
  const std::string frames = "out/f_####.png";
  const Case cases[] = {
      {{"-o", frames}, {"scheduler", "slurm, parallel or k8s"}},
      {{"pbs", "-o", frames}, {"\"pbs\"", "slurm, parallel or k8s"}},
      // Checked as render checks them.
      {{"slurm", "--size", "1", "-o", frames}, {"--size", "2 to 2000"}},
      {{"slurm", "--frames", "5-3", "-o", frames}, {"--frames", "reversed"}},
      {{"slurm", "--frames", "0-9", "-o", "nowhere/f_####.png"}, {"nowhere"}},
      {{"slurm", "--frames", "0-9", "-o", "out/f.png"}, {"frame number"}},
      {{"slurm", "-o", "-"}, {"-o", "write files"}},
      {{"parallel", "--frames", "0-9", "-o", "out/clip.mp4"}, {"--chunk-size", "video"}},
      {{"slurm", "--frames", "0-9", "--chunk-size", "0", "-o", frames}, {"--chunk-size", "1 to"}},
      {{"slurm", "--threads", "0", "-o", frames}, {"--threads", "1 to"}},
      // The scheduler gives the chunk; the job only prints.
      {{"slurm", "--chunk-size", "2", "--chunk-index", "1", "-o", frames}, {"--chunk-index"}},
      {{"slurm", "--chunk-size", "2", "--chunk-index-env", "I", "-o", frames},
       {"--chunk-index-env"}},
      {{"slurm", "--dry-run", "-o", frames}, {"--dry-run"}},
      {{"slurm", "--save-preset", "p.json", "-o", frames}, {"--save-preset"}},
      {{"slurm", "--workers", "0", "-o", frames}, {"--workers", "1 to"}},
      {{"parallel", "--retries", "x", "-o", frames}, {"--retries", "\"x\""}},
      {{"slurm", "--job-name", "my job", "-o", frames}, {"--job-name", "\"my job\""}},
      // Options of other schedulers.
      {{"slurm", "--retries", "2", "-o", frames}, {"--retries", "slurm", "scontrol requeue"}},
      {{"slurm", "--image", "i", "-o", frames}, {"--image", "slurm"}},
      {{"parallel", "--submit", "-o", frames}, {"--submit", "parallel"}},
      {{"k8s", "--joblog", "j", "-o", frames}, {"--joblog", "k8s"}},
      // Kubernetes needs an image and a volume, names by its rules, and
      // paths inside the folder the volume holds.
      {{"k8s", "--volume", "v", "-o", frames}, {"--image"}},
      {{"k8s", "--image", "i", "-o", frames}, {"--volume"}},
      {{"k8s", "--image", "i", "--volume", "v", "--job-name", "Render_1", "-o", frames},
       {"--job-name", "Render_1", "Kubernetes"}},
      {{"k8s", "--image", "i", "--volume", "v", "--mount-path", "work", "-o", frames},
       {"--mount-path", "absolute"}},
      {{"k8s", "--image", "i", "--volume", "v", "--mount-path", "/", "-o", frames},
       {"--mount-path", "\"/\"", "container's own folders"}},
      {{"k8s", "--image", "i", "--volume", "v", "--mount-path", "/work/../..", "-o", frames},
       {"--mount-path", "container's own folders"}},
      {{"k8s", "--image", "i", "--volume", "v", "--mount-path", "/work\nx", "-o", frames},
       {"--mount-path", "\"/work\\x0Ax\"", "control character"}},
      {{"k8s", "--image", "i", "--volume", "v", "-o", "/tmp/f_####.png"},
       {"--output", "outside the current folder"}},
      // GNU parallel would replace a brace anywhere in its command.
      {{"parallel", "-o", "out/f{}_####.png"}, {"brace"}},
      {{"parallel", "--joblog", "out/{#}.log", "-o", frames}, {"brace"}},
      {{"parallel", "--joblog", "nowhere/j.log", "-o", frames}, {"--joblog", "nowhere"}},
  };
  for (const Case& c : cases) {
    const RunResult result = farm(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(result.exitStatus, 2) << label << "\n" << result.err;
    // errorLines() leaves out the usage hint, so this counts only the complaint itself. A second
    // line would mean that one mistake was reported twice or that a later check ran as well.
    ASSERT_EQ(result.errorLines().size(), 1u) << label << "\n" << result.err;
    for (const auto& part : c.messageParts) {
      EXPECT_NE(result.err.find(part), std::string::npos) << label << ": no " << part << " in\n"
                                                          << result.err;
    }
    EXPECT_EQ(result.out, "") << label;
    // Compares the names at the top of the scratch folder, which would show a preset or job file
    // written there before the refusal.
    EXPECT_EQ(folder_.entries(), fixtures_) << label;
  }
}

// Tries image references and claim names on both sides of each rule. The good lists matter as much
// as the bad ones: a check that is too strict would turn away names a cluster accepts.
TEST_F(Farm, KubernetesImagesAndClaimsFollowItsRules) {
  // Refused here, with exit status 2, rather than by the cluster task by task.
  const std::vector<std::string> badImages = {"",
                                              " ",
                                              "a: b",
                                              "mosset\nlatest",
                                              "Mosset",
                                              "mosset:",
                                              "mosset:-1",
                                              "-mosset",
                                              "mosset/",
                                              "//mosset",
                                              "mosset..x",
                                              "mosset@sha256:abc",
                                              "registry.example:port/mosset",
                                              std::string(256, 'a'),
                                              "mosset:" + std::string(129, 't')};
  // A claim name is made of lower-case letters, digits, hyphens and dots, and each part between
  // dots starts and ends with a letter or digit. So "a..b" fails for its empty part and "cl_aim"
  // for the underscore. The last entry has 254 characters, one more than the longest good claim
  // below.
  const std::vector<std::string> badClaims = {"",
                                              "a: b",
                                              "Claim",
                                              "claim\n",
                                              "-claim",
                                              "claim-",
                                              "a..b",
                                              ".claim",
                                              "claim.",
                                              "cl_aim",
                                              std::string(254, 'c')};
  // Upper case is accepted in the registry host, as in "Registry.Example/mosset", but "Mosset"
  // alone is a repository name and is refused above. A digest needs its full 64 hex digits, so
  // "sha256:abc" is refused. A name of 255 characters passes and one of 256 does not.
  const std::vector<std::string> goodImages = {
      "mosset",
      "mosset:1.0",
      "library/mosset:latest",
      "registry.example:5000/team/mosset-render:v2_1",
      "localhost/mosset__x.y",
      "[::1]:5000/mosset",
      "mosset@sha256:" + std::string(64, 'a'),
      "Registry.Example/mosset:1@sha256:" + std::string(64, '0'),
      std::string(255, 'a')};
  const std::vector<std::string> goodClaims = {"v", "render-frames", "frames.team-1",
                                               std::string(253, 'c')};
  // Varies only the image and the claim; the rest of the command line is valid, so a failure can
  // be traced to one of the two.
  const auto k8s = [&](const std::string& image, const std::string& claim) {
    return farm({"k8s", "--image", image, "--volume", claim, "-o", "out/f_####.png"});
  };
  for (const std::string& image : badImages) {
    const RunResult result = k8s(image, "v");
    EXPECT_EQ(result.exitStatus, 2) << ::testing::PrintToString(image);
    // The start of the message shows which option was refused. Since the claim "v" is good, the
    // complaint has to be about the image.
    EXPECT_TRUE(result.err.starts_with("mosset: --image: ")) << result.err;
    EXPECT_NE(result.err.find("is not a container image reference"), std::string::npos)
        << result.err;
    EXPECT_EQ(result.out, "");
  }
  for (const std::string& claim : badClaims) {
    const RunResult result = k8s("mosset", claim);
    EXPECT_EQ(result.exitStatus, 2) << ::testing::PrintToString(claim);
    EXPECT_TRUE(result.err.starts_with("mosset: --volume: ")) << result.err;
    EXPECT_NE(result.err.find("is not a PersistentVolumeClaim name"), std::string::npos)
        << result.err;
    EXPECT_EQ(result.out, "");
  }
  // With no --submit the job is only printed, so these runs need no cluster. The "image: " key
  // shows that a job text really came out.
  for (const std::string& image : goodImages) {
    const RunResult result = k8s(image, "v");
    EXPECT_EQ(result.exitStatus, 0) << ::testing::PrintToString(image) << result.err;
    EXPECT_NE(result.out.find("image: "), std::string::npos);
  }
  for (const std::string& claim : goodClaims) {
    const RunResult result = k8s("mosset", claim);
    EXPECT_EQ(result.exitStatus, 0) << ::testing::PrintToString(claim) << result.err;
  }
}

// Checks the array range and chunk size in the printed script. The array counts from 0, so its
// last index is the number of chunks less one. The expected numbers come from rounding up twice:
// 100 frames over 4 workers times 4 chunks is 6.25, so 7 frames a chunk, and 100 over 7 gives 15
// chunks, written 0-14.
TEST_F(Farm, SplitsTheListIntoChunks) {
  struct Case {
    std::vector<std::string> args;
    // Written as first-last, followed by %N when --workers is given; Slurm then runs at most N
    // tasks of the array at once.
    std::string array;      // of the Slurm script
    std::string chunkSize;  // of every task
  };
  // With two workers the aim is 8 chunks: 100 over 8 rounds up to 13 frames, which gives 8 chunks,
  // or 0-7%2. The list 1-3,10-90:10 has 3 + 9 = 12 frames, fewer than 16, so each gets its own
  // task. With a chunk size of 30 the fourth task has 10 frames, and a size of 50 is printed
  // unchanged although the list has only 10.
  const Case cases[] = {
      // About four chunks per worker, four workers unless told.
      {{"--frames", "0-99"}, "0-14", "7"},
      {{"--frames", "0-99", "--workers", "2"}, "0-7%2", "13"},
      {{"--frames", "0-2"}, "0-2", "1"},
      {{}, "0-0", "1"},
      {{"--loop", "240"}, "0-15", "15"},
      {{"--frames", "1-3,10-90:10"}, "0-11", "1"},
      // A size given is kept; the last chunk takes the rest.
      {{"--frames", "0-99", "--chunk-size", "30"}, "0-3", "30"},
      {{"--frames", "0-9", "--chunk-size", "50"}, "0-0", "50"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"slurm"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-o", "out/f_####.png"});
    const RunResult result = farm(args);
    const std::string label = ::testing::PrintToString(c.args);
    ASSERT_EQ(result.exitStatus, 0) << label << "\n" << result.err;
    // The line breaks on both sides make this an exact match; without the last one "0-1" would
    // also be found in "0-14".
    EXPECT_NE(result.out.find("\n#SBATCH --array=" + c.array + "\n"), std::string::npos)
        << label << "\n"
        << result.out;
    // The closing space does the same for the size: 7 must not match 70.
    EXPECT_NE(result.out.find(" --chunk-size " + c.chunkSize + " "), std::string::npos)
        << label << "\n"
        << result.out;
  }
}

// A task may start in another folder, so the script has to name the binary, the module and the
// output by absolute path. The test also checks that options are carried over and that the thread
// count follows the CPUs given to the task.
TEST_F(Farm, SlurmScriptRunsTheRenderWithAbsolutePathsOnTheTaskCpus) {
  const RunResult result = farm({"slurm", "--frames", "0-9", "--threads", "3", "--seed", "4",
                                 "--evolution-speed", "-45", "--invert", "-o", "out/f_####.png"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const std::string& script = result.out;
  EXPECT_TRUE(script.starts_with("#!/bin/bash\n")) << script;
  EXPECT_NE(script.find("\n#SBATCH --cpus-per-task=3\n"), std::string::npos) << script;
  // The temporary folder may be reached through a symbolic link, and the script holds the resolved
  // path.
  const std::string dir = fs::canonical(folder_.path()).string();
  // The list mixes literals with built strings, and a braced list needs a single element type,
  // hence the std::string around the literals. The variable $SLURM_CPUS_PER_TASK is expected
  // unexpanded, because it has a value only once the task runs.
  for (const std::string& part :
       {"exec " + fs::canonical(MossetBinary()).string() + " --module " +
            fs::canonical(ModuleFile()).string() + " render ",
        std::string(" --seed 4 "), std::string(" --invert=on "),
        std::string(" --evolution-speed=-45 "), " --output '" + dir + "/out/f_####.png' ",
        std::string(" --chunk-index-env SLURM_ARRAY_TASK_ID --threads \"$SLURM_CPUS_PER_TASK\" "
                    "--skip-existing\n")}) {
    EXPECT_NE(script.find(part), std::string::npos) << "no " << part << " in\n" << script;
  }
  // Without --threads a task asks for 8 CPUs.
  const RunResult defaults = farm({"slurm", "-o", "out/f_####.png"});
  EXPECT_NE(defaults.out.find("\n#SBATCH --cpus-per-task=8\n"), std::string::npos) << defaults.out;
}

// A preset given as a file in the current folder has to be found from wherever the task starts, so
// its path is made absolute. A shipped preset is looked up by name and must stay as it was typed.
TEST_F(Farm, TasksReadAPresetFileByItsAbsolutePathAndAShippedOneByName) {
  WriteFile(folder_ / "mine.json", R"({"Size": 30})");
  const std::string dir = fs::canonical(folder_.path()).string();
  // Each expected word has a space on both sides, so "--preset honeycomb" with a folder put in
  // front of the name would not match.
  for (const auto& [preset, word] : std::vector<std::pair<std::string, std::string>>{
           {"mine.json", " --preset " + dir + "/mine.json "},
           {"honeycomb", " --preset honeycomb "}}) {
    const RunResult result = farm({"slurm", "--preset", preset, "-o", "out/f_####.png"});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_NE(result.out.find(word), std::string::npos) << "no " << word << " in\n" << result.out;
  }
}

// A command line that is refused exits with 2, but here the arguments are fine and the submission
// itself fails, so the status is 1.
TEST_F(Farm, AFailedSubmissionIsAFailure) {
  // sbatch itself, refusing a configuration it cannot read.
  WriteFile(folder_ / "slurm.conf", "NoSuchKey=1\n");
  // SLURM_CONF points sbatch at the broken file in the scratch folder instead of the machine's own
  // configuration.
  const RunResult result = farm({"slurm", "--submit", "-o", "out/f_####.png"},
                                {{"SLURM_CONF", (folder_ / "slurm.conf").string()}});
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  EXPECT_NE(result.err.find("mosset: --submit: sbatch failed"), std::string::npos) << result.err;
  EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace mosset::cli::testing
