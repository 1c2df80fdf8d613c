// The load and fault client of bench/soak and tests/reliability/: many blocking keep-alive
// clients over loopback, each with its own account, driving the server's routes and counting
// every answer against the status its route gives on success.
//
//   soak_client soak   --port P [--pid PID] [--clients 500] [--seconds 120] [--warmup 20]
//                      [--failures FILE]
//   soak_client outage --port P --events FILE [--clients 32] [--seconds 40]
//   soak_client crash  --port P --sends FILE [--clients 16] [--seconds 60]
//   soak_client failover --port P --sends FILE --requests FILE [--events FILE
//                      --events-ports P1,P2...] [--clients 24] [--seconds 60]
//
// soak:   a mix of every route for --seconds after the accounts are set up; reads the server's
//         memory and descriptors from /proc/PID; prints per-route figures and a summary of
//         key=value lines; exits 1 when a figure misses its target. Without --pid (a balancer in
//         front of several servers) there are no memory and descriptor figures. --failures
//         writes one line per request that failed ("start_ms end_ms route status", status 0
//         when no answer came), for the scale-out script to tell where the failures fell.
// outage: a mix of database-bound and file routes; writes one line per request to FILE
//         ("start_ms end_ms route status"), wall-clock milliseconds, for the outage script.
// crash:  message sends with client-chosen ids, one line per send to FILE when it ends
//         ("payload_id rows status", status 0 when no answer came); stops once the server is
//         gone.
// failover: a mix of sends with client-chosen ids, reads, session checks and logins, for the
//         database failover script. Every request goes to --requests ("start_ms end_ms route
//         status"), every send to --sends ("payload_id rows status start_ms end_ms"), so the
//         ones answered 204 can be held against the new primary. With --events-ports one
//         events subscriber per instance port (straight to the instance, past the balancer)
//         writes to --events what it saw ("resync|closed|open port wall_ms"), reconnecting
//         whenever its connection ends.
//
// --host (an IPv4 address, 127.0.0.1 by default) and --port name the server or the balancer.
// Every loop is bounded by --seconds (and a 30 s answer timeout); accounts are named after
// --tag (default: the process id) so runs never collide. Built as murvale_soak_client (bench/,
// Boost.JSON used header-only) on the HTTP client of the tests, tests/support/http_client.h.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <boost/json/src.hpp>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process_args.h"
#include "support/http_client.h"
#include "support/ws_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- options ---------------------------------------------------------------------------------

struct Options {
  std::string mode;
  std::string host = "127.0.0.1";
  int port = 0;
  int pid = 0;
  int clients = 0;
  int seconds = 0;
  int warmup = 20;
  std::string events;
  std::string sends;
  std::string failures;
  std::string requests;
  std::vector<int> eventsPorts;
  std::string tag;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr, "soak_client: %s\n(see the comment at the top of soak_client.cpp)\n", why);
  std::exit(2);
}

// A comma-separated list of ports.
std::vector<int> Ports(const std::string& list) {
  std::vector<int> ports;
  for (std::size_t at = 0; at <= list.size();) {
    std::size_t comma = std::min(list.find(',', at), list.size());
    long n = std::strtol(list.substr(at, comma - at).c_str(), nullptr, 10);
    if (n <= 0 || n > 65535) Usage("bad port in a list of ports");
    ports.push_back(static_cast<int>(n));
    at = comma + 1;
  }
  return ports;
}

Options Parse(int argc, char** argv) {
  Options o;
  if (argc < 2) Usage("no mode");
  o.mode = argv[1];
  for (int i = 2; i < argc; i += 2) {
    std::string key = argv[i];
    if (i + 1 >= argc) Usage("an option lacks its value");
    std::string value = argv[i + 1];
    auto number = [&] {
      char* end = nullptr;
      long n = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || n < 0 || n > 1000000) Usage("bad number");
      return static_cast<int>(n);
    };
    if (key == "--port")
      o.port = number();
    else if (key == "--pid")
      o.pid = number();
    else if (key == "--clients")
      o.clients = number();
    else if (key == "--seconds")
      o.seconds = number();
    else if (key == "--warmup")
      o.warmup = number();
    else if (key == "--events")
      o.events = value;
    else if (key == "--sends")
      o.sends = value;
    else if (key == "--tag")
      o.tag = value;
    else if (key == "--host")
      o.host = value;
    else if (key == "--failures")
      o.failures = value;
    else if (key == "--requests")
      o.requests = value;
    else if (key == "--events-ports")
      o.eventsPorts = Ports(value);
    else
      Usage("unknown option");
  }
  if (o.port == 0) Usage("--port is required");
  if (o.tag.empty()) o.tag = std::to_string(getpid());
  auto defaults = [&](int clients, int seconds) {
    if (o.clients == 0) o.clients = clients;
    if (o.seconds == 0) o.seconds = seconds;
  };
  if (o.mode == "soak") {
    defaults(500, 120);
  } else if (o.mode == "outage") {
    defaults(32, 40);
    if (o.events.empty()) Usage("outage needs --events");
  } else if (o.mode == "crash") {
    defaults(16, 60);
    if (o.sends.empty()) Usage("crash needs --sends");
  } else if (o.mode == "failover") {
    defaults(24, 60);
    if (o.sends.empty() || o.requests.empty()) Usage("failover needs --sends and --requests");
    if (!o.eventsPorts.empty() && o.events.empty()) Usage("--events-ports needs --events");
  } else {
    Usage("unknown mode");
  }
  return o;
}

