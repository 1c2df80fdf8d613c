#include "http/request_record.h"

#include <algorithm>
#include <cstdint>
#include <random>

#include "http/connection_impl.h"

namespace murvale::http {

std::string PeerAddress(const boost::asio::ip::tcp::socket& socket) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  asio::ip::tcp::endpoint endpoint = socket.remote_endpoint(ec);
  if (ec) return {};
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

std::string AddressKey(const IpAddress& ip) {
  std::string key(reinterpret_cast<const char*>(ip.bytes.data()), ip.v4 ? 4 : 8);
  key.insert(key.begin(), ip.v4 ? '4' : '6');
  return key;
}

bool WellFormedRequestId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == ':';
  });
}

// Ids must not repeat, not be unguessable: a generator per thread seeded once from the system's
// source costs no system call per request.
std::string NewRequestId() {
  thread_local std::mt19937_64 random{(static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                      std::random_device{}()};
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string id(32, '0');
  for (std::size_t half = 0; half < 2; ++half) {
    std::uint64_t bits = random();
    for (std::size_t i = 0; i < 16; ++i, bits >>= 4) id[half * 16 + i] = kHex[bits & 15];
  }
  return id;
}

// A request is counted in flight from its header to the end of its answer; see Answered.
void Connection::BeginRecord() {
  if (recording_) return;
  recording_ = true;
  bytesOut_ = 0;
  answerStatus_ = 0;
  state_.inFlight.fetch_add(1);
}

void Connection::EndRecord(bool complete) {
  if (!recording_) return;
  recording_ = false;
  state_.inFlight.fetch_sub(1);
  if (state_.draining.load()) state_.drainFinished.fetch_add(1);
  if (const auto& report = state_.options.onAnswered) {
    Answered answered{.method = method_,
                      .route = route_,
                      .status = answerStatus_,
                      .complete = complete,
                      .bytesIn = headerConsumed_ + bodyConsumed_,
                      .bytesOut = bytesOut_,
                      .duration = Clock::now() - firstByte_,
                      .peer = client_.empty() ? peer_ : client_,
                      .requestId = requestId_};
    try {
      report(answered);
    } catch (...) {
      // A metric or log line lost; the connection goes on.
    }
  }
}

}  // namespace murvale::http
