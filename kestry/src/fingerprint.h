#pragma once

// Private: a keyed fingerprint of a session, so that the disk cache can tell sessions apart
// without keeping any of them. The key is random, made once per cache directory, and kept there.

#include <string>
#include <string_view>

#include <kestry/error.h>

namespace kestry::disk {

// The key's file, in the cache directory beside the entries (whose names all end in a year and a
// suffix of their own).
inline constexpr std::string_view kFingerprintKeyName = "fingerprint.key";

// HMAC-SHA-256 of `session` under the key of the directory open at `folder`, as 64 lower-case hex
// digits. The key is read from its file, or made when there is none: 32 random bytes, written to
// a new file of mode 0600 and linked into place, so that of two processes making it at once both
// use the one that got there first. A key file that is not a plain file of this user's that only
// its owner may use, or not 32 bytes long, is replaced. Fails (Storage, with a message to follow
// the directory's name) only when no key can be read or made.
Result<std::string> sessionFingerprint(int folder, std::string_view session);

// Whether two fingerprints are the same, in a time that does not depend on where they differ.
bool sameFingerprint(std::string_view one, std::string_view other);

}  // namespace kestry::disk