// ---- small helpers ---------------------------------------------------------------------------

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
             static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
             static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63],
            kAlphabet[n & 63]};
  }
  if (i + 1 == bytes.size()) {
    auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
             static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

std::string Quote(std::string_view s) {
  return boost::json::serialize(boost::json::value(boost::json::string_view(s)));
}

class Random {
 public:
  explicit Random(std::uint64_t seed) : gen_(seed) {}
  std::uint64_t Next() { return gen_(); }
  int Below(int n) { return static_cast<int>(gen_() % static_cast<std::uint64_t>(n)); }
  std::string Uuid() {
    std::uint64_t a = gen_(), b = gen_();
    a = (a & ~0xF000ull) | 0x4000ull;                         // version 4
    b = (b & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // variant
    char out[40];
    std::snprintf(out, sizeof out,
                  "%08" PRIx64 "-%04" PRIx64 "-%04" PRIx64 "-%04" PRIx64 "-%012" PRIx64, a >> 32,
                  (a >> 16) & 0xFFFF, a & 0xFFFF, b >> 48,
                  static_cast<std::uint64_t>(b & 0xFFFFFFFFFFFFull));
    return out;
  }
  std::string Bytes(std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen_() & 0xFF);
    return s;
  }

 private:
  std::mt19937_64 gen_;
};

// ---- HTTP over one keep-alive connection ------------------------------------------------------

using murvale::testing::HttpClient;
using Reply = murvale::testing::HttpReply;  // status 0 when no answer came, and `error` says why

murvale::testing::HttpClientOptions ClientOptions(const std::string& host, int port) {
  murvale::testing::HttpClientOptions options;
  options.host = host;
  options.port = static_cast<std::uint16_t>(port);
  options.noDelay = true;
  return options;
}

// ---- routes and their figures ----------------------------------------------------------------

enum Route {
  kSignup,
  kLogin,
  kLogout,
  kCheck,
  kChangePassword,
  kMessageExpiry,
  kProfileImage,
  kUsers,
  kFriendRequests,
  kFriendRequestCreate,
  kFriendRequestQr,
  kFriendRequestAccept,
  kFriendRequestReject,
  kConversations,
  kConversationDetails,
  kConversationCreate,
  kConversationUpdate,
  kConversationImage,
  kMessageSend,
  kMessageSendFile,
  kMessages,
  kFiles,
  kFilesRange,
  kRouteCount
};

struct RouteInfo {
  const char* name;
  int success;  // the status the route answers when it succeeds
};

constexpr RouteInfo kRoutes[kRouteCount] = {
    {"POST /api/v1/signup", 204},
    {"POST /api/v1/login", 200},
    {"GET /api/v1/logout", 200},
    {"GET /auth/check", 200},
    {"POST /auth/change_password", 204},
    {"POST /auth/message_expiry", 204},
    {"POST /auth/image", 204},
    {"GET /auth/users", 200},
    {"GET /auth/friend_requests", 200},
    {"POST /auth/friend_request", 200},
    {"POST /auth/friend_request/qr_code", 200},
    {"POST /auth/friend_request/{id}", 204},
    {"DELETE /auth/friend_request/{id}", 204},
    {"GET /auth/conversations", 200},
    {"GET /auth/conversation_details", 200},
    {"POST /auth/conversations", 204},
    {"PUT /auth/conversations", 204},
    {"POST /auth/conversations/{id}/image", 204},
    {"POST /auth/message (text)", 204},
    {"POST /auth/message (file)", 204},
    {"GET /auth/messages/{key}", 200},
    {"GET /files/{name}", 200},
    {"GET /files/{name} (range)", 206},
};

// Latencies in buckets eight to each doubling of microseconds (9% wide).
constexpr int kPerDoubling = 8;
constexpr int kBuckets = 40 * kPerDoubling;

int BucketOf(std::uint64_t micros) {
  if (micros <= 1) return 0;
  int b = static_cast<int>(std::log2(static_cast<double>(micros)) * kPerDoubling);
  return std::min(b, kBuckets - 1);
}
double BucketTopMs(int bucket) {
  return std::exp2(static_cast<double>(bucket + 1) / kPerDoubling) / 1000.0;
}

struct RouteStats {
  std::uint64_t sent = 0;
  std::uint64_t unexpected = 0;  // answered, with another status
  std::uint64_t noAnswer = 0;    // connection errors
  std::uint64_t buckets[kBuckets] = {};
  std::uint64_t maxMicros = 0;
  std::vector<std::string> samples;  // the first few unexpected answers
  std::map<int, std::uint64_t> byStatus;  // failed requests by status (0: no answer)

  void Add(const RouteStats& o) {
    sent += o.sent;
    unexpected += o.unexpected;
    noAnswer += o.noAnswer;
    for (int i = 0; i < kBuckets; ++i) buckets[i] += o.buckets[i];
    maxMicros = std::max(maxMicros, o.maxMicros);
    for (auto [status, n] : o.byStatus) byStatus[status] += n;
    for (const auto& s : o.samples) {
      if (samples.size() < 5) samples.push_back(s);
    }
  }
  // The upper bound of the bucket holding quantile q, in milliseconds.
  double QuantileMs(double q) const {
    std::uint64_t total = 0;
    for (auto b : buckets) total += b;
    if (total == 0) return 0;
    auto rank = static_cast<std::uint64_t>(q * static_cast<double>(total));
    std::uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
      seen += buckets[i];
      if (seen > rank) return std::min(BucketTopMs(i), static_cast<double>(maxMicros) / 1000.0);
    }
    return static_cast<double>(maxMicros) / 1000.0;
  }
};

