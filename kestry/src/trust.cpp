/*
 * Chooses the roots a curl handle verifies against, in two steps. trustFirst prefers a hashed
 * directory alone and stores the bundle it set aside in the Roots object; trustWholeBundle, called
 * on that same object, then adds the bundle. A test trust, one for the whole process, replaces the
 * libcurl defaults.
 */
#include "trust.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <utility>

namespace kestry::http {
namespace {

std::optional<TestTrust>& testTrust() {
  static std::optional<TestTrust> trust;
  return trust;
}

// CAINFO is cleared because libcurl would otherwise load the bundle along with the directory.
CURLcode trustHashedDirectory(CURL* handle, const char* directory) {
  CURLcode code = curl_easy_setopt(handle, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  return code != CURLE_OK ? code : curl_easy_setopt(handle, CURLOPT_CAPATH, directory);
}

// CURL_BLOB_COPY lets `pem` go once this returns, as the local one in trustWholeBundle does.
CURLcode trustPem(CURL* handle, const std::string& pem) {
  curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
  return curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
}

}  // namespace

void setTestTrust(std::optional<TestTrust> trust) { testTrust() = std::move(trust); }

CURLcode Roots::trustFirst(CURL* handle) {
  const std::optional<TestTrust>& test = testTrust();
  if (!test) {
    char* directory = nullptr;
    char* bundle = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CAPATH, &directory) == CURLE_OK &&
        directory != nullptr && isHashedCertificateDirectory(directory)) {
      curl_easy_getinfo(handle, CURLINFO_CAINFO, &bundle);
      bundleFile = bundle != nullptr ? bundle : "";
      return trustHashedDirectory(handle, directory);
    }
    // No bundle is stored on this path, so it leaves trustWholeBundle nothing to add.
    return CURLE_OK;  // libcurl's defaults
  }
  if (!test->caDirectory.empty()) {
    if (!test->caPem.empty()) {
      bundlePem = test->caPem;
    }
    return trustHashedDirectory(handle, test->caDirectory.c_str());
  }
  CURLcode code = trustPem(handle, test->caPem);
  // Without this, a default directory would still count beside the test's PEM.
  return code != CURLE_OK ? code : curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
}

// Verification failed during the handshake, so nothing of the request has been sent yet.
bool Roots::trustWholeBundle(CURL* handle) {
  // Taking both out makes a second call return false, so a caller cannot retry endlessly.
  const std::optional<std::string> file = std::exchange(bundleFile, std::nullopt);
  const std::optional<std::string> pem = std::exchange(bundlePem, std::nullopt);
  if (pem) {
    return trustPem(handle, *pem) == CURLE_OK;
  }
  // An empty name: libcurl knows no bundle, and the directory was all there is.
  return file && !file->empty() &&
         curl_easy_setopt(handle, CURLOPT_CAINFO, file->c_str()) == CURLE_OK;
}

// One matching name is enough; a directory that cannot be read gives false.
bool isHashedCertificateDirectory(const std::string& directory) {
  std::error_code error;
  for (std::filesystem::directory_iterator entry(directory, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    const auto isHex = [](unsigned char c) { return std::isxdigit(c) != 0; };
    const auto isDigit = [](unsigned char c) { return std::isdigit(c) != 0; };
    // Size 10 or more makes name[8] readable and leaves a digit after the dot: 0a1b2c3d.0 matches,
    // 0a1b2c3d. does not.
    if (name.size() > 9 && name[8] == '.' && std::all_of(name.begin(), name.begin() + 8, isHex) &&
        std::all_of(name.begin() + 9, name.end(), isDigit)) {
      return true;
    }
  }
  return false;
}

}  // namespace kestry::http
