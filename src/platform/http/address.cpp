/*
 * Turns the text of a listen address into a listening TCP socket, and socket addresses back into
 * text. Listen drives the rest: it splits the text, reduces the port to a number, fills one
 * sockaddr_storage from the host and gives that to OpenListener. Bad input and failed lookups
 * return as text through ListenFailure, while a failed socket call also carries its step and
 * errno. No state is shared between calls.
 */
#include "platform/http/address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/error/sys_error.h"

namespace platform::http {

// "ip:port", "[ip6]:port"; an IPv4-mapped IPv6 address prints as IPv4.
std::string FormatAddr(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN + 1] = {};
  if (ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &sin.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(sin.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
    const std::string port = std::to_string(ntohs(sin6.sin6_port));
    if (IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) {
      inet_ntop(AF_INET, &sin6.sin6_addr.s6_addr[12], ip, sizeof ip);
      return std::string(ip) + ":" + port;
    }
    inet_ntop(AF_INET6, &sin6.sin6_addr, ip, sizeof ip);
    std::string host = ip;
    // A scoped address needs its interface to be usable: fe80::1 on index 2 prints as
    // [fe80::1%eth0]:80, or with %2 when the index has no name.
    if (sin6.sin6_scope_id != 0) {
      char name[IF_NAMESIZE + 1] = {};
      if (if_indextoname(sin6.sin6_scope_id, name) != nullptr) {
        host += std::string("%") + name;
      } else {
        host += "%" + std::to_string(sin6.sin6_scope_id);
      }
    }
    return "[" + host + "]:" + port;
  }
  return "";
}

// Splits "host:port" the usual way: the port after the last colon, an IPv6
// host in brackets. `why` gets the reason on failure.
bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port,
                   std::string* why) {
  // The outputs count only when true is returned: a stray bracket is found after *host has been
  // written.
  const std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) {
    *why = "missing port in address";
    return false;
  }
  // Where the searches for stray brackets start, past the legitimate pair: "[::1]:80" gives j = 1
  // and k = 5, a host without brackets leaves both 0.
  std::size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) {
      *why = "missing ']' in address";
      return false;
    }
    if (end + 1 == hostport.size()) {
      *why = "missing port in address";
      return false;
    }
    // The last colon must directly follow the bracket. "[::1]:80:90" has too many colons,
    // "[::1]80" lacks a port. Reading end + 1 is in range because a bracket at the very end has
    // returned above.
    if (end + 1 != i) {
      *why = hostport[end + 1] == ':' ? "too many colons in address" : "missing port in address";
      return false;
    }
    *host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    *host = std::string(hostport.substr(0, i));
    // An IPv6 host without brackets ends here: "::1:80" would leave "::1" as host, and where the
    // port begins would be a guess.
    if (host->find(':') != std::string::npos) {
      *why = "too many colons in address";
      return false;
    }
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    *why = "unexpected '[' in address";
    return false;
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    *why = "unexpected ']' in address";
    return false;
  }
  *port = std::string(hostport.substr(i + 1));
  return true;
}