// ---- one simulated user -------------------------------------------------------------------------

struct Shared {
  Options options;
  std::vector<std::string> userIds;  // filled during set-up, read after the barrier
  std::atomic<bool> counting{false};
};

class User {
 public:
  User(Shared& shared, int index)
      : shared_(shared),
        index_(index),
        http_(ClientOptions(shared.options.host, shared.options.port)),
        random_(0x5eed0000u + static_cast<std::uint64_t>(index) * 7919u + WallMs()),
        name_("soak-" + shared.options.tag + "-" + std::to_string(index)),
        password_("pw-" + std::to_string(index)),
        key_("ak-" + shared.options.tag + "-" + std::to_string(index)) {}

  // Sign-up and login; false (with a message) when either fails.
  bool SetUp(std::string& why) {
    Reply r = Do(kSignup, "POST", "/api/v1/signup", SignupBody(name_));
    if (r.status != 204) {
      why = "sign-up answered " + std::to_string(r.status) + " " + r.error + r.body;
      return false;
    }
    std::string cookie;
    r = Login(cookie);
    if (r.status != 200) {
      why = "login answered " + std::to_string(r.status) + " " + r.error + r.body;
      return false;
    }
    cookie_ = "Cookie: " + cookie;
    auto doc = boost::json::parse(r.body);
    userId_ = std::string(doc.at("user_id").as_string());
    return true;
  }

  const std::string& UserId() const { return userId_; }
  void Disconnect() { http_.Close(); }
  const RouteStats& Stats(Route r) const { return stats_[r]; }
  const std::vector<std::string>& Failures() const { return failures_; }

  // Seeds what the reads read: a conversation and a file message.
  void Prepare() {
    partnerId_ =
        shared_.userIds[static_cast<std::size_t>(index_ ^ 1) < shared_.userIds.size() ? index_ ^ 1
                                                                                      : index_];
    partnerKey_ =
        "ak-" + shared_.options.tag + "-" +
        std::to_string(static_cast<std::size_t>(index_ ^ 1) < shared_.userIds.size() ? index_ ^ 1
                                                                                     : index_);
    CreateConversation();
    SendMessage(true);
    ReadMessages();
  }

  // One operation of the soak's mix, chosen by weight.
  void SoakStep() {
    static constexpr std::pair<int, int> kMix[] = {
        {0, 20},  // read messages
        {1, 14},  // send a text message
        {2, 2},   // send a file message
        {3, 8},   // check
        {4, 8},   // conversation list
        {5, 5},   // conversation details
        {6, 6},   // friend request list
        {7, 5},   // user search
        {8, 6},   // a file
        {9, 2},   // a range of a file
        {10, 4},  // a friend request, accepted or rejected
        {11, 1},  // QR-code friendship
        {12, 2},  // new conversation
        {13, 2},  // rename a conversation
        {14, 1},  // conversation image
        {15, 1},  // profile image
        {16, 2},  // message expiry
        {17, 1},  // sign-up
        {18, 1},  // login and logout
        {19, 1},  // change password
    };
    static constexpr int kTotal = [] {
      int t = 0;
      for (auto [op, w] : kMix) t += w;
      return t;
    }();
    int pick = random_.Below(kTotal);
    int op = 0;
    for (auto [o, w] : kMix) {
      if (pick < w) {
        op = o;
        break;
      }
      pick -= w;
    }
    switch (op) {
      case 0:
        ReadMessages();
        break;
      case 1:
        SendMessage(false);
        break;
      case 2:
        SendMessage(true);
        break;
      case 3:
        Do(kCheck, "GET", "/api/v1/auth/check", "", cookie_);
        break;
      case 4:
        Do(kConversations, "GET", "/api/v1/auth/conversations", "", cookie_);
        break;
      case 5:
        ConversationDetails();
        break;
      case 6:
        Do(kFriendRequests, "GET", "/api/v1/auth/friend_requests", "", cookie_);
        break;
      case 7:
        Do(kUsers, "GET",
           "/api/v1/auth/users?username=soak-" + shared_.options.tag + "-" +
               std::to_string(random_.Below(static_cast<int>(shared_.userIds.size()))),
           "", cookie_);
        break;
      case 8:
        GetFile(false);
        break;
      case 9:
        GetFile(true);
        break;
      case 10:
        FriendRequest();
        break;
      case 11:
        QrCode();
        break;
      case 12:
        CreateConversation();
        break;
      case 13:
        UpdateConversation();
        break;
      case 14:
        ConversationImage();
        break;
      case 15:
        Do(kProfileImage, "POST", "/api/v1/auth/image", Attachment(2048), cookie_);
        break;
      case 16: {
        static constexpr const char* kValues[] = {"one_hour", "one_day", "no_expiry"};
        Do(kMessageExpiry, "POST", "/api/v1/auth/message_expiry",
           std::string(R"({"message_expiry":")") + kValues[random_.Below(3)] + "\"}", cookie_);
        break;
      }
      case 17:
        Do(kSignup, "POST", "/api/v1/signup", SignupBody(name_ + "-" + std::to_string(signups_++)));
        break;
      case 18:
        LoginLogout();
        break;
      case 19:
        Do(kChangePassword, "POST", "/api/v1/auth/change_password",
           R"({"old_password":)" + Quote(password_) + R"(,"new_password":)" + Quote(password_) +
               R"(,"new_password_confirm":)" + Quote(password_) + R"(,"private_key":"priv"})",
           cookie_);
        break;
    }
  }

