// Animation: sequences, loops, resuming, farm chunks, video and interrupts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cli_runner.h"
#include "mosset/imaging/imaging.h"

namespace mosset::cli::testing {
namespace {

namespace fs = std::filesystem;

// Runs the mosset program as a child process in a scratch folder and judges it from outside, by
// exit status, printed messages, folder contents and image bytes. Many tests compare two runs byte
// for byte, such as an animation frame with a still, a resumed run with an uninterrupted one, or
// farm chunks with the whole list. Listing the folder afterwards also exposes stray temporaries.
// Video tests share the same helper and skip when the real ffmpeg tools are not installed, while
// another fixture puts a shell script named ffmpeg first on the PATH. The interrupt tests start
// mosset in the background, wait for a first file, then send the signal.
class Sequence : public ::testing::Test {
 protected:
  // The fixed options come first and the test's own follow, at a small 40 x 24 so that runs stay
  // short. Tests that read the log, need another size or use another folder call RunMosset
  // directly, since --quiet and the size are built in here.
  RunResult render(const std::vector<std::string>& args, const EnvChanges& env = {}) {
    std::vector<std::string> full = {"render", "--quiet", "--width", "40", "--height", "24"};
    full.insert(full.end(), args.begin(), args.end());
    return RunMosset(full, folder_.path(), env);
  }
  std::string bytes(const std::string& name) { return ReadFile(folder_ / name); }
  ScratchFolder folder_;
};

TEST_F(Sequence, FramesGoToNumberedFiles) {
  const RunResult result =
      render({"--frames", "1-3,8-12:2", "--evolution-speed", "90", "-o", "cells_####.png"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  // Ranges include both ends: 1-3 gives 1, 2, 3 and 8-12:2 steps by two to 8, 10, 12. Comparing
  // the whole set also fails on a missing frame or a leftover file.
  const std::set<std::string> expected = {"cells_0001.png", "cells_0002.png", "cells_0003.png",
                                          "cells_0008.png", "cells_0010.png", "cells_0012.png"};
  EXPECT_EQ(folder_.entries(), expected);
  EXPECT_NE(bytes("cells_0001.png"), bytes("cells_0002.png"));  // evolution moves

  // A printf pattern works as well as hash marks: %03d turns frame 4 into 004.
  const RunResult printfStyle = render({"--frames", "4", "-o", "p_%03d.png"});
  ASSERT_EQ(printfStyle.exitStatus, 0) << printfStyle.err;
  EXPECT_TRUE(fs::exists(folder_ / "p_004.png"));
}

TEST_F(Sequence, EvolutionAdvancesBySpeedOverFps) {
  // Frame 12 at 90 deg/s and 24 fps is evolution 45; the same frame as a
  // still with --evolution 45 must match it byte for byte.
  ASSERT_EQ(render({"--frames", "12", "--fps", "24", "--evolution-speed", "90", "--evolution", "0",
                    "-o", "anim_#.png"})
                .exitStatus,
            0);
  ASSERT_EQ(render({"--evolution", "45", "-o", "still.png"}).exitStatus, 0);
  EXPECT_EQ(bytes("anim_12.png"), bytes("still.png"));
}

// Frames of a sequence reuse each other's memory once written: every frame
// of a run longer than the frames in flight must be the still of its
// evolution, for a grey kind and a mosaic of the picture.
TEST_F(Sequence, EveryFrameOfALongRunIsItsOwnStill) {
  // Twelve frames are meant to outnumber those in flight, so that buffers really are reused within
  // the run.
  for (const char* pattern : {"bubbles", "crystallize"}) {
    SCOPED_TRACE(pattern);
    ASSERT_EQ(render({"--pattern", pattern, "--frames", "0-11", "--fps", "24", "--evolution-speed",
                      "90", "-o", "run_##.png"})
                  .exitStatus,
              0);
    for (int frame = 0; frame < 12; ++frame) {
      // 90 degrees per second at 24 fps is 3.75 per frame, so frame 11 is at 41.25. These
      // multiples need at most two decimals, so the six that to_string prints pass the exact value
      // to the still.
      const std::string evolution = std::to_string(3.75 * frame);
      ASSERT_EQ(
          render({"--pattern", pattern, "--evolution", evolution, "-o", "still.png"}).exitStatus,
          0);
      char name[16];
      std::snprintf(name, sizeof name, "run_%02d.png", frame);
      // A buffer overwritten too early would show up here as a frame holding another frame's
      // picture. The still is rendered again under the same name for each frame.
      EXPECT_EQ(bytes(name), bytes("still.png")) << name;
    }
  }
}

TEST_F(Sequence, LoopFrameNEqualsFrameZero) {
  // The loop must close with the default settings and also with a cycle, a starting evolution that
  // is not a round number and another frame rate.
  for (const auto& extra : std::vector<std::vector<std::string>>{
           {}, {"--cycle", "2", "--evolution", "17.3", "--fps", "25"}}) {
    // A folder for each case keeps the second case from being compared with files of the first.
    ScratchFolder run;
    // Frames 0-7 go one past the end of a 7-frame loop, because frame 7 is the one that must
    // repeat frame 0.
    std::vector<std::string> args = {"render", "-q", "--width",  "40",  "--height", "24",
                                     "--loop", "7",  "--frames", "0-7", "-o",       "loop_##.png"};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult result = RunMosset(args, run.path());
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const auto file = [&](const char* name) { return ReadFile(run / name); };
    EXPECT_EQ(file("loop_07.png"), file("loop_00.png")) << ::testing::PrintToString(extra);
    // Without this check a loop that never moves would pass, since all its frames are equal.
    EXPECT_NE(file("loop_03.png"), file("loop_00.png"));
  }
  // Without --frames a loop of N renders frames 0 to N-1.
  const RunResult result = render({"--loop", "5", "-o", "l_#.png", "--dry-run"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_NE(result.out.find("frame 4 -> l_4.png"), std::string::npos) << result.out;
  // Frame 5 would be the repeat of frame 0, and a player that loops the files would show that
  // picture twice.
  EXPECT_EQ(result.out.find("frame 5"), std::string::npos) << result.out;
}

TEST_F(Sequence, SkipExistingResumesWithoutTouchingFinishedFrames) {
  ASSERT_EQ(render({"--frames", "0-5", "--evolution-speed", "30", "-o", "r_#.png"}).exitStatus, 0);
  std::vector<std::string> complete;
  // The finished bytes are kept before any damage is done, as the reference for the resumed run.
  for (int i = 0; i <= 5; ++i) complete.push_back(bytes("r_" + std::to_string(i) + ".png"));
  // What a killed run, a full disk or a mistaken copy leaves: only whole
  // PNGs of this size count as done.
  fs::remove(folder_ / "r_1.png");
  WriteFile(folder_ / "r_2.png", "");
  // The first half of a PNG still starts with a valid signature, so checking only the start of the
  // file would take it for finished.
  WriteFile(folder_ / "r_3.png", complete[3].substr(0, complete[3].size() / 2));
  // This is a whole, readable PNG, but of 8 x 8 instead of 40 x 24, so only a check of the size
  // can reject it.
  imaging::SavePng(folder_ / "r_4.png", host::Image(8, 8, imaging::MakePixel(1, 2, 3)));
  const auto untouched = fs::last_write_time(folder_ / "r_5.png");

  // The options that shape the picture must repeat those of the first run, or the bytes could not
  // match. --quiet is left out because the log is read below.
  const RunResult resumed =
      RunMosset({"render", "--width", "40", "--height", "24", "--frames", "0-5",
                 "--evolution-speed", "30", "--skip-existing", "-o", "r_#.png"},
                folder_.path());
  ASSERT_EQ(resumed.exitStatus, 0) << resumed.err;
  for (int i = 0; i <= 5; ++i) {
    EXPECT_EQ(bytes("r_" + std::to_string(i) + ".png"), complete[i]) << "frame " << i;
  }
  // Equal bytes alone prove nothing here, since rendering frame 5 again gives the same file. The
  // unchanged write time shows that it was left alone.
  EXPECT_EQ(fs::last_write_time(folder_ / "r_5.png"), untouched);
  for (const char* line : {"r_0.png  exists, skipped", "r_5.png  exists, skipped"}) {
    EXPECT_NE(resumed.err.find(line), std::string::npos) << resumed.err;
  }
  // Frames 1 to 4 were missing, empty, cut short or of the wrong size and are rendered again; 0
  // and 5 were whole and are skipped.
  EXPECT_NE(resumed.err.find("6 frames (4 rendered, 2 skipped)"), std::string::npos) << resumed.err;

  // A folder in a frame's place is refused before anything renders.
  fs::remove(folder_ / "r_2.png");
  fs::create_directory(folder_ / "r_2.png");
  const RunResult folder =
      render({"--frames", "0-5", "--evolution-speed", "30", "--skip-existing", "-o", "r_#.png"});
  // A refusal before rendering exits with 2, whereas a write that fails during rendering exits
  // with 1, as the write failure test further down expects.
  EXPECT_EQ(folder.exitStatus, 2) << folder.err;
  EXPECT_NE(folder.err.find("r_2.png"), std::string::npos) << folder.err;
}

TEST_F(Sequence, StaleTemporariesOfStoppedRunsAreRemoved) {
  // A process id that is not running: a child that has been waited for.
  const pid_t child = ::fork();
  // _exit ends the child at once, without running the exit handlers or flushing the buffered
  // output it inherited from the test process.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const std::string gone = std::to_string(child);
  // The test's own process is certainly running while mosset looks at the folder.
  const std::string live = std::to_string(::getpid());
  // Of the current form and of earlier versions.
  const std::vector<std::string> stale = {".s_2.png-00c0ffee00c0ffee.tmp-" + gone + "-7",
                                          ".clip.mp4-0123456789abcdef.tmp-" + gone + "-0.mp4",
                                          ".s_0.png.tmp-" + gone + "-1",
                                          ".clip.partial-" + gone + ".mp4"};
  // Each of these has one reason to stay: a live process, a recent change, or a name without a
  // process number where one belongs.
  const std::vector<std::string> kept = {
      ".s_1.png.tmp-" + live + "-1",     // its process runs
      ".recent.png.tmp-" + gone + "-2",  // changed just now: maybe another machine's
      ".notes.tmp-x-1"};
  const auto anHourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& name : stale) WriteFile(folder_ / name, "partial");
  for (const auto& name : kept) WriteFile(folder_ / name, "partial");
  // The times are set after the files are written, because writing would make them recent again.
  for (const auto& name : stale) fs::last_write_time(folder_ / name, anHourAgo);
  // The first and third kept files are made old too, so that their age cannot be what saves them.
  // The second keeps its fresh time, which is the very thing it tests.
  fs::last_write_time(folder_ / kept[0], anHourAgo);
  fs::last_write_time(folder_ / kept[2], anHourAgo);

  const RunResult result =
      RunMosset({"render", "--width", "8", "--height", "8", "-o", "s_#.png"}, folder_.path());
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_NE(result.err.find("removed 4 temporary files"), std::string::npos) << result.err;
  std::set<std::string> expected(kept.begin(), kept.end());
  // Without --frames the pattern s_#.png gives a single frame, number 0.
  expected.insert("s_0.png");
  EXPECT_EQ(folder_.entries(), expected);
}

TEST_F(Sequence, ChunksTogetherEqualTheWholeList) {
  const std::vector<std::string> look = {"--frames", "2-12:2",    "--evolution-speed",
                                         "200",      "--pattern", "tubular"};
  // The list is taken by value, so each call puts the shared options in front of its own copy. All
  // three runs then differ only in chunk and destination.
  const auto withLook = [&](std::vector<std::string> args) {
    args.insert(args.begin(), look.begin(), look.end());
    return args;
  };
  fs::create_directory(folder_ / "whole");
  fs::create_directory(folder_ / "chunks");
  ASSERT_EQ(render(withLook({"-o", "whole/f_###.png"})).exitStatus, 0);
  // Chunks of 4 over 6 frames: 0 by index, 1 from a farm's variable.
  ASSERT_EQ(render(withLook({"--chunk-size", "4", "--chunk-index", "0", "-o", "chunks/f_###.png"}))
                .exitStatus,
            0);
  // Chunk 0 holds frames 2, 4, 6 and 8. Chunk 1 gets the remaining two, 10 and 12, so this also
  // covers a last chunk that is not full.
  ASSERT_EQ(render(withLook({"--chunk-size", "4", "--chunk-index-env", "SLURM_ARRAY_TASK_ID", "-o",
                             "chunks/f_###.png"}),
                   {{"SLURM_ARRAY_TASK_ID", "1"}})
                .exitStatus,
            0);
  std::set<std::string> whole, chunks;
  for (const auto& entry : fs::directory_iterator(folder_ / "whole"))
    whole.insert(entry.path().filename());
  for (const auto& entry : fs::directory_iterator(folder_ / "chunks"))
    chunks.insert(entry.path().filename());
  // The names are spelled out, since comparing only the two folders would also pass if both were
  // empty.
  EXPECT_EQ(whole, (std::set<std::string>{"f_002.png", "f_004.png", "f_006.png", "f_008.png",
                                          "f_010.png", "f_012.png"}));
  EXPECT_EQ(chunks, whole);
  for (const auto& name : whole) {
    // Frame 10 comes first in its chunk but fifth in the whole list. Equal bytes show that its
    // evolution follows the frame number and not its position in the run.
    EXPECT_EQ(ReadFile(folder_ / "whole" / name), ReadFile(folder_ / "chunks" / name)) << name;
  }
}

TEST_F(Sequence, DryRunListsFramesAndWritesNothing) {
  WriteFile(folder_ / "d_02.png", "done");
  const RunResult result =
      render({"--frames", "0-4:2", "--skip-existing", "--dry-run", "-o", "d_##.png"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_NE(result.out.find("frame 0 -> d_00.png"), std::string::npos) << result.out;
  // No evolution speed is given, so frame 2 is listed at evolution 0 like the start.
  EXPECT_NE(result.out.find("frame 2 -> d_02.png  evolution 0  (exists, would be skipped)"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("frame 4 -> d_04.png"), std::string::npos) << result.out;
  // Only the file placed by the test may be there, so neither frames nor temporaries were written.
  EXPECT_EQ(folder_.entries(), std::set<std::string>{"d_02.png"});
}

TEST_F(Sequence, InterruptStopsAfterTheFrameInProgressAndLeavesNoPartialFile) {
  // The range of 5001 larger frames keeps the run going long enough for the signal to arrive in
  // the middle.
  const RunningMosset running = StartMosset(
      {"render", "--quiet", "--width", "400", "--height", "300", "--pattern", "crystals-hq",
       "--frames", "0-5000", "--evolution-speed", "10", "-o", "i_####.png"},
      folder_.path());
  // Wait for the first finished frame, then press Ctrl-C.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // The deadline only keeps a broken run from hanging the test. If it passes, the signal is still
  // sent and the checks below decide.
  while (!fs::exists(folder_ / "i_0000.png") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(running.pid, SIGINT);
  const RunResult result = WaitForMosset(running);
  // By shell convention a run ended by a signal reports 128 plus its number, and SIGINT is 2.
  EXPECT_EQ(result.exitStatus, 130) << result.err;
  EXPECT_NE(result.err.find("interrupted"), std::string::npos) << result.err;
  const auto entries = folder_.entries();
  // Fewer files than the 5001 frames asked for shows that the run really stopped early.
  EXPECT_LT(entries.size(), 5001u);
  for (const auto& name : entries) {
    // Temporaries have names that start with a dot, so one left behind fails this check.
    ASSERT_TRUE(name.starts_with("i_") && name.ends_with(".png")) << "stray file " << name;
    const host::Image frame = LoadPng(folder_ / name);  // complete, decodable
    EXPECT_EQ(frame.width, 400);
  }
}

TEST_F(Sequence, AWriteFailureWhileRenderingExitsOneAndLeavesNoPartialFile) {
  // Frame 1's name is taken by a folder, so its write fails after frame 0
  // has been written: an I/O failure found while rendering, not before.
  fs::create_directory(folder_ / "w_1.png");
  const RunResult result = render({"--frames", "0-3", "-o", "w_#.png"});
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  EXPECT_NE(result.err.find("w_1.png"), std::string::npos) << result.err;
  // One failed frame must give one line of error, even though other frames may be in progress at
  // the time.
  ASSERT_EQ(result.errorLines().size(), 1u) << result.err;
  for (const auto& name : folder_.entries()) {
    EXPECT_FALSE(name.starts_with(".")) << "temporary left: " << name;
  }
  // The failure of frame 1 must not damage or remove the frame finished before it.
  EXPECT_EQ(LoadPng(folder_ / "w_0.png").width, 40);

  // The log lists a frame once its file is written, never one that failed.
  fs::remove(folder_ / "w_0.png");
  // The folder named w_1.png is still there, so this run fails at the same frame, now with the log
  // switched on.
  const RunResult logged =
      RunMosset({"render", "--width", "40", "--height", "24", "--frames", "0-3", "-o", "w_#.png"},
                folder_.path());
  EXPECT_EQ(logged.exitStatus, 1) << logged.err;
  EXPECT_NE(logged.err.find("frame 0 (1/4) w_0.png"), std::string::npos) << logged.err;
  // The opening bracket matters: it ties the search to the log line of frame 1 itself, not to the
  // counter 1/4 in the line of frame 0.
  EXPECT_EQ(logged.err.find("frame 1 ("), std::string::npos) << logged.err;
}

TEST_F(Sequence, DryRunNeedsNoLayerAndNoFfmpeg) {
  imaging::SavePng(folder_ / "in.png", host::Image(9, 7, imaging::MakePixel(1, 2, 3)));
  // The PATH leads nowhere, so a dry run that looked for ffmpeg and insisted on it would fail
  // here. The same command without --dry-run must exit with 1, as the last test checks.
  const RunResult video =
      render({"--dry-run", "--frames", "0-2", "-o", "clip.mp4"}, {{"PATH", "/nonexistent"}});
  EXPECT_EQ(video.exitStatus, 0) << video.err;
  EXPECT_NE(video.out.find("3 frames"), std::string::npos) << video.out;
  // An input's size comes from its header.
  const RunResult input =
      RunMosset({"render", "--dry-run", "--input", "in.png", "-o", "x.png"}, folder_.path());
  // No width or height is passed, so the 9 x 7 in the output can only come from the input picture.
  EXPECT_EQ(input.exitStatus, 0) << input.err;
  EXPECT_NE(input.out.find("9 x 7 pixels"), std::string::npos) << input.out;
  EXPECT_EQ(folder_.entries(), std::set<std::string>{"in.png"});
}

TEST_F(Sequence, FramesThatDoNotFitInMemoryAreRefusedBeforeRendering) {
  // 3000 x 2000 is 6,000,000 pixels, which at four bytes each is already 24 MB for one image,
  // above the 20M limit.
  const RunResult result = RunMosset(
      {"render", "--width", "3000", "--height", "2000", "--max-memory", "20M", "-o", "big.png"},
      folder_.path());
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  // The message must give the size, the need and the option to change, so that the user can act on
  // it.
  for (const char* part : {"3000 x 2000", "needs about", "--max-memory"}) {
    EXPECT_NE(result.err.find(part), std::string::npos) << result.err;
  }
  EXPECT_EQ(folder_.entries(), std::set<std::string>{});
}

class Video : public Sequence {
 protected:
  // A skip in SetUp keeps the test body from running, which is why the tests can dereference the
  // ffprobe and ffmpeg paths without checking them.
  void SetUp() override {
    ffprobe_ = FindOnPath("ffprobe");
    if (!FindOnPath("ffmpeg") || !ffprobe_) GTEST_SKIP() << "ffmpeg or ffprobe is not installed";
  }
  // "width,height,frames" as ffprobe reads them.
  std::string probe(const std::string& name) {
    // -count_frames makes ffprobe decode the stream and count what it gets, instead of relying on
    // a count stored in the container. The name is relative because ffprobe runs in the scratch
    // folder.
    const RunResult result =
        RunProgram(*ffprobe_,
                   {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                    "stream=width,height,nb_read_frames", "-of", "csv=p=0", name},
                   folder_.path());
    // The line break is dropped, and a trailing comma with it, so that the result compares as
    // plain text such as 40,24,6.
    std::string text = result.out;
    while (!text.empty() && (text.back() == '\n' || text.back() == ',')) text.pop_back();
    return text;
  }
  std::optional<fs::path> ffprobe_;
};

TEST_F(Video, EveryContainerGetsAPlayableFileFfprobeCanRead) {
  struct Case {
    const char* name;
    const char* size;  // as the container stores it
  };
  const Case cases[] = {
      {"clip.mp4", "40,24"}, {"clip.mov", "40,24"}, {"clip.webm", "40,24"}, {"clip.gif", "40,24"}};
  for (const Case& c : cases) {
    const RunResult result = render({"--frames", "0-5", "--evolution-speed", "60", "-o", c.name});
    ASSERT_EQ(result.exitStatus, 0) << c.name << ": " << result.err;
    // Frames 0-5 are six pictures, hence the 6 after the size.
    EXPECT_EQ(probe(c.name), std::string(c.size) + ",6") << c.name;
  }
  EXPECT_EQ(folder_.entries(),
            (std::set<std::string>{"clip.mp4", "clip.mov", "clip.webm", "clip.gif"}));
}

TEST_F(Video, ANameAsLongAsTheFileSystemTakesIsWritten) {
  // 255 bytes with the extension: the partial file's name must be shorter.
  const std::string name = std::string(251, 'v') + ".mp4";
  const RunResult result = render({"--frames", "0-2", "-o", name});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(probe(name), "40,24,3");
  EXPECT_EQ(folder_.entries(), std::set<std::string>{name});
}

TEST_F(Video, OddSizesArePaddedAndExtraArgumentsReachFfmpeg) {
  // render() would fix the size at 40 x 24 and silence the log, and this test needs odd sides and
  // the note about padding.
  const RunResult odd = RunMosset({"render", "--width", "41", "--height", "23", "--frames", "0-2",
                                   "-o", "odd.mp4", "--ffmpeg-args", "-crf 40 -g 1"},
                                  folder_.path());
  ASSERT_EQ(odd.exitStatus, 0) << odd.err;
  // Each odd side grows by one to the next even number, 41 to 42 and 23 to 24.
  EXPECT_EQ(probe("odd.mp4"), "42,24,3");
  // Said once, not per frame.
  const auto note = odd.err.find("padded");
  ASSERT_NE(note, std::string::npos) << odd.err;
  EXPECT_EQ(odd.err.find("padded", note + 1), std::string::npos) << odd.err;

  // A bad option makes ffmpeg fail: exit status 1 and no video, no temporary.
  const RunResult bad =
      render({"--frames", "0-2", "-o", "bad.mp4", "--ffmpeg-args", "-no-such-ffmpeg-option 1"});
  EXPECT_EQ(bad.exitStatus, 1) << bad.err;
  EXPECT_NE(bad.err.find("ffmpeg"), std::string::npos) << bad.err;
  // The earlier odd.mp4 is all that may remain; the failed run must add nothing.
  EXPECT_EQ(folder_.entries(), std::set<std::string>{"odd.mp4"});
}

TEST_F(Video, AJpegInputIsALayerToo) {
  // ffmpeg makes the JPEG, since our imaging library only writes PNG.
  imaging::SavePng(folder_ / "in.png", imaging::MakeDefaultPicture(36, 20));
  const RunResult converted =
      RunProgram(*FindOnPath("ffmpeg"), {"-v", "error", "-i", "in.png", "in.jpg"}, folder_.path());
  ASSERT_EQ(converted.exitStatus, 0) << converted.err;
  // No size is given, so the output must take the 36 x 20 of the JPEG, which shows that the file
  // was decoded.
  const RunResult result =
      RunMosset({"render", "-q", "--input", "in.jpg", "--pattern", "crystallize", "-o", "out.png"},
                folder_.path());
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const host::Image output = LoadPng(folder_ / "out.png");
  EXPECT_EQ(output.width, 36);
  EXPECT_EQ(output.height, 20);
}

TEST_F(Video, InterruptLeavesNoVideoAndNoTemporary) {
  const RunningMosset running =
      StartMosset({"render", "--quiet", "--width", "320", "--height", "240", "--frames", "0-5000",
                   "--evolution-speed", "10", "-o", "long.mp4"},
                  folder_.path());
  // Wait until ffmpeg has started writing its temporary file.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (folder_.entries().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(running.pid, SIGINT);
  const RunResult result = WaitForMosset(running);
  EXPECT_EQ(result.exitStatus, 130) << result.err;
  // Numbered frames finished before an interrupt are kept, but a video cut short is dropped
  // entirely, so the folder ends up empty.
  EXPECT_EQ(folder_.entries(), std::set<std::string>{});
}

// Stand-ins for ffmpeg, as shell scripts on a PATH of their own.
class FakeFfmpeg : public Sequence {
 protected:
  // `body` runs with the destination file as $out; the script's process id
  // is left in ffmpeg.pid beside it.
  EnvChanges install(const std::string& body) {
    const fs::path script = bin_ / "ffmpeg";
    // The empty loop leaves the last argument in $out, which is where ffmpeg takes its
    // destination. The process id is written before the body runs, so it is already there once the
    // body creates its output.
    WriteFile(script, "#!/bin/sh\nfor out; do :; done\necho $$ > '" +
                          (bin_ / "ffmpeg.pid").string() + "'\n" + body + "\n");
    fs::permissions(script, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The script's folder comes first and so hides a real ffmpeg. The rest of the PATH stays
    // because the bodies call cat and sleep.
    return {{"PATH", bin_.path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
  }
  pid_t ffmpegPid() { return static_cast<pid_t>(std::stol(ReadFile(bin_ / "ffmpeg.pid"))); }
  // The script and its process id file live apart from folder_, so that the tests can still expect
  // folder_ to be empty.
  ScratchFolder bin_;
};

TEST_F(FakeFfmpeg, AStopSignalEndsARunWhoseFfmpegTakesNoFrames) {
  // Each expected status is 128 plus the signal number: 2 for SIGINT, 15 for SIGTERM and 1 for
  // SIGHUP.
  struct Case {
    int signal;
    int exitStatus;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
  // Opens its output, then never reads: the first frame (300 kB) fills the pipe.
  const EnvChanges env = install(": > \"$out\"\nexec sleep 600");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "signal " << c.signal);
    const RunningMosset running = StartMosset({"render", "--quiet", "--width", "320", "--height",
                                               "240", "--frames", "0-9", "-o", "stuck.mp4"},
                                              folder_.path(), env);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The fake creates its output file first, so an entry in the folder means that it is running
    // and has stored its process id. exec then turns the shell into sleep under that same id.
    while (folder_.entries().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(folder_.entries().empty()) << "the fake ffmpeg never started";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the write block
    ::kill(running.pid, c.signal);
    // A hang guard, not a speed check: a run that ignores the signal is killed.
    int status = 0;
    bool ended = false;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended && std::chrono::steady_clock::now() < giveUp) {
      // With WNOHANG waitpid returns 0 at once while mosset still runs, and its process id once it
      // has ended, so the loop can watch the deadline.
      ended = ::waitpid(running.pid, &status, WNOHANG) == running.pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      ::kill(running.pid, SIGKILL);
      ::waitpid(running.pid, &status, 0);
      // The stuck process is killed and reaped first, so that WaitForMosset below does not block
      // and no child outlives the test.
      ADD_FAILURE() << "mosset did not stop";
    }
    const RunResult result = WaitForMosset(running);  // its output; already reaped
    // mosset has to catch the signal, clean up and exit by itself. Being ended by the signal fails
    // here, even though a shell would report the same number.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << result.err;
    EXPECT_EQ(WEXITSTATUS(status), c.exitStatus) << result.err;
    EXPECT_NE(result.err.find("interrupted"), std::string::npos) << result.err;
    EXPECT_EQ(folder_.entries(), std::set<std::string>{}) << "partial video left";
    // Signal 0 delivers nothing and only asks whether the process exists, so a nonzero result
    // means that the fake ffmpeg is gone.
    EXPECT_NE(::kill(ffmpegPid(), 0), 0) << "ffmpeg still runs";
  }
}

TEST_F(FakeFfmpeg, AnFfmpegThatExitsZeroWithoutWritingIsAFailure) {
  // cat takes in all the frames, so neither a broken pipe nor the exit status hints at trouble.
  // Only the missing output file gives the failure away.
  const EnvChanges env = install("cat > /dev/null\nexit 0");
  const RunResult result = render({"--frames", "0-2", "-o", "clip.mp4"}, env);
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  EXPECT_NE(result.err.find("ffmpeg wrote no output"), std::string::npos) << result.err;
  EXPECT_EQ(folder_.entries(), std::set<std::string>{});
}

// This belongs to Sequence and not to Video because it needs no ffmpeg, so it also runs on
// machines where the video tests are skipped.
TEST_F(Sequence, VideoWithoutFfmpegIsAClearError) {
  const RunResult result =
      render({"--frames", "0-2", "-o", "clip.mp4"}, {{"PATH", "/nonexistent"}});
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  EXPECT_NE(result.err.find("ffmpeg"), std::string::npos) << result.err;
  EXPECT_EQ(folder_.entries(), std::set<std::string>{});
}

}  // namespace
}  // namespace mosset::cli::testing
