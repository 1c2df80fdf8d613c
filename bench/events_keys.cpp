// What subscribed keys cost the server: opens connections to the events channel, each
// subscribed to `keys` keys of `length` bytes that no other connection holds, and prints the
// server's resident memory before, with them open, and after they closed.
//
//   murvale_events_keys --port N --pid N [--connections N] [--keys N] [--length N]
//                       [--sessions N]
//
// Signs up one user on the server (which must hash at a low cost) and logs in `sessions` times
// (default 1), spreading the connections over those sessions. Each connection sends its one
// subscribe frame and then a frame the server answers with an error, and counts as subscribed
// once that answer came (servers without acknowledgements answer the same way). Prints
//
//   keys connections=N keys=N length=N refused=N before_kib=N open_kib=N per_connection_kib=X
//        after_kib=N
//
// where `refused` counts the connections whose subscription was answered with an error.
// Exit status 0 when it measured, 1 otherwise, 2 on a bad argument.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process_args.h"
#include "support/http_client.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct Options {
  int port = 0, pid = 0;
  int connections = 100;
  int keys = 1000;
  int length = 256;
  int sessions = 1;
};

bool parseArgs(int argc, char** argv, Options& o) {
  return murvale::bench::ReadCounts(argc, argv,
                                    {{"--port", &o.port},
                                     {"--pid", &o.pid},
                                     {"--connections", &o.connections},
                                     {"--keys", &o.keys},
                                     {"--length", &o.length},
                                     {"--sessions", &o.sessions}}) &&
         o.port && o.pid;
}

std::string login(int port, const std::string& name) {
  murvale::testing::HttpClient client(static_cast<std::uint16_t>(port));
  auto reply =
      client.Call("POST", "/api/v1/login", R"({"username":")" + name + R"(","password":"pw"})");
  std::string cookie = reply.header("Set-Cookie");
  return reply.status == 200 ? cookie.substr(0, cookie.find(';')) : "";
}

// A frame of `keys` keys of `length` bytes, each unique to connection `c`.
std::string subscription(int c, const Options& o) {
  std::string frame = R"({"subscribe": [)";
  for (int k = 0; k < o.keys; ++k) {
    std::string key = std::to_string(c) + "-" + std::to_string(k) + "-";
    key.resize(static_cast<std::size_t>(o.length), 'k');
    frame += (k ? ",\"" : "\"") + key + "\"";
  }
  return frame + "]}";
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseArgs(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: murvale_events_keys --port N --pid N [--connections N] [--keys N] "
                 "[--length N] [--sessions N]\n");
    return 2;
  }
  std::random_device random;
  const std::string name = "keys-" + std::to_string(random());
  {
    murvale::testing::HttpClient client(static_cast<std::uint16_t>(o.port));
    client.Call("POST", "/api/v1/signup",
                R"({"username":")" + name +
                    R"(","password":"pw","confirm_password":"pw","asymmetric_private_key":"p",)"
                    R"("asymmetric_public_key":"p","symmetric_key":"s"})");
  }
  std::vector<std::string> cookies;
  for (int s = 0; s < o.sessions; ++s) {
    cookies.push_back(login(o.port, name));
    if (cookies.back().empty()) {
      std::fprintf(stderr, "could not log in\n");
      return 1;
    }
  }

  const long before = murvale::bench::RssKib(o.pid);
  asio::io_context io;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> open;
  int refused = 0;
  for (int c = 0; c < o.connections; ++c) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
    beast::error_code ec;
    beast::get_lowest_layer(*ws).connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(o.port)),
        ec);
    const std::string cookie = cookies[static_cast<std::size_t>(c % o.sessions)];
    ws->set_option(websocket::stream_base::decorator(
        [cookie](websocket::request_type& r) { r.set(beast::http::field::cookie, cookie); }));
    if (!ec) ws->handshake("localhost", "/api/v1/auth/events", ec);
    if (ec) {
      std::fprintf(stderr, "connection %d: %s\n", c, ec.message().c_str());
      return 1;
    }
    ws->text(true);
    ws->write(asio::buffer(subscription(c, o)), ec);
    ws->write(asio::buffer(std::string("sync")), ec);
    // Frames until the answer to "sync": an acknowledgement or an error before it.
    for (;;) {
      beast::flat_buffer in;
      ws->read(in, ec);
      if (ec) {
        std::fprintf(stderr, "connection %d: %s\n", c, ec.message().c_str());
        return 1;
      }
      std::string frame = beast::buffers_to_string(in.data());
      if (frame.find("not JSON") != std::string::npos) break;
      if (frame.find("\"error\"") != std::string::npos) ++refused;
    }
    open.push_back(std::move(ws));
  }
  const long during = murvale::bench::RssKib(o.pid);
  open.clear();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long after = murvale::bench::RssKib(o.pid);
  std::printf(
      "keys connections=%d keys=%d length=%d refused=%d before_kib=%ld open_kib=%ld "
      "per_connection_kib=%.1f after_kib=%ld\n",
      o.connections, o.keys, o.length, refused, before, during,
      static_cast<double>(during - before) / o.connections, after);
  return before > 0 && during > 0 ? 0 : 1;
}