  // One step of the outage mix: database-bound routes and a file that needs no database.
  void OutageStep(std::vector<std::string>& events) {
    static constexpr Route kOrder[] = {kCheck, kMessageSend, kMessages,
                                       kLogin, kFiles,       kConversations};
    Route route = kOrder[step_++ % std::size(kOrder)];
    std::int64_t start = WallMs();
    Reply r;
    std::string cookie;
    switch (route) {
      case kCheck:
        r = Do(kCheck, "GET", "/api/v1/auth/check", "", cookie_);
        break;
      case kMessageSend:
        r = SendMessage(false);
        break;
      case kMessages:
        r = ReadMessages();
        break;
      case kLogin:
        r = Login(cookie);
        break;
      case kFiles:
        r = GetFile(false);
        break;
      default:
        r = Do(kConversations, "GET", "/api/v1/auth/conversations", "", cookie_);
        break;
    }
    events.push_back(std::to_string(start) + " " + std::to_string(WallMs()) + " " +
                     std::to_string(route) + " " + std::to_string(r.status));
  }

  // One send of the crash run: a payload and 1 to 4 rows with ids chosen here, every fourth
  // with a file. False once the server is gone.
  bool CrashStep(std::vector<std::string>& sends) {
    std::string payload = random_.Uuid();
    int rows = 1 + random_.Below(4);
    bool file = random_.Below(4) == 0;
    Reply r = SendMessageWithIds(payload, rows, file);
    // A send whose connection could not even be opened never left this process.
    if (r.status == 0 && r.error.rfind("connect:", 0) == 0) return false;
    sends.push_back(payload + " " + std::to_string(rows) + " " + std::to_string(r.status));
    return true;
  }

  // One step of the failover mix: sends with ids chosen here (four in ten), reads, session
  // checks and a login now and then.
  void FailoverStep(std::vector<std::string>& requests, std::vector<std::string>& sends) {
    static constexpr Route kOrder[] = {kMessageSend, kMessages, kCheck,    kMessageSend, kMessages,
                                       kMessageSend, kCheck,    kMessages, kMessageSend, kLogin};
    Route route = kOrder[step_++ % std::size(kOrder)];
    const std::int64_t start = WallMs();
    Reply r;
    std::string cookie;
    switch (route) {
      case kMessageSend: {
        std::string payload = random_.Uuid();
        int rows = 1 + random_.Below(3);
        r = SendMessageWithIds(payload, rows, false);
        sends.push_back(payload + " " + std::to_string(rows) + " " + std::to_string(r.status) +
                        " " + std::to_string(start) + " " + std::to_string(WallMs()));
        break;
      }
      case kMessages:
        r = ReadMessages();
        break;
      case kCheck:
        r = Do(kCheck, "GET", "/api/v1/auth/check", "", cookie_);
        break;
      default:
        r = Login(cookie);
        break;
    }
    requests.push_back(std::to_string(start) + " " + std::to_string(WallMs()) + " " +
                       std::to_string(route) + " " + std::to_string(r.status));
    // A 503 says when to come back; a client that honours it does not hammer the gap.
    if (r.status == 503) std::this_thread::sleep_for(100ms);
  }

 private:
  // `header`: one header line (without its line break), or none when empty.
  Reply Do(Route route, std::string_view method, const std::string& target,
           const std::string& body = "", const std::string& header = "") {
    auto start = Clock::now();
    const std::int64_t startMs = WallMs();
    Reply r = http_.Call(method, target, body,
                         header.empty() ? std::span<const std::string>() : std::span(&header, 1));
    auto micros = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    if (!shared_.counting.load(std::memory_order_relaxed)) return r;
    RouteStats& s = stats_[route];
    ++s.sent;
    ++s.buckets[BucketOf(micros)];
    s.maxMicros = std::max(s.maxMicros, micros);
    if (r.status != kRoutes[route].success) {
      failures_.push_back(std::to_string(startMs) + " " + std::to_string(WallMs()) + " " +
                          std::to_string(route) + " " + std::to_string(r.status));
      ++s.byStatus[r.status];
    }
    if (r.status == 0) {
      ++s.noAnswer;
      if (s.samples.size() < 5) s.samples.push_back("no answer: " + r.error);
    } else if (r.status != kRoutes[route].success) {
      ++s.unexpected;
      if (s.samples.size() < 5) {
        s.samples.push_back(std::to_string(r.status) + " " + r.body.substr(0, 120));
      }
    }
    return r;
  }