namespace {

ListenResult ListenFailure(platform::Error error) {
  ListenResult r;
  r.error = std::move(error);
  return r;
}

ListenResult ListenFailure(std::string text) { return ListenFailure(platform::Error(text)); }

// A listening socket, or the step that failed and its errno.
struct Opened {
  platform::UniqueFd fd;
  const char* step = nullptr;
  int err = 0;
};

// On failure fd is empty and step and err are set; callers test fd.
Opened OpenListener(const sockaddr_storage& ss, socklen_t len, bool dual_stack) {
  Opened o;
  o.fd.reset(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!o.fd) {
    o.err = errno;
    o.step = "socket";
    return o;
  }
  // Allows binding again after a restart while old connections on the port are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(o.fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Must precede bind. The system's default may be IPv6 only, which would leave IPv4 clients out
  // of the wildcard socket.
  if (dual_stack) {
    const int zero = 0;
    ::setsockopt(o.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(o.fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    o.step = "bind";
  } else if (::listen(o.fd.get(), SOMAXCONN) != 0) {
    o.step = "listen";
  } else {
    return o;
  }
  // Saved before reset, since closing the descriptor may change errno.
  o.err = errno;
  o.fd.reset();
  return o;
}

// True when an IPv6 wildcard failed only because the host has no IPv6.
bool NoIpv6(const Opened& o) {
  // Call only with a failed Opened: step is null after success and cannot be compared as text.
  if (o.step == std::string_view("socket"))
    return o.err == EAFNOSUPPORT || o.err == EPROTONOSUPPORT;
  if (o.step == std::string_view("bind")) return o.err == EADDRNOTAVAIL || o.err == EAFNOSUPPORT;
  return false;
}

sockaddr_storage AnyIpv4(int port) {
  sockaddr_storage ss{};
  auto& sin = reinterpret_cast<sockaddr_in&>(ss);
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  sin.sin_port = htons(static_cast<std::uint16_t>(port));
  return ss;
}

}  // namespace

ListenResult Listen(const std::string& address) {
  std::string host, port, why;
  if (!SplitHostPort(address, &host, &port, &why)) {
    return ListenFailure("listen tcp: address " + address + ": " + why);
  }

  // The port: decimal, or a service name.
  int portnum = 0;
  // An empty port, as in "host:", stays 0, and the kernel then picks a free one.
  if (!port.empty()) {
    const bool digits =
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      long v = 0;
      for (char c : port) {
        v = v * 10 + (c - '0');
        // Leaving at the first value over 65535 keeps v from overflowing however long the digits
        // run: "999999999999" stops at 99999.
        if (v > 0xFFFF) break;
      }
      if (v > 0xFFFF) {
        return ListenFailure("listen tcp: address " + port + ": invalid port");
      }
      portnum = static_cast<int>(v);
    } else {
      servent se{};
      servent* found = nullptr;
      char buf[1024];
      if (getservbyname_r(port.c_str(), "tcp", &se, buf, sizeof buf, &found) == 0 &&
          found != nullptr) {
        portnum = ntohs(static_cast<std::uint16_t>(found->s_port));
      } else if (port == "http") {
        portnum = 80;
      } else if (port == "https") {
        portnum = 443;
      } else {
        return ListenFailure("listen tcp: lookup tcp/" + port + ": unknown port");
      }
    }
  }

  // The address: every interface, an IP literal or a resolved name (IPv4
  // preferred, as listeners usually do).
  sockaddr_storage ss{};
  socklen_t sslen = 0;
  std::string shown;  // the address as errors show it
  bool any = host.empty();
  if (any) {
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_any;
    sin6.sin6_port = htons(static_cast<std::uint16_t>(portnum));
    sslen = sizeof(sockaddr_in6);
    shown = ":" + std::to_string(portnum);
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // A literal is tried first, so that an IP address never waits for a name lookup.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      hints.ai_flags = 0;
      rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
      if (rc != 0) {
        std::string reason = (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL)
                                 ? "no such host"
                                 : gai_strerror(rc);
        return ListenFailure("listen tcp: lookup " + host + ": " + reason);
      }
    }
    const addrinfo* pick = nullptr;
    for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
      // The first IPv4 result wins at once; the first IPv6 one is kept in case none follows.
      if (a->ai_family == AF_INET) {
        pick = a;
        break;
      }
      if (pick == nullptr && a->ai_family == AF_INET6) pick = a;
    }
    if (pick == nullptr) {
      freeaddrinfo(res);
      return ListenFailure("listen tcp: lookup " + host + ": no suitable address");
    }
    // pick points into the list, so the copy comes before freeaddrinfo.
    std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
    sslen = pick->ai_addrlen;
    freeaddrinfo(res);
    // The lookup was given no service, so the port is filled in here; pick has only one of these
    // two families.
    if (ss.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in&>(ss).sin_port = htons(static_cast<std::uint16_t>(portnum));
    } else {
      reinterpret_cast<sockaddr_in6&>(ss).sin6_port = htons(static_cast<std::uint16_t>(portnum));
    }
    shown = FormatAddr(ss);
  }

  Opened o = OpenListener(ss, sslen, any);
  // Only the wildcard is retried: an IPv6 address the caller named must fail rather than become
  // another one.
  if (!o.fd && any && NoIpv6(o)) {
    // Every interface, then, is every IPv4 interface.
    ss = AnyIpv4(portnum);
    sslen = sizeof(sockaddr_in);
    o = OpenListener(ss, sslen, false);
  }
  if (!o.fd) return ListenFailure(platform::SysError("listen tcp", shown + ": " + o.step, o.err));
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ListenResult r;
  // Asking the socket gives the real port when 0 was requested.
  if (::getsockname(o.fd.get(), reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    r.bound = FormatAddr(local);
  } else {
    r.bound = shown;
  }
  r.fd = std::move(o.fd);
  return r;
}

}  // namespace platform::http
