// Atomic replacement: the target holds the old or the whole new content, and
// no temporary file outlives a failure.
#include "mosset/imaging/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "mosset/imaging/error.h"
#include "test_support.h"

namespace mosset::imaging {
namespace {

using testing::ReadFileBytes;
using testing::TempDir;

std::string ReadText(const std::filesystem::path& path) {
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

TEST(WriteFileAtomically, ReplacesTheTargetAndLeavesNothingElse) {
  TempDir dir;
  const std::filesystem::path target = dir.path() / "preset.json";
  WriteFileAtomically(target, std::string_view("{\"old\": true}"));
  // Far longer than the first content, so leftovers of the old text or a write cut short would
  // show in the comparison.
  const std::string content(100000, 'x');
  WriteFileAtomically(target, content);
  EXPECT_EQ(ReadText(target), content);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"preset.json"});
}

TEST(AtomicFileWriter, WritesInPiecesAndShowsNothingBeforeCommit) {
  TempDir dir;
  const std::filesystem::path target = dir.path() / "out.txt";
  WriteFileAtomically(target, std::string_view("old"));
  {
    AtomicFileWriter writer(target);
    // The temporary has to share the target's folder: a rename replaces a file atomically only
    // within one file system.
    EXPECT_EQ(writer.temporaryPath().parent_path(), dir.path());
    writer.write(std::string_view("new "));
    writer.write(std::string_view("content"));
    // Both pieces are written by now, yet a reader of the target must still get the old content
    // until commit.
    EXPECT_EQ(ReadText(target), "old");
    writer.commit();
    // Commit ends the writer's use; a later write must throw instead of touching the file already
    // in place.
    EXPECT_THROW(writer.write(std::string_view("late")), ImageError);
  }
  EXPECT_EQ(ReadText(target), "new content");
  {
    // Leaving the scope without a commit must discard the temporary, which the folder listing at
    // the end confirms.
    AtomicFileWriter abandoned(target);
    abandoned.write(std::string_view("never committed"));
  }
  EXPECT_EQ(ReadText(target), "new content");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.txt"});
}

TEST(AtomicFileWriter, ConcurrentWritersUseDistinctTemporaries) {
  TempDir dir;
  // Both writers are alive at once for the same target, so a temporary name derived from the
  // target alone would collide.
  AtomicFileWriter first(dir.path() / "same");
  AtomicFileWriter second(dir.path() / "same");
  EXPECT_NE(first.temporaryPath(), second.temporaryPath());
}

TEST(AtomicFileWriter, EveryNameThatFitsTheFileSystemIsWritten) {
  TempDir dir;
  // 255 bytes, the longest name; the same in two-byte characters, whose
  // temporary must not be cut inside one.
  std::string accented;
  while (accented.size() < 250) accented += "\xC3\xA9";
  // The accented name is 125 two-byte characters plus ".png", 254 bytes in all. The one-byte name
  // covers the other end, where there is nothing to shorten.
  for (const std::string& name : {std::string(255, 'n'), accented + ".png", std::string(1, 'x')}) {
    AtomicFileWriter writer(dir.path() / name);
    const std::string temporary = writer.temporaryPath().filename().string();
    // A temporary that kept the whole 255-byte name and added anything to it would exceed the
    // limit, so long names have to be shortened.
    EXPECT_LT(temporary.size(), 100u) << temporary;
    // Ten bytes are five whole accented characters, so this prefix never ends inside one; for "x"
    // substr simply returns the single byte.
    EXPECT_TRUE(temporary.starts_with("." + name.substr(0, 10))) << temporary;
    writer.write(std::string_view("fits"));
    writer.commit();
    EXPECT_EQ(ReadText(dir.path() / name), "fits");
  }
  // Two long names alike in their first bytes get temporaries of their own.
  AtomicFileWriter first(dir.path() / (std::string(200, 'n') + "a"));
  AtomicFileWriter second(dir.path() / (std::string(200, 'n') + "b"));
  // The names agree in their first 200 bytes, so a start copied from them cannot tell the
  // temporaries apart; the difference must appear within the first 60 bytes.
  EXPECT_NE(first.temporaryPath().filename().string().substr(0, 60),
            second.temporaryPath().filename().string().substr(0, 60));
}

// Runs `write` in a child process with file sizes limited to `limitBytes`
// (the disk is "full" past it) and returns the child's exit status: 0 when
// the write failed with an I/O error.
int WriteUnderSizeLimit(rlim_t limitBytes, void (*write)(const std::filesystem::path&),
                        const std::filesystem::path& target) {
  // The limit is set in a child because it applies to the whole process and would otherwise hit
  // the test program's own files too.
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // a failing write() instead of a signal
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Only the soft limit is lowered; the hard limit read above is passed back unchanged.
    limit.rlim_cur = limitBytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The child leaves through _exit, so it never returns into the test runner or runs the
    // parent's exit handlers. Status 0 means the expected I/O error, 2 an ImageError of another
    // kind, and 1 that the write succeeded.
    try {
      write(target);
    } catch (const ImageError& error) {
      ::_exit(error.kind() == ErrorKind::kIo ? 0 : 2);
    }
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child killed by a signal gives 100 plus its number, for example 109 for signal 9, which
  // keeps it apart from the statuses 0 to 2.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(AtomicFileWriter, FailuresLeaveNoTemporaryAndNoPartialTarget) {
  TempDir dir;
  const std::filesystem::path existing = dir.path() / "frame.bin";
  WriteFileAtomically(existing, std::string_view("previous frame"));
  const std::filesystem::path folderTarget = dir.path() / "taken";
  std::filesystem::create_directory(folderTarget);
  // The file inside makes the folder non-empty, so the failure comes at the rename, after the
  // temporary has been created.
  testing::WriteFileBytes(folderTarget / "inside", {1});

  struct Case {
    const char* name;
    std::filesystem::path target;
    // A plain function pointer, which works because the lambdas capture nothing and receive the
    // target as an argument.
    void (*write)(const std::filesystem::path&);
    const char* expected;
  } cases[] = {
      {"into a missing folder", dir.path() / "missing" / "frame.bin",
       [](const std::filesystem::path& t) { WriteFileAtomically(t, std::string_view("data")); },
       "creating a temporary file"},
      {"over a non-empty folder", folderTarget,
       [](const std::filesystem::path& t) { WriteFileAtomically(t, std::string_view("data")); },
       "renaming into place failed"},
      {"to a path naming no file", dir.path() / "..",
       [](const std::filesystem::path& t) { WriteFileAtomically(t, std::string_view("data")); },
       "names no file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.write(c.target);
      ADD_FAILURE() << "written";
    } catch (const ImageError& error) {
      EXPECT_EQ(error.kind(), ErrorKind::kIo);
      const std::string message = error.what();
      // The message must name the target the caller asked for, whichever step failed.
      EXPECT_NE(message.find(c.target.string()), std::string::npos) << message;
      EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    }
  }

  // The disk fills up halfway through a large write.
  EXPECT_EQ(
      WriteUnderSizeLimit(
          4096,
          [](const std::filesystem::path& t) { WriteFileAtomically(t, std::string(1 << 20, 'z')); },
          existing),
      0);
  // The write of 1048576 bytes stops at 4096, so the target must still hold its earlier content.
  EXPECT_EQ(ReadText(existing), "previous frame");
  // Checked after all the failures together: neither a temporary nor the missing folder may have
  // appeared.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"frame.bin", "taken"}));
}

}  // namespace
}  // namespace mosset::imaging
