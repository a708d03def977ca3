#pragma once

// A secret kept in a file of its own (the session, the webhook URL), read once and checked on
// the open descriptor, and the buffer that holds such a secret while it is read.

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include <kestry/error.h>

namespace kestry::app {

// Far more than any session or webhook URL; a file larger than this holds neither.
constexpr std::size_t kMaxSecretBytes = 4096;

// A byte buffer that is wiped when it goes, whatever path leaves the function.
struct SecretBuffer {
  std::array<char, kMaxSecretBytes + 1> bytes{};
  SecretBuffer() = default;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  SecretBuffer(SecretBuffer&&) = delete;
  SecretBuffer& operator=(SecretBuffer&&) = delete;
  ~SecretBuffer() { explicit_bzero(bytes.data(), bytes.size()); }
};

// The one line of the file at `path`, without a final "\n" or "\r\n". The file must be a regular
// file with no group or other bit, of at most 4 KiB, not empty. `label` names it in messages,
// e.g. "session file"; no message holds the secret.
Result<std::string> readSecretFile(const std::string& path, std::string_view label);

}  // namespace kestry::app
