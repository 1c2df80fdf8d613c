// The events channel under load: many subscribed WebSocket connections on one instance, sends
// through the API, and the time from each send's answer to its event's arrival; the server's
// memory per idle subscribed connection; the send rate with events on against off.
//
//   murvale_events_bench --port-a N --port-b N --port-off N --pid-a N
//                        [--connections N] [--keys N] [--sends N] [--seconds S] [--rounds N]
//                        [--threads N]
//
// A and B are two instances with events on over one database, OFF one with EVENTS=off over the
// same database; A's process id is for its resident memory. Connects to 127.0.0.1 only and
// signs up two users (the servers must hash at a low cost). Steps, each printing one line:
//
//   memory open=N before_kib=N after_kib=N per_connection_kib=X
//       A's resident memory before and after N connections (default 10000) subscribed to one
//       of `keys` association keys each (default 1000, so 10 a key) and then left idle;
//   latency scope=one samples=N p50_us=X p99_us=X early=N
//       `sends` sends (default 1000) one after the other through A, each a row under one key,
//       with the connections on A: from each send's answer to each of its events' arrival
//       (early: events that came before the answer, counted as 0);
//   send heard=RATE quiet=RATE off=RATE ratio=X quiet_ratio=X
//       sends a second from `threads` clients (default 4) for `seconds` (default 3) each: through
//       A under the subscribed keys (heard: ten connections get each send's event), through A
//       under keys nobody listens to (quiet: the events are published to the other instances
//       only) and through OFF, `rounds` rounds (default 3) of heard-quiet-off-off-quiet-heard;
//       the ratios are the median round's heard/off and quiet/off;
//   latency scope=two ...
//       the latency step again with the connections on B and the sends through A, so every
//       event crosses through PostgreSQL.
//
// Exit status 0 when every step was measured, 1 otherwise, 2 on a bad argument.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "process_args.h"
#include "support/http_client.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using murvale::testing::HttpClient;
using murvale::testing::HttpReply;

struct Options {
  int portA = 0, portB = 0, portOff = 0, pidA = 0;
  int connections = 10000;
  int keys = 1000;
  int sends = 1000;
  int seconds = 3;
  int rounds = 3;
  int threads = 4;
};

bool parseArgs(int argc, char** argv, Options& o) {
  return murvale::bench::ReadCounts(argc, argv,
                                    {{"--port-a", &o.portA},
                                     {"--port-b", &o.portB},
                                     {"--port-off", &o.portOff},
                                     {"--pid-a", &o.pidA},
                                     {"--connections", &o.connections},
                                     {"--keys", &o.keys},
                                     {"--sends", &o.sends},
                                     {"--seconds", &o.seconds},
                                     {"--rounds", &o.rounds},
                                     {"--threads", &o.threads}}) &&
         o.portA && o.portB && o.portOff && o.pidA;
}

std::string keyName(int i) { return "bench-events-" + std::to_string(i); }

// Ids unique to this run: a random prefix and a counter.
class Ids {
 public:
  Ids() {
    std::random_device random;
    std::snprintf(prefix_, sizeof prefix_, "%08x-%04x-4%03x", random(), random() & 0xffff,
                  random() & 0xfff);
  }
  std::string Next() {
    char id[48];
    std::snprintf(id, sizeof id, "%s-8000-%012llx", prefix_,
                  static_cast<unsigned long long>(next_.fetch_add(1)));
    return id;
  }

 private:
  char prefix_[24];
  std::atomic<unsigned long long> next_{0};
};

std::string sendBody(const std::string& payload, const std::string& row, const std::string& key) {
  return R"([{"message_data":{"id":")" + payload +
         R"(","sender_id":"s","symmetric_key":"k","data":"bench-text"},"message":[{"id":")" + row +
         R"(","message_data_id":")" + payload + R"(","symmetric_key":"rk","association_key":")" +
         key + R"("}]}])";
}

// Signs `name` up and logs in; the "Cookie: ..." line, "" on failure.
std::string session(int port, const std::string& name) {
  HttpClient client(static_cast<std::uint16_t>(port));
  std::string credentials = R"({"username":")" + name + R"(","password":"pw")";
  client.Call("POST", "/api/v1/signup",
              credentials + R"(,"confirm_password":"pw","asymmetric_private_key":"p",)"
                            R"("asymmetric_public_key":"p","symmetric_key":"s"})");
  HttpReply login = client.Call("POST", "/api/v1/login", credentials + "}");
  std::string cookie = login.header("Set-Cookie");
  if (login.status != 200 || cookie.empty()) return "";
  return "Cookie: " + cookie.substr(0, cookie.find(';'));
}

// N subscribed connections on one instance, served by a few threads of their own, each with its
// own event loop, so that reading the events keeps up and the server is not made to wait.
class Subscribers {
 public:
  static constexpr int kLoops = 4;

  Subscribers(int port, const std::string& cookie, const Options& o)
      : port_(port), cookie_(cookie.substr(8)), o_(o) {}
  ~Subscribers() { Stop(); }