  std::string SignupBody(const std::string& name) const {
    return R"({"username":)" + Quote(name) + R"(,"password":)" + Quote(password_) +
           R"(,"confirm_password":)" + Quote(password_) +
           R"(,"asymmetric_private_key":"priv","asymmetric_public_key":"pub",)"
           R"("symmetric_key":"sym"})";
  }

  Reply Login(std::string& cookie) {
    Reply r = Do(kLogin, "POST", "/api/v1/login",
                 R"({"username":)" + Quote(name_) + R"(,"password":)" + Quote(password_) + "}");
    if (auto setCookie = r.Get("Set-Cookie")) cookie = setCookie->substr(0, setCookie->find(';'));
    return r;
  }

  void LoginLogout() {
    std::string cookie;
    Reply r = Login(cookie);
    if (r.status != 200 || cookie.empty()) return;
    Do(kLogout, "GET", "/api/v1/logout", "", "Cookie: " + cookie);
  }

  std::string Attachment(std::size_t bytes) {
    return R"({"mimetype":"image/png","extension":"png","data":")" + Base64(random_.Bytes(bytes)) +
           "\"}";
  }

  std::string FriendRow(const std::string& owner) {
    return R"({"user_id":")" + owner + R"(","friend_id":"enc-)" + random_.Uuid() +
           R"(","friend_username":"enc-name","friend_image_path":"",)"
           R"("asymmetric_public_key":"enc-pub","symmetric_key":"enc-sym"})";
  }

  // A pending request in this user's own list, then accepted (adding the partner's row) or
  // rejected.
  void FriendRequest() {
    Reply r = Do(kFriendRequestCreate, "POST", "/api/v1/auth/friend_request", FriendRow(userId_),
                 cookie_);
    if (r.status != 200) return;
    std::string id(boost::json::parse(r.body).at("id").as_string());
    if (random_.Below(2) == 0) {
      Do(kFriendRequestAccept, "POST", "/api/v1/auth/friend_request/" + id, FriendRow(partnerId_),
         cookie_);
    } else {
      Do(kFriendRequestReject, "DELETE", "/api/v1/auth/friend_request/" + id, "", cookie_);
    }
  }

  void QrCode() {
    Do(kFriendRequestQr, "POST", "/api/v1/auth/friend_request/qr_code",
       "[" + FriendRow(userId_) + "," + FriendRow(partnerId_) + "]", cookie_);
  }

  std::string Member(const std::string& key) {
    return R"({"id":")" + random_.Uuid() +
           R"(","user_id":"enc-uid","username":"enc-name","admin":"enc-admin",)"
           R"("association_key":")" +
           key + R"(","public_key":"enc-pk"})";
  }

  void CreateConversation() {
    std::string id = random_.Uuid();
    Reply r =
        Do(kConversationCreate, "POST", "/api/v1/auth/conversations",
           R"({"id":")" + id + R"(","name":"enc-name","two_user":"enc-two","users":[)" +
               Member(key_) + "," + Member(partnerKey_) + R"(],"user_conversations":[{"id":")" +
               random_.Uuid() + R"(","user_id":")" + userId_ +
               R"(","conversation_detail_id":"enc-cid","admin":"enc-admin",)"
               R"("symmetric_key":"enc-sym"}]})",
           cookie_);
    if (r.status == 204) Remember(conversations_, id, 8);
  }

  void UpdateConversation() {
    if (conversations_.empty()) return CreateConversation();
    Do(kConversationUpdate, "PUT", "/api/v1/auth/conversations",
       R"({"id":")" + Pick(conversations_) + R"(","name":"enc-renamed-)" +
           std::to_string(random_.Below(1000)) + "\"}",
       cookie_);
  }

  void ConversationImage() {
    if (conversations_.empty()) return CreateConversation();
    Do(kConversationImage, "POST", "/api/v1/auth/conversations/" + Pick(conversations_) + "/image",
       Attachment(2048), cookie_);
  }

  void ConversationDetails() {
    if (conversations_.empty()) return CreateConversation();
    std::string ids = Pick(conversations_);
    if (conversations_.size() > 1) ids += "," + Pick(conversations_);
    Do(kConversationDetails, "GET",
       "/api/v1/auth/conversation_details?conversation_detail_ids=" + ids, "", cookie_);
  }

  std::string MessageBody(const std::string& payload, int rows, bool file) {
    std::string body = R"([{"message_data":{"id":")" + payload + "\",";
    if (file) {
      body += R"("data":"","attachment":{"mimetype":"image/png","extension":"png","data":")" +
              Base64(random_.Bytes(4096)) + "\"},";
    } else {
      body += R"("data":")" + Base64(random_.Bytes(120)) + "\",";
    }
    body += R"("sender_id":"enc-sender","symmetric_key":"enc-key"},"message":[)";
    for (int i = 0; i < rows; ++i) {
      body += std::string(i ? "," : "") + R"({"id":")" + random_.Uuid() +
              R"(","message_data_id":")" + payload + R"(","symmetric_key":"enc-rk",)" +
              R"("association_key":")" + (i % 2 ? partnerKey_ : key_) + R"(","expiry":""})";
    }
    return body + "]}]";
  }

  Reply SendMessage(bool file) {
    return Do(file ? kMessageSendFile : kMessageSend, "POST", "/api/v1/auth/message",
              MessageBody(random_.Uuid(), 2, file), cookie_);
  }

  Reply SendMessageWithIds(const std::string& payload, int rows, bool file) {
    return Do(file ? kMessageSendFile : kMessageSend, "POST", "/api/v1/auth/message",
              MessageBody(payload, rows, file), cookie_);
  }

  // Reads the newest page of this user's key and remembers the files it links.
  Reply ReadMessages() {
    Reply r = Do(kMessages, "GET", "/api/v1/auth/messages/" + key_, "", cookie_);
    if (r.status != 200) return r;
    boost::system::error_code ec;
    auto doc = boost::json::parse(r.body, ec);
    if (ec || !doc.is_array()) return r;
    for (const auto& row : doc.as_array()) {
      const auto* data = row.as_object().if_contains("message_data");
      if (!data || !data->is_object()) continue;
      const auto* attachment = data->as_object().if_contains("attachment");
      if (!attachment || !attachment->is_object()) continue;
      const auto* link = attachment->as_object().if_contains("image_link");
      if (link && link->is_string() && !link->as_string().empty()) {
        Remember(files_, std::string(link->as_string()), 16);
      }
    }
    return r;
  }

  Reply GetFile(bool range) {
    if (files_.empty()) return ReadMessages();
    if (range) {
      return Do(kFilesRange, "GET", "/files/" + Pick(files_), "", "Range: bytes=0-99");
    }
    return Do(kFiles, "GET", "/files/" + Pick(files_));
  }

  void Remember(std::vector<std::string>& list, std::string value, std::size_t keep) {
    if (std::find(list.begin(), list.end(), value) != list.end()) return;
    if (list.size() >= keep) list.erase(list.begin());
    list.push_back(std::move(value));
  }
  const std::string& Pick(const std::vector<std::string>& list) {
    return list[static_cast<std::size_t>(random_.Below(static_cast<int>(list.size())))];
  }

  Shared& shared_;
  int index_;
  HttpClient http_;
  Random random_;
  std::string name_, password_, key_;
  std::string cookie_, userId_, partnerId_, partnerKey_;
  std::vector<std::string> conversations_, files_;
  std::vector<std::string> failures_;  // requests answered otherwise, while counting
  int signups_ = 0;
  unsigned step_ = 0;
  RouteStats stats_[kRouteCount];
};

