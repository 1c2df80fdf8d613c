/*
 * Checks how a request's real client and scheme are worked out behind proxies.
 * TrustedProxies::Parse reads a list of addresses and ranges, and Contains tells whether an
 * IpAddress lies in one. ClientAddress and ForwardedOverHttps take a request and such a list, and
 * heed the X-Forwarded fields only when the peer itself is in the list. The tests go in that
 * order: ranges, refused lists, address text, then the two functions built on them, using the
 * helpers Trust and From for their inputs.
 */
#include "http/forwarded.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murvale::http {
namespace {

// Parses a list the test expects to be valid. A refused list fails the test but doesn't stop it:
// the empty list returned in its place trusts nobody, so later checks can still run.
TrustedProxies Trust(std::string_view list) {
  auto parsed = TrustedProxies::Parse(list);
  EXPECT_TRUE(parsed.has_value()) << list << ": " << parsed.error().message;
  return parsed ? *parsed : TrustedProxies();
}

TEST(TrustedProxiesTest, RangesHoldExactlyTheirAddresses) {
  const TrustedProxies trusted = Trust(
      " 127.0.0.1/32, 10.0.0.0/8 ,172.16.0.0/12,2001:db8:1::/48,::1/128,192.0.2.9,"
      "fe80::/10,::ffff:198.51.100.0/120");
  struct Case {
    const char* address;
    bool trusted;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.2", false},
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"11.0.0.0", false},
      {"9.255.255.255", false},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"172.15.255.255", false},
      {"192.0.2.9", true},  // a bare address is its own host range
      {"192.0.2.8", false},
      {"2001:db8:1::1", true},
      {"2001:db8:1:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:db8:2::", false},
      {"2001:db8::", false},
      {"::1", true},
      {"::2", false},
      {"fe80::1", true},
      {"febf:ffff::1", true},
      {"fec0::", false},
      // Either spelling of an IPv4 client meets the IPv4 ranges.
      {"::ffff:10.1.2.3", true},
      {"::ffff:11.1.2.3", false},
      {"198.51.100.77", true},
      {"198.51.101.1", false},
      // The IPv4 range does not reach into IPv6 addresses with the same low bits.
      {"::a01:203", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto address = IpAddress::Parse(c.address);
    // Ends the test on an address that doesn't parse, as the next line dereferences it.
    ASSERT_TRUE(address);
    EXPECT_EQ(trusted.Contains(*address), c.trusted);
  }
}

TEST(TrustedProxiesTest, PrefixesZeroAndFullCoverEverythingAndOneAddress) {
  // A prefix of zero leaves no bits to compare, so the two entries together cover both address
  // families.
  const TrustedProxies all = Trust("0.0.0.0/0,::/0");
  // A default-built list is the opposite extreme and holds no address.
  const TrustedProxies none;
  for (const char* address : {"0.0.0.0", "255.255.255.255", "::", "ffff::1", "8.8.4.4"}) {
    SCOPED_TRACE(address);
    EXPECT_TRUE(all.Contains(*IpAddress::Parse(address)));
    EXPECT_FALSE(none.Contains(*IpAddress::Parse(address)));
  }
  const TrustedProxies one = Trust("2001:db8::7/128");
  EXPECT_TRUE(one.Contains(*IpAddress::Parse("2001:db8::7")));
  EXPECT_FALSE(one.Contains(*IpAddress::Parse("2001:db8::6")));
  EXPECT_TRUE(Trust("").empty());
  EXPECT_TRUE(Trust("  ").empty());
}

TEST(TrustedProxiesTest, MalformedEntriesAreRefusedByName) {
  struct Case {
    const char* list;
    const char* error;
  } cases[] = {
      {"10.0.0.0/33", "'10.0.0.0/33' has a prefix length beyond 32"},
      {"::/129", "'::/129' has a prefix length beyond 128"},
      {"10.0.0.0/", "'10.0.0.0/' has no prefix length after '/'"},
      {"10.0.0.0/-1", "'10.0.0.0/-1' has no prefix length after '/'"},
      {"10.0.0.0/+8", "'10.0.0.0/+8' has no prefix length after '/'"},
      {"10.0.0.0/8/8", "'10.0.0.0/8/8' has no prefix length after '/'"},
      {"10.0.0.0/0008", "'10.0.0.0/0008' has no prefix length after '/'"},
      {"10.1.2.3/8", "'10.1.2.3/8' has bits set beyond its prefix"},
      {"2001:db8::1/64", "'2001:db8::1/64' has bits set beyond its prefix"},
      {"10.0.0/8", "'10.0.0/8' is not an IP address or address range"},
      {"010.0.0.0/8", "'010.0.0.0/8' is not an IP address or address range"},
      {"localhost", "'localhost' is not an IP address or address range"},
      {"[::1]/128", "'[::1]/128' is not an IP address or address range"},
      {"fe80::1%eth0", "'fe80::1%eth0' is not an IP address or address range"},
      {"::ffff:0.0.0.0/95", "'::ffff:0.0.0.0/95' reaches beyond the IPv4-mapped addresses"},
      {"127.0.0.1/32,,::1", "an empty entry in the list"},
      {"127.0.0.1/32,", "an empty entry in the list"},
      {"10.0.0.0/8 junk", "'10.0.0.0/8 junk' has no prefix length after '/'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto parsed = TrustedProxies::Parse(c.list);
    // Has to stop here if the list was accepted, since error() may be read only when there is no
    // value.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message, c.error);
  }
}

// Parse takes a bare address only: blanks, ports, brackets and missing octets are refused.
// ToString gives one spelling for equal addresses, with lower-case hex, the longest run of zeros
// shortened and mapped IPv4 addresses in dotted form.
TEST(IpAddressTest, TextIsCanonical) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: not an address
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::1", "::1"},
      {"", nullptr},
      {" 192.0.2.1", nullptr},
      {"192.0.2.1:80", nullptr},
      {"[2001:db8::1]", nullptr},
      {"192.0.2", nullptr},
      {"256.0.0.1", nullptr},
      {"unknown", nullptr},
      {"1111:2222:3333:4444:5555:6666:7777:8888:9999", nullptr},
      {"0000000000000000000000000000000000000000000000000000000000001", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto address = IpAddress::Parse(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(address);
    } else {
      ASSERT_TRUE(address);
      EXPECT_EQ(address->ToString(), c.canonical);
    }
  }
}

