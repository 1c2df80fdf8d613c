#pragma once

// A connection handed over by the HTTP server to another protocol (Response::upgrade).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace murvale::http {

// What the new protocol gets: the connection's socket, already accepted and not yet answered,
// and the event loop of its I/O thread, on which every further operation on the socket must
// run. The server no longer counts it among its connections, closes it when draining or waits
// for it when stopping: whoever takes it answers for all that. When its I/O thread's loop
// stops, pending operations on the socket are dropped with their handlers.
//
// Bytes the client sent after the request's header are dropped: a client that asks to switch
// protocols must wait for the server's answer before it sends more.
struct Upgraded {
  boost::asio::io_context& io;
  boost::asio::ip::tcp::socket socket;
};

}  // namespace murvale::http
