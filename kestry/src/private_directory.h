#pragma once

// Private, header only: a directory that holds one user's files (the disk cache, the watcher's
// state), made with mode 0700 whatever the umask and checked on its open descriptor. Shared by
// the library and the kestry command; see descriptor.h for why it is inline.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include <kestry/error.h>

#include "descriptor.h"

namespace kestry {

// Makes `directory` and any missing parents with mode 0700. A failure's message says what went
// wrong, to follow the directory's name: "cannot be made: Permission denied".
inline Result<void> makePrivateDirectories(const std::filesystem::path& directory) {
  std::filesystem::path at;
  for (const std::filesystem::path& part : directory) {
    at /= part;
    if (part.empty() || part == at.root_path()) {
      continue;
    }
    if (::mkdir(at.c_str(), 0700) != 0) {
      if (errno == EEXIST) {
        continue;
      }
      return tl::unexpected(
          Error{"cannot be made: " + std::generic_category().message(errno), ErrorKind::Storage});
    }
    // The umask can only have taken bits away; put back the owner's, never more.
    const Descriptor made(::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made || ::fchmod(made.get(), 0700) != 0) {
      return tl::unexpected(
          Error{"cannot be made: " + std::generic_category().message(errno), ErrorKind::Storage});
    }
  }
  return {};
}

// `directory`, made if missing, open, and checked on the descriptor that is then used for every
// file in it, so that it cannot be swapped for another in between: it must belong to this user,
// and neither group nor others may write to it. Messages as for makePrivateDirectories.
inline Result<Descriptor> openPrivateDirectory(const std::filesystem::path& directory) {
  if (Result<void> made = makePrivateDirectories(directory); !made) {
    return tl::unexpected(std::move(made.error()));
  }
  Descriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    return tl::unexpected(Error{errno == ENOTDIR
                                    ? std::string("is not a directory")
                                    : "cannot be opened: " + std::generic_category().message(errno),
                                ErrorKind::Storage});
  }
  struct stat status {};
  if (::fstat(folder.get(), &status) != 0) {
    return tl::unexpected(
        Error{"cannot be read: " + std::generic_category().message(errno), ErrorKind::Storage});
  }
  if (status.st_uid != ::geteuid()) {
    return tl::unexpected(Error{"is not owned by this user", ErrorKind::Storage});
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return tl::unexpected(Error{"can be written by group or others", ErrorKind::Storage});
  }
  return folder;
}

}  // namespace kestry
