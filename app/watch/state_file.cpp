#include "watch/state_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "common/file_mode.h"
#include "private_directory.h"

namespace kestry::app {
namespace {

constexpr std::string_view kLabel = "state file";

tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected(Error{std::move(message), ErrorKind::Storage});
}

// What SQLite keeps beside the file in WAL mode, and opens by name as it needs them. A file
// planted there by another user would be taken for the journal.
Result<void> checkJournalFiles(const Descriptor& directory, const std::filesystem::path& file) {
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string name = file.filename().string() + suffix;
    const std::string shown = file.string() + suffix;
    struct stat status {};
    if (::fstatat(directory.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {
        continue;
      }
      return fail("cannot read " + std::string(kLabel) + " " + shown + ": " + std::strerror(errno));
    }
    if (!S_ISREG(status.st_mode)) {
      return fail(std::string(kLabel) + " " + shown + " is not a regular file");
    }
    if (status.st_uid != ::geteuid()) {
      return fail(std::string(kLabel) + " " + shown + " belongs to another user");
    }
  }
  return {};
}

}  // namespace

Result<Descriptor> lockStateFile(const std::filesystem::path& file) {
  const std::string shown = file.string();
  const std::filesystem::path directory = file.has_parent_path() ? file.parent_path() : ".";
  Result<Descriptor> folder = openPrivateDirectory(directory);
  if (!folder) {
    return fail("state directory " + directory.string() + " " + folder.error().message);
  }
  // Created with its final mode, never widened and then narrowed; opened beside the checked
  // directory, so that the file is the one in it.
  Descriptor opened(::openat(folder->get(), file.filename().c_str(),
                             O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (!opened) {
    return fail("cannot open state file " + shown + ": " + std::strerror(errno));
  }
  struct stat status {};
  if (::fstat(opened.get(), &status) != 0) {
    return fail("cannot read state file " + shown + ": " + std::strerror(errno));
  }
  if (!S_ISREG(status.st_mode)) {
    return fail("state file " + shown + " is not a regular file");
  }
  if (status.st_uid != ::geteuid()) {
    return fail("state file " + shown + " belongs to another user");
  }
  if (Result<void> owned = refuseGroupOrOtherBits(status, kLabel, shown); !owned) {
    return tl::unexpected(std::move(owned.error()));
  }
  // An flock, not SQLite's own locks: those are taken per transaction, this one for the
  // watcher's life. The two kinds do not interact.
  if (::flock(opened.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return fail("another watcher is using " + shown);
    }
    return fail("cannot lock state file " + shown + ": " + std::strerror(errno));
  }
  if (Result<void> journal = checkJournalFiles(*folder, file); !journal) {
    return tl::unexpected(std::move(journal.error()));
  }
  return opened;
}

Result<void> checkSameFile(const Descriptor& locked, const std::filesystem::path& file) {
  struct stat held {};
  struct stat named {};
  if (::fstat(locked.get(), &held) != 0 ||
      ::fstatat(AT_FDCWD, file.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    return fail("state file " + file.string() + " was replaced while it was being opened");
  }
  return {};
}

}  // namespace kestry::app
