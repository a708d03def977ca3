// The watcher's state files on disk: the directory, the file, SQLite's files beside it, and the
// lock that keeps a second watcher off the same file. Real files and directories; the second
// watcher is a second kestry_loopback process.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temporary_directory.h"
#include "watch/state.h"
#include "watch/watch_fixture.h"

namespace {

using kestry::app::State;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Not a user any test runs as: the owner of what "another user" planted.
constexpr uid_t kOtherUser = 65534;

void touch(const std::filesystem::path& path) { std::ofstream{path}; }

mode_t modeOf(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

class StateFiles : public ::testing::Test {
 protected:
  // The message State::open fails with, or nothing when it opens.
  static std::optional<std::string> refusal(const std::filesystem::path& file) {
    kestry::Result<State> state = State::open(file);
    if (state) return std::nullopt;
    return state.error().message;
  }

  kestry::testing::TemporaryDirectory scratch{"state"};
  std::filesystem::path dir = scratch.path();
};

// Whatever the umask, every directory made is 0700 and the file 0600.
TEST_F(StateFiles, MadeWithOwnerOnlyModes) {
  const mode_t previous = ::umask(0);
  const std::optional<std::string> refused = refusal(dir / "a" / "b" / "watch.db");
  ::umask(previous);
  ASSERT_EQ(refused, std::nullopt);
  EXPECT_EQ(modeOf(dir / "a"), 0700U);
  EXPECT_EQ(modeOf(dir / "a" / "b"), 0700U);
  EXPECT_EQ(modeOf(dir / "a" / "b" / "watch.db"), 0600U);
}

// A directory others could write to lets them plant or swap the files SQLite opens by name.
TEST_F(StateFiles, DirectoryGroupOrOthersCanWriteIsRefused) {
  struct Case {
    mode_t mode;
    bool refused;
  };
  for (const Case c : {Case{0770, true}, Case{0703, true}, Case{0777, true}, Case{01777, true},
                       Case{0755, false}, Case{0700, false}}) {
    const std::filesystem::path shared = dir / std::to_string(c.mode);
    std::filesystem::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), c.mode), 0);
    const std::optional<std::string> refused = refusal(shared / "watch.db");
    if (c.refused) {
      EXPECT_EQ(refused,
                "state directory " + shared.string() + " can be written by group or others")
          << std::oct << c.mode;
      EXPECT_FALSE(std::filesystem::exists(shared / "watch.db"));
    } else {
      EXPECT_EQ(refused, std::nullopt) << std::oct << c.mode;
    }
  }
}

// A link, a directory or a FIFO where the state file or its journal should be is refused rather
// than followed or read.
TEST_F(StateFiles, OnlyRegularFilesAreUsed) {
  const std::filesystem::path target = dir / "elsewhere.db";
  touch(target);
  struct Case {
    std::string name;  // what is planted, beside "watch.db"
    std::string message;
  };
  for (const Case& c : {Case{"watch.db", "cannot open state file"},
                        Case{"watch.db-wal", "watch.db-wal is not a regular file"},
                        Case{"watch.db-shm", "watch.db-shm is not a regular file"}}) {
    const std::filesystem::path here = dir / c.name;
    std::filesystem::create_directory(here.parent_path());
    std::filesystem::create_symlink(target, here);
    EXPECT_THAT(refusal(dir / "watch.db").value_or(""), HasSubstr(c.message)) << c.name;
    std::filesystem::remove(here);
  }
  std::filesystem::create_directory(dir / "watch.db-wal");
  EXPECT_THAT(refusal(dir / "watch.db").value_or(""),
              HasSubstr("watch.db-wal is not a regular file"));
  std::filesystem::remove(dir / "watch.db-wal");
  ASSERT_EQ(::mkfifo((dir / "watch.db-shm").c_str(), 0600), 0);
  EXPECT_THAT(refusal(dir / "watch.db").value_or(""),
              HasSubstr("watch.db-shm is not a regular file"));
}

// Files and directories of another user: only root can make them, so only root runs these.
TEST_F(StateFiles, AnotherUsersFilesAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  struct Case {
    std::string planted;  // relative to the state's directory; "." is the directory itself
    std::string message;
  };
  for (const Case& c : {Case{".", "is not owned by this user"},
                        Case{"watch.db", "watch.db belongs to another user"},
                        Case{"watch.db-wal", "watch.db-wal belongs to another user"},
                        Case{"watch.db-shm", "watch.db-shm belongs to another user"}}) {
    const std::filesystem::path home = dir / "planted";
    std::filesystem::remove_all(home);
    std::filesystem::create_directory(home);
    ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
    const std::filesystem::path planted = home / c.planted;
    if (c.planted != ".") touch(planted);
    ASSERT_EQ(::chown(planted.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::chmod(planted.c_str(), c.planted == "." ? 0700 : 0600), 0);
    EXPECT_THAT(refusal(home / "watch.db").value_or(""), HasSubstr(c.message)) << c.planted;
  }
}

// The lock is the state's own: while one is open the file cannot be opened again, in this
// process or any other, and once it is closed it can.
TEST_F(StateFiles, OneOpenStateAtATime) {
  const std::filesystem::path file = dir / "watch.db";
  {
    kestry::Result<State> first = State::open(file);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(refusal(file), "another watcher is using " + file.string());
  }
  EXPECT_EQ(refusal(file), std::nullopt);
}

// A second watcher on the same state file, a real second process, exits 1 at once, before it
// asks the service for anything, and the first goes on; once the first has stopped, the file
// can be used again.
using StateFileLock = kestry::testing::watch::WatchTest;

TEST_F(StateFileLock, SecondWatcherExitsAtOnce) {
  serve({kestry::testing::watch::kAda});
  const std::unique_ptr<kestry::testing::watch::Watcher> first = start();
  ASSERT_TRUE(first->waitForLog("first poll, nothing announced"));

  const kestry::testing::watch::Exit refused = start({"--once"})->wait();
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "kestry: another watcher is using " + state.string() + "\n");
  EXPECT_EQ(service.requests().size(), 1U);

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait().status, 0);
  const kestry::testing::watch::Exit after = once();
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_THAT(hook.posts(), IsEmpty());
}

}  // namespace
