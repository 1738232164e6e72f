// Listening addresses: splitting "host:port", resolving it, binding and
// listening (with the fallback to IPv4 when a host has no IPv6), and printing
// socket addresses. Thread-safe.
//
//   ListenResult l = Listen("127.0.0.1:0");
//   if (!l.error) { /* accept on l.fd; l.bound is "127.0.0.1:41234" */ }
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/error/unique_fd.h"

namespace platform::http {

// "ip:port", "[ip6]:port"; an IPv4-mapped IPv6 address prints as IPv4.
std::string FormatAddr(const sockaddr_storage& ss);

// Splits "host:port" the usual way: the port after the last colon, an IPv6
// host in brackets. `why` gets the reason on failure.
bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port,
                   std::string* why);

struct ListenResult {
  platform::UniqueFd fd;  // non-blocking listening socket
  std::string bound;      // the address actually bound, as FormatAddr prints it
  platform::Error error;
};

// Resolves `address` ("host:port"; an empty host is every interface) and
// listens on it. Error texts read like "listen tcp 127.0.0.1:80: bind:
// permission denied".
ListenResult Listen(const std::string& address);

}  // namespace platform::http
