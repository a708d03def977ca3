/*
 * Computes an HMAC-SHA-256 of a session under a key file and compares two such results. A try
 * either reads the key or, after one was found unusable, replaces it; a missing key is created
 * within the same try. The Found value steers that loop: Key goes on to the HMAC, the others lead
 * to another try, and a failed Result ends it at once. File names are resolved against the
 * caller's open directory descriptor, which is not closed here.
 */
#include "fingerprint.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "descriptor.h"

namespace kestry::disk {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr mode_t kFileMode = 0600;
// A key that cannot be read is made again; past this many tries something keeps breaking it.
constexpr int kTries = 3;

// Key bytes, wiped when they go.
struct SecretBytes {
  // Sized for the largest digest because the same type also receives the HMAC output; a key fills
  // just the first kKeyBytes.
  std::array<unsigned char, EVP_MAX_MD_SIZE> bytes{};
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&&) = delete;
  SecretBytes& operator=(SecretBytes&&) = delete;
  ~SecretBytes() { explicit_bzero(bytes.data(), bytes.size()); }
};

tl::unexpected<Error> failed(std::string_view what, int error) {
  return tl::unexpected(Error{std::string(what) + " " + std::string(kFingerprintKeyName) + ": " +
                                  std::generic_category().message(error),
                              ErrorKind::Storage});
}

bool fillRandom(unsigned char* data, std::size_t size) {
  while (size > 0) {
    // getrandom may be interrupted or return fewer bytes than asked, so the loop advances by what
    // came. On failure errno is left for the caller's message.
    const ssize_t got = ::getrandom(data, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

std::string hexOf(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xF];
  }
  return text;
}

enum class Found { Key, None, Unusable };

// The key in its file, checked on the open descriptor as the command checks a session file.
Result<Found> readKey(int folder, SecretBytes& key) {
  const std::string name(kFingerprintKeyName);
  // O_NONBLOCK keeps the open from hanging on a FIFO under this name, and O_NOFOLLOW turns a
  // symbolic link into ELOOP, which counts as unusable below.
  const Descriptor file(
      ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) return Found::None;
    if (errno == ELOOP || errno == EACCES) return Found::Unusable;
    return failed("cannot read", errno);
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    return failed("cannot read", errno);
  }
  // Any group or other permission bit disqualifies the file: 0600 and 0400 pass, 0640 does not.
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
      (status.st_mode & (S_IRWXG | S_IRWXO)) != 0 ||
      status.st_size != static_cast<off_t>(kKeyBytes)) {
    return Found::Unusable;
  }
  std::size_t have = 0;
  while (have < kKeyBytes) {
    const ssize_t got = ::read(file.get(), key.bytes.data() + have, kKeyBytes - have);
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file was shortened after the fstat. The buffer may then be partly filled,
    // which is harmless because makeKey overwrites all kKeyBytes.
    if (got <= 0) return Found::Unusable;
    have += static_cast<std::size_t>(got);
  }
  return Found::Key;
}

// A new key in a file of its own, then put in place: linked, so that a key another process put
// there first stays and wins (Found::None then), or renamed over one that is unusable.
Result<Found> makeKey(int folder, bool replace, SecretBytes& key) {
  std::array<unsigned char, 8> suffix{};
  if (!fillRandom(key.bytes.data(), kKeyBytes) || !fillRandom(suffix.data(), suffix.size())) {
    return failed("cannot make", errno);
  }
  const std::string name(kFingerprintKeyName);
  const std::string temporary = name + "." + hexOf(suffix.data(), suffix.size()) + ".tmp";
  // Takes the error by value, since the unlinkat inside may change errno before the message is
  // built.
  const auto giveUp = [&](int error) {
    ::unlinkat(folder, temporary.c_str(), 0);
    return failed("cannot make", error);
  };
  Descriptor file(::openat(folder, temporary.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (!file || ::fchmod(file.get(), kFileMode) != 0) {
    return failed("cannot make", errno);
  }
  std::size_t put = 0;
  while (put < kKeyBytes) {
    const ssize_t wrote = ::write(file.get(), key.bytes.data() + put, kKeyBytes - put);
    if (wrote < 0 && errno == EINTR) continue;
    // A write that returns zero sets no errno, so ENOSPC stands in for it.
    if (wrote <= 0) return giveUp(wrote < 0 ? errno : ENOSPC);
    put += static_cast<std::size_t>(wrote);
  }
  // The bytes are synced before the file gets its final name, so a crash should not leave that
  // name on an incomplete key.
  if (::fsync(file.get()) != 0 || !file.close()) {
    return giveUp(errno);
  }
  Found made = Found::Key;
  if (replace) {
    if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) return giveUp(errno);
  } else {
    // linkat fails with EEXIST instead of replacing, unlike renameat above, which also uses up the
    // temporary name.
    if (::linkat(folder, temporary.c_str(), folder, name.c_str(), 0) != 0) {
      if (errno != EEXIST) return giveUp(errno);
      made = Found::None;  // another process's key got there first
    }
    ::unlinkat(folder, temporary.c_str(), 0);
  }
  ::fsync(folder);
  return made;
}

}  // namespace

Result<std::string> sessionFingerprint(int folder, std::string_view session) {
  SecretBytes key;
  bool unusable = false;
  for (int tries = 0; tries < kTries; ++tries) {
    // With a 10-byte key file, the first try yields Unusable and the second renames a new key over
    // it. If the link is lost to another process, `unusable` stays false and the next try reads
    // the winner's key.
    Result<Found> found = unusable ? makeKey(folder, true, key) : readKey(folder, key);
    if (found && *found == Found::None) {
      found = makeKey(folder, false, key);
    }
    if (!found) {
      return tl::unexpected(std::move(found.error()));
    }
    unusable = *found == Found::Unusable;
    if (*found != Found::Key) {
      continue;
    }
    SecretBytes mac;
    unsigned int length = 0;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the bytes of the text
    const auto* text = reinterpret_cast<const unsigned char*>(session.data());
    if (::HMAC(EVP_sha256(), key.bytes.data(), static_cast<int>(kKeyBytes), text, session.size(),
               mac.bytes.data(), &length) == nullptr) {
      return tl::unexpected(Error{"cannot compute a fingerprint", ErrorKind::Internal});
    }
    return hexOf(mac.bytes.data(), length);
  }
  return tl::unexpected(
      Error{"cannot read " + std::string(kFingerprintKeyName) + ": it is replaced again and again",
            ErrorKind::Storage});
}

bool sameFingerprint(std::string_view one, std::string_view other) {
  // The sizes must match first, because CRYPTO_memcmp reads one.size() bytes from both.
  return one.size() == other.size() && CRYPTO_memcmp(one.data(), other.data(), one.size()) == 0;
}

}  // namespace kestry::disk
