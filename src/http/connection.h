#pragma once

// One client connection's state machine: waiting for a request, reading its header, dispatching
// it to a fiber, reading its body on demand, writing the answer, draining an unread body and
// lingering before it closes. The listener (server.cpp) accepts and hands each socket over.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/server_state.h"

namespace murvale::http {

// A connection as the drain sees it: in the list of its I/O thread, which links it through these
// pointers and is touched only on that thread.
class Drainable {
 public:
  virtual ~Drainable() = default;
  // Closes the connection when it waits for a request that has not begun to arrive.
  virtual void CloseIfIdle() = 0;
  // At the drain's deadline: reports the request in flight, if any, to onAnswered as given up
  // (complete false) now, since the process ends before its answer.
  virtual void GiveUp() = 0;

  Drainable* prev = nullptr;
  Drainable* next = nullptr;
};

// The connections of one I/O thread.
class ConnectionList {
 public:
  void Add(Drainable* c) {
    c->next = first_;
    if (first_ != nullptr) first_->prev = c;
    first_ = c;
  }
  void Remove(Drainable* c) {
    if (c->prev != nullptr) c->prev->next = c->next;
    if (c->next != nullptr) c->next->prev = c->prev;
    if (first_ == c) first_ = c->next;
    c->prev = c->next = nullptr;
  }
  // Closing a connection may not end it here and now (its handlers still hold it), but it may:
  // the next one is taken first.
  void CloseIdle() {
    for (Drainable* c = first_; c != nullptr;) {
      Drainable* next = c->next;
      c->CloseIfIdle();
      c = next;
    }
  }
  void GiveUpInFlight() {
    for (Drainable* c = first_; c != nullptr; c = c->next) c->GiveUp();
  }

 private:
  Drainable* first_ = nullptr;
};

// Serves the accepted `socket` on `io`, whose one thread runs all of the connection's work, until
// the connection closes; `state` and `list` (the connections of `io`) must outlive it. Throws
// std::bad_alloc when the connection cannot be made, which the listener catches: the socket is
// then closed.
void ServeConnection(boost::asio::io_context& io, boost::asio::ip::tcp::socket socket,
                     ServerState& state, ConnectionList& list);

}  // namespace murvale::http