// ---- the server's process ------------------------------------------------------------------

long Descriptors(int pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// The descriptor count once it has held still for a second (connections the server is closing
// linger briefly), or the last count after 20 s.
long SettledDescriptors(int pid) {
  long last = Descriptors(pid);
  int still = 0;
  for (int i = 0; i < 100 && still < 5; ++i) {
    std::this_thread::sleep_for(200ms);
    long now = Descriptors(pid);
    still = now == last ? still + 1 : 0;
    last = now;
  }
  return last;
}

// ---- modes -----------------------------------------------------------------------------------

// The users of a run on one thread each. Every thread passes Sync() at the same points as the
// main thread: after set-up, after seeding (connections closed), and before the load.
class Crowd {
 public:
  explicit Crowd(Shared& shared) : shared_(shared), sync_(shared.options.clients + 1) {
    const int n = shared.options.clients;
    shared.userIds.assign(static_cast<std::size_t>(n), "");
    for (int i = 0; i < n; ++i) users_.push_back(std::make_unique<User>(shared, i));
  }

  // Starts the threads; `load(user, index)` runs after the third Sync when set-up succeeded.
  template <class Load>
  void Start(bool seed, Load load) {
    for (int i = 0; i < shared_.options.clients; ++i) {
      threads_.emplace_back([this, i, seed, load] {
        User& u = *users_[static_cast<std::size_t>(i)];
        std::string reason;
        if (u.SetUp(reason)) {
          shared_.userIds[static_cast<std::size_t>(i)] = u.UserId();
        } else {
          std::lock_guard lock(mu_);
          if (failures_++ == 0) why_ = reason;
        }
        sync_.arrive_and_wait();
        bool run = Ok();
        if (run && seed) u.Prepare();
        u.Disconnect();
        sync_.arrive_and_wait();
        sync_.arrive_and_wait();
        if (run) load(u, i);
        u.Disconnect();
      });
    }
  }
  void Sync() { sync_.arrive_and_wait(); }
  // For the modes with a fault: through set-up and seeding, then READY for the script that
  // starts the fault, then until the load ends. False when a set-up failed.
  bool LoadUntilDone() {
    Sync();
    if (!Ok()) std::fprintf(stderr, "soak_client: %s\n", Why().c_str());
    Sync();
    Sync();
    std::printf("READY\n");
    std::fflush(stdout);
    Join();
    return Ok();
  }
  void Join() {
    for (auto& t : threads_) t.join();
  }
  bool Ok() {
    std::lock_guard lock(mu_);
    return failures_ == 0;
  }
  std::string Why() {
    std::lock_guard lock(mu_);
    return std::to_string(failures_) + " set-ups failed, first: " + why_;
  }
  std::vector<std::unique_ptr<User>>& Users() { return users_; }

 private:
  Shared& shared_;
  std::barrier<> sync_;
  std::vector<std::unique_ptr<User>> users_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  int failures_ = 0;
  std::string why_;
};

// Writes `lines` of all users to `path`, one per line.
bool WriteLines(const std::string& path, const std::vector<std::vector<std::string>>& lines) {
  std::ofstream out(path, std::ios::trunc);
  for (const auto& per : lines) {
    for (const auto& line : per) out << line << '\n';
  }
  out.flush();
  return static_cast<bool>(out);
}

int Soak(const Options& o) {
  Shared shared;
  shared.options = o;
  Crowd crowd(shared);
  crowd.Start(true, [&](User& u, int) {
    auto end = Clock::now() + std::chrono::seconds(o.seconds);
    while (Clock::now() < end) u.SoakStep();
  });
  crowd.Sync();
  if (!crowd.Ok()) std::fprintf(stderr, "soak_client: %s\n", crowd.Why().c_str());
  crowd.Sync();
  // Set-up done and every client connection closed: the baseline.
  const bool watched = o.pid != 0;
  const long fdsBefore = watched ? SettledDescriptors(o.pid) : -1;
  const long rssStart = watched ? murvale::bench::RssKib(o.pid) : -1;
  shared.counting = true;
  auto started = Clock::now();
  crowd.Sync();
  std::printf("READY\n");
  std::fflush(stdout);

  long rssWarm = -1, rssMax = -1, rssEnd = -1;
  std::vector<long> timeline;
  for (int second = 1; second <= o.seconds; ++second) {
    std::this_thread::sleep_until(started + std::chrono::seconds(second));
    long rss = watched ? murvale::bench::RssKib(o.pid) : -1;
    if (watched) timeline.push_back(rss);
    if (second == std::min(o.warmup, o.seconds)) rssWarm = rss;
    if (second >= o.warmup) rssMax = std::max(rssMax, rss);
    rssEnd = rss;
  }
  crowd.Join();
  shared.counting = false;
  double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  const long fdsAfter = watched ? SettledDescriptors(o.pid) : -1;
  const long rssSettled = watched ? murvale::bench::RssKib(o.pid) : -1;

  RouteStats total;
  std::printf("%-40s %9s %10s %9s %8s %8s %9s\n", "route", "requests", "unexpected", "no-answer",
              "p50 ms", "p99 ms", "max ms");
  for (int r = 0; r < kRouteCount; ++r) {
    RouteStats s;
    for (auto& u : crowd.Users()) s.Add(u->Stats(static_cast<Route>(r)));
    total.Add(s);
    std::printf("%-40s %9" PRIu64 " %10" PRIu64 " %9" PRIu64 " %8.1f %8.1f %9.1f\n",
                kRoutes[r].name, s.sent, s.unexpected, s.noAnswer, s.QuantileMs(0.5),
                s.QuantileMs(0.99), static_cast<double>(s.maxMicros) / 1000.0);
    for (const auto& sample : s.samples) std::printf("    e.g. %s\n", sample.c_str());
  }
  if (watched) {
    std::printf("RSS each second (KiB):");
    for (long v : timeline) std::printf(" %ld", v);
    std::printf("\n");
  }
  std::string byStatus;
  for (auto [status, n] : total.byStatus) {
    byStatus += (byStatus.empty() ? "" : ",") + std::to_string(status) + ":" + std::to_string(n);
  }
  if (!o.failures.empty()) {
    std::vector<std::vector<std::string>> lines;
    for (auto& u : crowd.Users()) lines.push_back(u->Failures());
    if (!WriteLines(o.failures, lines))
      std::fprintf(stderr, "soak_client: cannot write failures\n");
  }

  double growth = rssWarm > 0
                      ? 100.0 * static_cast<double>(rssEnd - rssWarm) / static_cast<double>(rssWarm)
                      : -1;
  bool pass = crowd.Ok() && total.unexpected == 0 && total.noAnswer == 0 &&
              (!watched || (growth <= 10.0 && fdsBefore == fdsAfter)) && total.sent > 0;
  std::printf(
      "summary clients=%d seconds=%.1f requests=%" PRIu64 " rate=%.0f unexpected=%" PRIu64
      " connection_errors=%" PRIu64
      " rss_start_kib=%ld rss_warm_kib=%ld rss_end_kib=%ld rss_max_kib=%ld rss_settled_kib=%ld"
      " rss_growth_pct=%.1f fds_before=%ld fds_after=%ld p50_ms=%.1f p99_ms=%.1f max_ms=%.1f"
      " failed_by_status=%s result=%s\n",
      o.clients, elapsed, total.sent, static_cast<double>(total.sent) / elapsed, total.unexpected,
      total.noAnswer, rssStart, rssWarm, rssEnd, rssMax, rssSettled, growth, fdsBefore, fdsAfter,
      total.QuantileMs(0.5), total.QuantileMs(0.99), static_cast<double>(total.maxMicros) / 1000.0,
      byStatus.empty() ? "none" : byStatus.c_str(), pass ? "pass" : "FAIL");
  return pass ? 0 : 1;
}

// Runs every client's `step` (which returns false to stop early) until the run's time is up,
// then writes the lines each client recorded to `path`. Prints READY once the clients are set
// up, for the script that starts the fault.
template <class Step>
int RunRecorded(const Options& o, bool signup, const std::string& path, Step step) {
  Shared shared;
  shared.options = o;
  Crowd crowd(shared);
  std::vector<std::vector<std::string>> lines(static_cast<std::size_t>(o.clients));
  crowd.Start(signup, [&](User& u, int i) {
    auto end = Clock::now() + std::chrono::seconds(o.seconds);
    while (Clock::now() < end && step(u, lines[static_cast<std::size_t>(i)])) {
    }
  });
  const bool ok = crowd.LoadUntilDone();
  return WriteLines(path, lines) && ok ? 0 : 1;
}

int Outage(const Options& o) {
  return RunRecorded(o, true, o.events, [](User& u, std::vector<std::string>& events) {
    u.OutageStep(events);
    return true;
  });
}

// One subscriber of the events channel on one instance: an account of its own, then a
// connection that is opened again whenever it ends, every resync, close and open noted with its
// wall-clock time, until `stop`.
void Subscribe(const Options& o, int port, const std::atomic<bool>& stop,
               std::vector<std::string>& out, std::mutex& mu) {
  HttpClient http(ClientOptions(o.host, port));
  const std::string name = "sub-" + o.tag + "-" + std::to_string(port);
  const std::string body = R"({"username":)" + Quote(name) +
                           R"(,"password":"pw","confirm_password":"pw",)"
                           R"("asymmetric_private_key":"priv","asymmetric_public_key":"pub",)"
                           R"("symmetric_key":"sym"})";
  auto note = [&](const char* what) {
    std::lock_guard lock(mu);
    out.push_back(std::string(what) + " " + std::to_string(port) + " " + std::to_string(WallMs()));
  };
  std::string cookie;
  while (cookie.empty() && !stop) {
    http.Call("POST", "/api/v1/signup", body);
    Reply r = http.Call("POST", "/api/v1/login",
                        R"({"username":)" + Quote(name) + R"(,"password":"pw"})");
    if (auto setCookie = r.Get("Set-Cookie"); r.status == 200 && setCookie) {
      cookie = "Cookie: " + setCookie->substr(0, setCookie->find(';'));
    } else {
      std::this_thread::sleep_for(200ms);
    }
  }
  http.Close();
  while (!stop) {
    murvale::testing::WsClient ws;
    if (ws.Connect(static_cast<std::uint16_t>(port), cookie) != 101) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    note("open");
    ws.SendText(R"({"subscribe": ["sub-)" + o.tag + "\"]}");
    while (!stop) {
      auto frame = ws.Next(200ms);
      if (frame && frame->find("\"resync\"") != std::string::npos) note("resync");
      if (!frame && ws.WaitClosed(0ms) != -1) {
        note("closed");
        break;
      }
    }
  }
}

