#pragma once

// What a request is known by and what is reported of it: the peer's address as the socket gives
// it, the key its connections are counted under, the id that names the request in answers and
// logs, and the record of each answered request (Connection::BeginRecord and EndRecord, defined
// with these).

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "http/forwarded.h"

namespace murvale::http {

// The peer's address in text, an IPv4 client seen through an IPv6 socket as IPv4; empty when the
// socket has none any more.
std::string PeerAddress(const boost::asio::ip::tcp::socket& socket);

// The key a client's connections are counted under: an IPv4 address whole, an IPv6 one by its
// /64, which one host is usually given whole.
std::string AddressKey(const IpAddress& ip);

// An incoming request id is kept when it is short and made of characters that need no escaping
// in a log line or a header.
bool WellFormedRequestId(std::string_view id);

// 128 random bits in hexadecimal.
std::string NewRequestId();

}  // namespace murvale::http