  // Opens and subscribes every connection; false when not all of them got there in a minute.
  bool Open() {
    conns_.reserve(static_cast<std::size_t>(o_.connections));
    for (int i = 0; i < o_.connections; ++i) {
      conns_.push_back(std::make_unique<Conn>(loops_[i % kLoops].io, i % kLoops));
    }
    {
      std::lock_guard lock(mu_);
      for (int i = 0; i < std::min(256, o_.connections); ++i) StartNext();
    }
    for (Loop& loop : loops_) {
      loop.thread = std::thread([&loop] {
        auto guard = asio::make_work_guard(loop.io);
        loop.io.run();
      });
    }
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (synced_.load() + failed_.load() < o_.connections && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return synced_.load() == o_.connections;
  }
  int Synced() const { return synced_.load(); }
  int Failed() const { return failed_.load(); }

  // Stops the loops; afterwards the arrivals can be read.
  void Stop() {
    for (Loop& loop : loops_) {
      loop.io.stop();
      if (loop.thread.joinable()) loop.thread.join();
    }
  }
  std::vector<std::pair<std::string, Clock::time_point>> Arrivals() const {
    std::vector<std::pair<std::string, Clock::time_point>> all;
    for (const Loop& loop : loops_)
      all.insert(all.end(), loop.arrivals.begin(), loop.arrivals.end());
    return all;
  }

 private:
  struct Conn {
    Conn(asio::io_context& io, int loop) : ws(io), loop(loop) {}
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buffer;
    std::string key;
    std::string subscribe;
    int loop;
  };

  // With mu_ held.
  void StartNext() {
    int i = next_++;
    if (i >= o_.connections) return;
    Conn& c = *conns_[static_cast<std::size_t>(i)];
    c.key = keyName(i % o_.keys);
    c.subscribe = R"({"subscribe": [")" + c.key + R"("]})";
    std::string cookie = cookie_;
    c.ws.set_option(websocket::stream_base::decorator(
        [cookie](websocket::request_type& r) { r.set(beast::http::field::cookie, cookie); }));
    tcp::endpoint to(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_));
    beast::get_lowest_layer(c.ws).async_connect(to, [this, &c](beast::error_code ec) {
      if (ec) return Fail();
      c.ws.async_handshake("127.0.0.1", "/api/v1/auth/events", [this, &c](beast::error_code ec) {
        if (ec) return Fail();
        c.ws.text(true);
        c.ws.async_write(asio::buffer(c.subscribe), [this, &c](beast::error_code ec, std::size_t) {
          if (ec) return Fail();
          // Answered with an error after the subscription took effect.
          static const std::string sync = "sync";
          c.ws.async_write(asio::buffer(sync), [this, &c](beast::error_code ec, std::size_t) {
            if (ec) return Fail();
            Read(c, false);
          });
        });
      });
    });
  }

  void Fail() {
    failed_.fetch_add(1);
    std::lock_guard lock(mu_);
    StartNext();
  }

  void Read(Conn& c, bool synced) {
    c.ws.async_read(c.buffer, [this, &c, synced](beast::error_code ec, std::size_t) {
      if (ec) return;
      auto now = Clock::now();
      auto data = c.buffer.data();
      std::string_view frame(static_cast<const char*>(data.data()), data.size());
      bool nowSynced = synced;
      if (!synced && frame.find("\"error\"") != std::string_view::npos) {
        nowSynced = true;
        synced_.fetch_add(1);
        std::lock_guard lock(mu_);
        StartNext();
      } else if (frame.find("\"message\"") != std::string_view::npos) {
        constexpr std::string_view kId = "\"id\": \"";
        std::size_t at = frame.find(kId);
        if (at != std::string_view::npos) {
          std::size_t from = at + kId.size();
          loops_[static_cast<std::size_t>(c.loop)].arrivals.emplace_back(
              std::string(frame.substr(from, frame.find('"', from) - from)), now);
        }
      }
      c.buffer.consume(c.buffer.size());
      Read(c, nowSynced);
    });
  }

  struct Loop {
    asio::io_context io{1};
    std::thread thread;
    std::vector<std::pair<std::string, Clock::time_point>> arrivals;  // its thread only
  };
  Loop loops_[kLoops];
  std::mutex mu_;  // for next_
  int port_;
  std::string cookie_;
  const Options& o_;
  std::vector<std::unique_ptr<Conn>> conns_;
  int next_ = 0;
  std::atomic<int> synced_{0};
  std::atomic<int> failed_{0};
};

struct Latency {
  std::size_t samples = 0;
  double p50us = 0, p99us = 0;
  std::size_t early = 0;
};

