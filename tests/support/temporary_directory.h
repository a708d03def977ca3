#pragma once

// A fresh directory of the user's own (mode 0700) under the system's temporary one, removed with
// everything in it when the object goes.

#include <cerrno>
#include <cstdlib>  // mkdtemp, on POSIX
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestry::testing {

class TemporaryDirectory {
 public:
  // `purpose` goes into the name ("kestry-<purpose>-XXXXXX"), for whoever finds one left over.
  explicit TemporaryDirectory(std::string_view purpose) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("kestry-" + std::string(purpose) + "-XXXXXX"))
            .string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make a temporary directory: " +
                               std::string(std::strerror(errno)));
    }
    directory = pattern;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  TemporaryDirectory(TemporaryDirectory&&) = delete;
  TemporaryDirectory& operator=(TemporaryDirectory&&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return directory; }

 private:
  std::filesystem::path directory;
};

}  // namespace kestry::testing