int Failover(const Options& o) {
  std::vector<std::string> events;
  std::mutex eventsMu;
  std::atomic<bool> stop{false};
  std::vector<std::thread> subscribers;
  for (int port : o.eventsPorts) {
    subscribers.emplace_back([&, port] { Subscribe(o, port, stop, events, eventsMu); });
  }
  Shared shared;
  shared.options = o;
  Crowd crowd(shared);
  const auto n = static_cast<std::size_t>(o.clients);
  std::vector<std::vector<std::string>> requests(n), sends(n);
  crowd.Start(true, [&](User& u, int i) {
    auto end = Clock::now() + std::chrono::seconds(o.seconds);
    const auto at = static_cast<std::size_t>(i);
    while (Clock::now() < end) u.FailoverStep(requests[at], sends[at]);
  });
  const bool ok = crowd.LoadUntilDone();
  // A resync that follows the last fault closely is still seen.
  std::this_thread::sleep_for(2s);
  stop = true;
  for (auto& t : subscribers) t.join();
  bool written = WriteLines(o.requests, requests) && WriteLines(o.sends, sends) &&
                 (o.events.empty() || WriteLines(o.events, {events}));
  return written && ok ? 0 : 1;
}

int Crash(const Options& o) {
  return RunRecorded(o, false, o.sends, [](User& u, std::vector<std::string>& sends) {
    return u.CrashStep(sends);
  });
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  if (o.mode == "soak") return Soak(o);
  if (o.mode == "outage") return Outage(o);
  if (o.mode == "failover") return Failover(o);
  return Crash(o);
}
