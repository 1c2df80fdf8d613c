/*
 * Decides which client address and scheme to believe for a request that may have come through
 * proxies. A text list is parsed once into network/mask pairs, IPv4 kept apart from IPv6, and
 * membership is then a mask and a compare. Both request functions first test the connection's peer
 * against that set and look at the forwarding headers only when it passes, since any other peer
 * could have written them itself. Every address goes through the same parser, so an IPv4 client
 * matches the same ranges in either spelling.
 */
#include "http/forwarded.h"

#include <arpa/inet.h>

#include <cstring>

#include "http/grammar.h"

namespace murvale::http {

namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::uint32_t Word32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::uint64_t Word64(const std::uint8_t* p) {
  return (std::uint64_t{Word32(p)} << 32) | Word32(p + 4);
}

// A 64-bit word with its first `bits` bits set (0 <= bits <= 64).
std::uint64_t Mask64(unsigned bits) { return bits == 0 ? 0 : ~std::uint64_t{0} << (64 - bits); }

Error BadEntry(std::string_view entry, std::string_view why) {
  std::string text = "'";
  text.append(entry).append("' ").append(why);
  return Error{std::move(text)};
}

}  // namespace

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  // inet_pton wants a terminated string; nothing longer than the longest IPv6 text is an address.
  char buffer[INET6_ADDRSTRLEN];
  // INET6_ADDRSTRLEN counts the terminator, so a text of exactly that size is refused to leave
  // room for it.
  if (text.empty() || text.size() >= sizeof buffer) return std::nullopt;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  IpAddress address;
  if (::inet_pton(AF_INET, buffer, address.bytes.data()) == 1) return address;
  if (::inet_pton(AF_INET6, buffer, address.bytes.data()) != 1) return std::nullopt;
  if (std::memcmp(address.bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
    std::memmove(address.bytes.data(), address.bytes.data() + 12, 4);
    std::memset(address.bytes.data() + 4, 0, 12);
    return address;
  }
  address.v4 = false;
  return address;
}

