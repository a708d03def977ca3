#pragma once

// Private, header only: the user agent, "kestry/<version>", with "(+<contact>)" when a contact
// is given. Shared by the library's requests and the kestry command's webhook POSTs, so that
// the service and a chat service see one form; see descriptor.h for why it is inline.

#include <string>
#include <string_view>

namespace kestry {

inline std::string userAgent(std::string_view version, std::string_view contact) {
  std::string agent = "kestry/";
  agent += version;
  if (!contact.empty()) {
    agent.append(" (+").append(contact).append(")");
  }
  return agent;
}

}  // namespace kestry
