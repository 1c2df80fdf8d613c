#pragma once

// The events channel on a connection: the switch to WebSocket and the session that follows.

#include <string>

#include "events/hub.h"
#include "http/message.h"

namespace murvale::events {

// The answer to a request for the events channel that the session gate let through, for the
// user whose id is `user`:
//  - 426 "Upgrade Required" with "Upgrade: websocket" when the request does not ask to switch
//    to WebSocket (no "Upgrade: websocket" and "Connection: upgrade", not HTTP/1.1 or not GET),
//    and with "Sec-WebSocket-Version: 13" when it asks for another version of the protocol;
//  - 400 "Bad Request" when it has no Host or its Sec-WebSocket-Key is not 16 bytes in Base64;
//  - 503 "Service Unavailable" with "Retry-After: 1" when the hub admits no more connections;
//  - otherwise a switch (Response::upgrade) after which the connection speaks WebSocket until
//    either side closes it. Its frames are described in docs/api.yaml.
http::Response Accept(Hub& hub, const http::Request& request, std::string user);

}  // namespace murvale::events