std::string IpAddress::ToString() const {
  char buffer[INET6_ADDRSTRLEN];
  if (::inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buffer, sizeof buffer) == nullptr) {
    return {};
  }
  return buffer;
}

Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies out;
  // A blank list means no proxies; without this return the loop would report it as an empty entry.
  if (TrimBlanks(list).empty()) return out;
  for (;;) {
    const std::size_t comma = list.find(',');
    const std::string_view entry = TrimBlanks(list.substr(0, comma));
    if (entry.empty()) return Fail("an empty entry in the list");
    const std::size_t slash = entry.find('/');
    const std::string_view addressText = entry.substr(0, slash);
    auto address = IpAddress::Parse(addressText);
    if (!address) return Fail(BadEntry(entry, "is not an IP address or address range"));
    // An IPv4 address written in IPv6 form counts its prefix over all 128 bits.
    const bool v6Text = addressText.find(':') != std::string_view::npos;
    // Parse has already folded a mapped address to IPv4, so only the colon in the text tells which
    // width the prefix was written for.
    const unsigned width = address->v4 && !v6Text ? 32 : 128;
    unsigned bits = width;
    if (slash != std::string_view::npos) {
      const std::string_view digits = entry.substr(slash + 1);
      // Three digits at most keep the sum below 1000, so it cannot overflow before the check
      // against the width.
      if (!AllDigits(digits) || digits.size() > 3) {
        return Fail(BadEntry(entry, "has no prefix length after '/'"));
      }
      bits = 0;
      for (char c : digits) bits = bits * 10 + static_cast<unsigned>(c - '0');
      if (bits > width) {
        return Fail(BadEntry(entry, "has a prefix length beyond " + std::to_string(width)));
      }
    }
    if (address->v4 && width == 128) {
      if (bits < 96) return Fail(BadEntry(entry, "reaches beyond the IPv4-mapped addresses"));
      bits -= 96;
    }
    if (address->v4) {
      // The mask is the upper half of the 64-bit one: 8 bits give 0xff000000, and 0 bits give 0,
      // which matches every IPv4 address.
      const auto mask = static_cast<std::uint32_t>(Mask64(bits) >> 32);
      const std::uint32_t network = Word32(address->bytes.data());
      if ((network & ~mask) != 0) return Fail(BadEntry(entry, "has bits set beyond its prefix"));
      out.v4_.push_back({network, mask});
    } else {
      V6Range range{};
      // The prefix is split over two words, each count kept within the 0 to 64 that Mask64 takes:
      // /72 fills the first word and sets the top 8 bits of the second.
      range.mask[0] = Mask64(bits > 64 ? 64 : bits);
      range.mask[1] = bits > 64 ? Mask64(bits - 64) : 0;
      range.network[0] = Word64(address->bytes.data());
      range.network[1] = Word64(address->bytes.data() + 8);
      if ((range.network[0] & ~range.mask[0]) != 0 || (range.network[1] & ~range.mask[1]) != 0) {
        return Fail(BadEntry(entry, "has bits set beyond its prefix"));
      }
      out.v6_.push_back(range);
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// Each family is tested against its own ranges only, so ::/0 does not take in IPv4 addresses.
bool TrustedProxies::Contains(const IpAddress& address) const {
  if (address.v4) {
    const std::uint32_t word = Word32(address.bytes.data());
    for (const V4Range& r : v4_) {
      if ((word & r.mask) == r.network) return true;
    }
    return false;
  }
  const std::uint64_t high = Word64(address.bytes.data());
  const std::uint64_t low = Word64(address.bytes.data() + 8);
  for (const V6Range& r : v6_) {
    if ((high & r.mask[0]) == r.network[0] && (low & r.mask[1]) == r.network[1]) return true;
  }
  return false;
}

namespace {

bool PeerIsTrusted(const Request& request, const TrustedProxies& trusted) {
  if (trusted.empty()) return false;
  // A peer that is empty or does not parse counts as untrusted.
  auto peer = IpAddress::Parse(request.peer);
  return peer && trusted.Contains(*peer);
}

}  // namespace

std::string ClientAddress(const Request& request, const TrustedProxies& trusted) {
  if (!PeerIsTrusted(request, trusted)) return request.peer;
  std::optional<IpAddress> leftmost;
  // Each proxy appends the address it was reached from, so the right end is the nearest hop,
  // and only the hops that trusted proxies wrote can be believed.
  for (auto header = request.headers.rbegin(); header != request.headers.rend(); ++header) {
    if (!NameEquals(header->name, "X-Forwarded-For")) continue;
    std::string_view list = header->value;
    for (;;) {
      const std::size_t comma = list.rfind(',');
      const std::string_view element =
          TrimBlanks(comma == std::string_view::npos ? list : list.substr(comma + 1));
      auto address = IpAddress::Parse(element);
      // An unreadable element, an empty one included, ends the walk and drops the hops already
      // passed. Elements to the left of an untrusted address are never looked at, so garbage there
      // does no harm.
      if (!address) return request.peer;
      if (!trusted.Contains(*address)) return address->ToString();
      leftmost = address;
      // This field is used up; the outer loop goes on with the one before it, as if all fields
      // were one joined list.
      if (comma == std::string_view::npos) break;
      list = list.substr(0, comma);
    }
  }
  return leftmost ? leftmost->ToString() : request.peer;
}

bool ForwardedOverHttps(const Request& request, const TrustedProxies& trusted) {
  if (!PeerIsTrusted(request, trusted)) return false;
  std::optional<std::string_view> proto;
  for (const Header& header : request.headers) {
    if (!NameEquals(header.name, "X-Forwarded-Proto")) continue;
    // A second field gives no, even when both say https.
    if (proto) return false;
    proto = header.value;
  }
  return proto && NameEquals(TrimBlanks(*proto), "https");
}

}  // namespace murvale::http
