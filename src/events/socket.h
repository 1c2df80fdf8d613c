#pragma once

// The events channel on a connection: the switch to WebSocket and the session that follows.

#include <chrono>
#include <string>

#include "events/hub.h"
#include "http/message.h"

namespace murvale::events {

// Who opens the channel: the session the gate let through, its client's address (the one a
// trusted proxy names, not the proxy's), and how long the session has until it expires (the
// channel closes then, with 1008).
struct Caller {
  Identity who;
  std::chrono::nanoseconds lifetime{0};
};

// The answer to a request for the events channel that the session gate let through:
//  - 426 "Upgrade Required" with "Upgrade: websocket" when the request does not ask to switch
//    to WebSocket (no "Upgrade: websocket" and "Connection: upgrade", not HTTP/1.1 or not GET),
//    and with "Sec-WebSocket-Version: 13" when it asks for another version of the protocol;
//  - 400 "Bad Request" when it has no Host or its Sec-WebSocket-Key is not 16 bytes in Base64;
//  - 503 "Service Unavailable" with "Retry-After: 1" when the hub admits no more connections,
//    429 "Too Many Requests" with "Retry-After: 1" when the caller's session or address has
//    as many open as it may;
//  - otherwise a switch (Response::upgrade) after which the connection speaks WebSocket until
//    either side closes it. Its frames are described in docs/api.yaml.
http::Response Accept(Hub& hub, const http::Request& request, const Caller& caller);

}  // namespace murvale::events
