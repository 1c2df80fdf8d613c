#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "util/error.h"

namespace murvale::http {

// An IP address in binary form. An IPv4 address, and an IPv6 address that maps one
// (::ffff:a.b.c.d), is held as IPv4, so that both spellings of a client meet the same ranges.
struct IpAddress {
  bool v4 = true;
  // Network byte order; an IPv4 address takes the first four bytes.
  std::array<std::uint8_t, 16> bytes{};

  // The address written as text, without blanks, brackets, port or zone; nullopt for anything
  // else.
  static std::optional<IpAddress> Parse(std::string_view text);
  // The canonical text: dotted decimal, or the shortest IPv6 form in lower case.
  std::string ToString() const;
};

// The proxies whose forwarding headers are believed: a set of address ranges, parsed once at
// start and read by every request from many threads (it never changes after parsing).
class TrustedProxies {
 public:
  TrustedProxies() = default;  // trusts nobody

  // A comma-separated list of ranges, each an address with a prefix length ("10.0.0.0/8",
  // "::1/128") or a bare address for that one host; blanks around entries are ignored and an
  // empty list trusts nobody. Fails on the first entry that is not such a range, naming it, and
  // on a range with bits set beyond its prefix ("10.1.2.3/8"), which is more often a typo for a
  // host than meant as the whole network.
  static Result<TrustedProxies> Parse(std::string_view list);

  bool Contains(const IpAddress& address) const;
  bool empty() const { return v4_.empty() && v6_.empty(); }

 private:
  struct V4Range {
    std::uint32_t network;
    std::uint32_t mask;
  };
  struct V6Range {
    std::uint64_t network[2];
    std::uint64_t mask[2];
  };
  std::vector<V4Range> v4_;
  std::vector<V6Range> v6_;
};

// The address of the client that sent the request. When the connection's peer (Request::peer)
// is not a trusted proxy it is the peer as the server gave it. When it is, the X-Forwarded-For
// elements (of every such header, in order) are walked from the right, skipping trusted
// addresses: the first untrusted one is the client, or the leftmost when all are trusted, given
// in canonical form. Without the header, or with an element that is not a bare address among
// those walked, it is the peer: a proxy that cannot be read is not trusted to name anyone.
std::string ClientAddress(const Request& request, const TrustedProxies& trusted);

// Whether the client reached a trusted proxy over https: the peer is trusted and the request
// carries exactly one X-Forwarded-Proto field whose value is "https" (in any case, blanks
// around it ignored). A list of protocols or several fields say nothing certain and count as no.
bool ForwardedOverHttps(const Request& request, const TrustedProxies& trusted);

}  // namespace murvale::http