// Sends one after the other through `port`, each a row under the next key, and measures from
// each answer to each arrival of its event at `subs`.
bool measureLatency(Subscribers& subs, int port, const std::string& cookie, const Options& o,
                    Ids& ids, Latency& out) {
  HttpClient client(static_cast<std::uint16_t>(port));
  std::unordered_map<std::string, Clock::time_point> answered;
  const std::vector<std::string> headers{cookie};
  for (int i = 0; i < o.sends; ++i) {
    std::string row = ids.Next();
    HttpReply r = client.Call("POST", "/api/v1/auth/message",
                              sendBody(ids.Next(), row, keyName(i % o.keys)), headers);
    auto now = Clock::now();
    if (r.status != 204) {
      std::fprintf(stderr, "a send answered %d: %s\n", r.status, r.body.c_str());
      return false;
    }
    answered.emplace(row, now);
    // A pause as between clients' sends, so each is measured on its own rather than queued.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  subs.Stop();
  std::vector<double> us;
  for (const auto& [id, at] : subs.Arrivals()) {
    auto it = answered.find(id);
    if (it == answered.end()) continue;
    double d = std::chrono::duration<double, std::micro>(at - it->second).count();
    if (d < 0) {
      ++out.early;
      d = 0;
    }
    us.push_back(d);
  }
  if (us.empty()) return false;
  std::sort(us.begin(), us.end());
  out.samples = us.size();
  out.p50us = us[us.size() / 2];
  out.p99us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return true;
}

// Sends a second through `port` from o.threads keep-alive clients during o.seconds, under the
// subscribed keys, or under as many keys that nobody listens to (`quiet`).
double sendRate(int port, const std::string& cookie, const Options& o, Ids& ids, bool quiet) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&, t] {
      HttpClient client(static_cast<std::uint16_t>(port));
      const std::vector<std::string> headers{cookie};
      for (int i = t; !stop.load(); i += o.threads) {
        HttpReply r = client.Call(
            "POST", "/api/v1/auth/message",
            sendBody(ids.Next(), ids.Next(), keyName((quiet ? o.keys : 0) + i % o.keys)), headers);
        if (r.status == 204) done.fetch_add(1);
      }
    });
  }
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  stop.store(true);
  for (auto& t : threads) t.join();
  return static_cast<double>(done.load()) /
         std::chrono::duration<double>(Clock::now() - start).count();
}

void printLatency(const char* scope, const Latency& l) {
  std::printf("latency scope=%s samples=%zu p50_us=%.0f p99_us=%.0f early=%zu\n", scope, l.samples,
              l.p50us, l.p99us, l.early);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseArgs(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: murvale_events_bench --port-a N --port-b N --port-off N --pid-a N "
                 "[--connections N] [--keys N] [--sends N] [--seconds S] [--rounds N] "
                 "[--threads N]\n");
    return 2;
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  Ids ids;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%x", std::random_device{}());
  std::string subscriber = session(o.portA, std::string("ev_sub_") + suffix);
  std::string sender = session(o.portA, std::string("ev_send_") + suffix);
  if (subscriber.empty() || sender.empty()) {
    std::fprintf(stderr, "could not sign up and log in\n");
    return 1;
  }

  int status = 0;
  {
    long before = murvale::bench::RssKib(o.pidA);
    Subscribers subs(o.portA, subscriber, o);
    if (!subs.Open()) {
      std::fprintf(stderr, "only %d of %d connections subscribed (%d failed)\n", subs.Synced(),
                   o.connections, subs.Failed());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long after = murvale::bench::RssKib(o.pidA);
    std::printf("memory open=%d before_kib=%ld after_kib=%ld per_connection_kib=%.2f\n",
                o.connections, before, after, static_cast<double>(after - before) / o.connections);
    std::fflush(stdout);

    // The send rates first, while the connections listen, then the latency, which stops them.
    // Each round runs on-off-off-on, so a database that grows slows both sides alike.
    std::vector<double> heard, quiet;
    double onHeard = 0, onQuiet = 0, off = 0;
    for (int r = 0; r < o.rounds; ++r) {
      double a1 = sendRate(o.portA, sender, o, ids, false);
      double q1 = sendRate(o.portA, sender, o, ids, true);
      double b1 = sendRate(o.portOff, sender, o, ids, false);
      double b2 = sendRate(o.portOff, sender, o, ids, false);
      double q2 = sendRate(o.portA, sender, o, ids, true);
      double a2 = sendRate(o.portA, sender, o, ids, false);
      onHeard += a1 + a2;
      onQuiet += q1 + q2;
      off += b1 + b2;
      heard.push_back((a1 + a2) / (b1 + b2));
      quiet.push_back((q1 + q2) / (b1 + b2));
    }
    std::sort(heard.begin(), heard.end());
    std::sort(quiet.begin(), quiet.end());
    double n = 2.0 * o.rounds;
    std::printf("send heard=%.0f quiet=%.0f off=%.0f ratio=%.3f quiet_ratio=%.3f\n", onHeard / n,
                onQuiet / n, off / n, heard[heard.size() / 2], quiet[quiet.size() / 2]);
    std::fflush(stdout);

    Latency one;
    if (!measureLatency(subs, o.portA, sender, o, ids, one)) status = 1;
    printLatency("one", one);
  }
  {
    Subscribers subs(o.portB, subscriber, o);
    if (!subs.Open()) {
      std::fprintf(stderr, "only %d of %d connections subscribed on B\n", subs.Synced(),
                   o.connections);
      return 1;
    }
    Latency two;
    if (!measureLatency(subs, o.portA, sender, o, ids, two)) status = 1;
    printLatency("two", two);
  }
  return status;
}