// Builds a request with just the two things the forwarding functions are tested on, the peer
// address and the header fields.
Request From(std::string peer, std::vector<Header> headers) {
  Request r;
  r.peer = std::move(peer);
  r.headers = std::move(headers);
  return r;
}

TEST(ForwardedTest, TheClientIsTheFirstUntrustedHopFromTheRight) {
  const TrustedProxies trusted = Trust("127.0.0.1/32,10.0.0.0/8,::1/128");
  struct Case {
    const char* name;
    std::string peer;
    std::vector<Header> headers;
    std::string client;
  } cases[] = {
      {"untrusted peer: its headers are ignored",
       "203.0.113.5",
       {{"X-Forwarded-For", "198.51.100.1"}},
       "203.0.113.5"},
      {"trusted peer without the header", "127.0.0.1", {}, "127.0.0.1"},
      {"trusted peer naming the client",
       "127.0.0.1",
       {{"X-Forwarded-For", "198.51.100.1"}},
       "198.51.100.1"},
      {"a forged left part stays unread",
       "10.0.0.2",
       {{"X-Forwarded-For", "1.1.1.1, 198.51.100.1, 10.0.0.3"}},
       "198.51.100.1"},
      {"garbage left of the client is never reached",
       "10.0.0.2",
       {{"x-forwarded-for", "not an address,198.51.100.1"}},
       "198.51.100.1"},
      {"all hops trusted: the leftmost",
       "127.0.0.1",
       {{"X-Forwarded-For", "10.0.0.9, 10.0.0.8"}},
       "10.0.0.9"},
      {"several headers form one list",
       "::1",
       {{"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-For", "10.1.1.1"}},
       "198.51.100.1"},
      {"the later header is nearer",
       "::1",
       {{"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-For", "198.51.100.2"}},
       "198.51.100.2"},
      {"a malformed hop falls back to the peer",
       "127.0.0.1",
       {{"X-Forwarded-For", "198.51.100.1, bogus"}},
       "127.0.0.1"},
      {"an address with a port is malformed",
       "127.0.0.1",
       {{"X-Forwarded-For", "198.51.100.1:4711"}},
       "127.0.0.1"},
      {"an empty element is malformed",
       "127.0.0.1",
       {{"X-Forwarded-For", "198.51.100.1,"}},
       "127.0.0.1"},
      {"an empty header is malformed", "127.0.0.1", {{"X-Forwarded-For", ""}}, "127.0.0.1"},
      {"an IPv6 client in canonical form",
       "127.0.0.1",
       {{"X-Forwarded-For", "2001:DB8:0::1"}},
       "2001:db8::1"},
      {"a mapped IPv4 hop is trusted like its IPv4 form",
       "127.0.0.1",
       {{"X-Forwarded-For", "198.51.100.1, ::ffff:10.0.0.1"}},
       "198.51.100.1"},
      {"unknown peer", "", {{"X-Forwarded-For", "198.51.100.1"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClientAddress(From(c.peer, c.headers), trusted), c.client);
  }
}

// Even a loopback peer gets no special trust: with an empty list both fields are ignored.
TEST(ForwardedTest, TrustingNobodyAlwaysGivesThePeer) {
  const Request r =
      From("127.0.0.1", {{"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-Proto", "https"}});
  EXPECT_EQ(ClientAddress(r, TrustedProxies()), "127.0.0.1");
  EXPECT_FALSE(ForwardedOverHttps(r, TrustedProxies()));
}

TEST(ForwardedTest, HttpsIsBelievedOnlyFromATrustedPeerSayingExactlyThat) {
  const TrustedProxies trusted = Trust("127.0.0.1/32");
  struct Case {
    const char* name;
    std::string peer;
    std::vector<Header> headers;
    // True needs a trusted peer and a single field whose value, without blanks and in any case, is
    // "https". Two fields give false even when both say "https", and so does a list such as
    // "https, http".
    bool https;
  } cases[] = {
      {"trusted, https", "127.0.0.1", {{"X-Forwarded-Proto", "https"}}, true},
      {"any case and blanks", "127.0.0.1", {{"x-forwarded-proto", " HTTPS "}}, true},
      {"untrusted peer", "203.0.113.5", {{"X-Forwarded-Proto", "https"}}, false},
      {"http", "127.0.0.1", {{"X-Forwarded-Proto", "http"}}, false},
      {"absent", "127.0.0.1", {}, false},
      {"a list", "127.0.0.1", {{"X-Forwarded-Proto", "https, http"}}, false},
      {"two fields",
       "127.0.0.1",
       {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Proto", "https"}},
       false},
      {"another word", "127.0.0.1", {{"X-Forwarded-Proto", "httpsx"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ForwardedOverHttps(From(c.peer, c.headers), trusted), c.https);
  }
}

}  // namespace
}  // namespace murvale::http
