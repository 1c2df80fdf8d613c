// Hostile and malformed input against the whole server: oversized and slow requests, bytes the
// decoders must survive, SQL and path metacharacters, and header values built to cost work.
// Every case must get the answer its route gives for that failure, without a crash, a hang or
// a descriptor left open.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/routes.h"
#include "http/router.h"
#include "http/server.h"
#include "json/reader.h"
#include "support/app_server.h"

namespace murvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::string JsonString(std::string_view text) {
  return boost::json::serialize(boost::json::value(boost::json::string_view(text)));
}

// Percent-encodes every byte but the unreserved ones, for path segments and query values.
std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

std::string Text(const boost::json::value& v, std::string_view key) {
  const auto& s = v.at(key).as_string();
  return std::string(s.data(), s.size());
}

using testing::HttpClient;

// Sends `bytes` one at a time, `gap` apart, stopping early when the server closes. True when the
// server closed the connection before the last byte went out.
bool ClosedWhileTrickling(HttpClient& peer, std::string_view bytes, std::chrono::milliseconds gap) {
  for (char c : bytes) {
    if (!peer.Send(std::string_view(&c, 1)) || peer.Receive(gap) == HttpClient::Wait::kClosed) {
      return true;
    }
  }
  return false;
}

// True when the server closes the connection within `bound`; what it sent is kept in buffered().
bool ClosedWithin(HttpClient& peer, std::chrono::seconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (peer.Receive(100ms) == HttpClient::Wait::kClosed) return true;
  }
  return false;
}

class HostileInputTest : public testing::SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    if (HasFatalFailure()) return;
    // Each I/O thread keeps a database connection of its own for reads, opened by its first
    // read; new connections take the threads in turn, so a few checks open them all.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Call("GET", "/check").status, 200);
    ClearLog();
    descriptors_ = OpenDescriptors();
  }

  void TearDown() override {
    // Closed connections linger for a moment on the server's side; give them a bounded while.
    std::size_t open = OpenDescriptors();
    for (int i = 0; i < 100 && open > descriptors_; ++i) {
      std::this_thread::sleep_for(100ms);
      open = OpenDescriptors();
    }
    EXPECT_LE(open, descriptors_) << "descriptors left open";
    SignedInTest::TearDown();
  }

  // The first answer among what the server writes to `bytes` (status 0 when none came).
  testing::HttpReply Raw(const std::string& bytes) {
    return testing::ParseAnswer(SendRaw(bytes), true).reply;
  }
  bool HandlerRan(const std::string& requestLine) {
    for (const auto& line : LogLines()) {
      if (line.starts_with(requestLine)) return true;
    }
    return false;
  }
  std::string SignupBody(const std::string& name, const std::string& password,
                         const std::string& key = "k") {
    return R"({"username":)" + JsonString(name) + R"(,"password":)" + JsonString(password) +
           R"(,"confirm_password":)" + JsonString(password) + R"(,"asymmetric_private_key":)" +
           JsonString(key) + R"(,"asymmetric_public_key":)" + JsonString(key) +
           R"(,"symmetric_key":)" + JsonString(key) + "}";
  }

  std::size_t descriptors_ = 0;
};

TEST_F(HostileInputTest, OversizedHeadersAndBodiesAreRefusedBeforeAnyHandlerRuns) {
  const std::string mib(1 << 20, 'x');
  std::string manyFields;
  while (manyFields.size() <= (1u << 20)) manyFields += "X-Field: 0123456789abcdef0123\r\n";
  char chunkSize[32];
  std::snprintf(chunkSize, sizeof chunkSize, "%x", 1u << 20);
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      // Field values are stored with 16-bit lengths, so a longer line is refused as well.
      {"one field over 64 KiB",
       "GET /api/v1/auth/check HTTP/1.1\r\nHost: t\r\n" + Cookie() +
           "\r\nX-Pad: " + std::string(65536, 'x') + "\r\n\r\n",
       431},
      {"one field over 1 MiB",
       "GET /api/v1/auth/check HTTP/1.1\r\nHost: t\r\n" + Cookie() + "\r\nX-Pad: " + mib +
           "\r\n\r\n",
       431},
      {"many small fields over 1 MiB",
       "GET /api/v1/auth/check HTTP/1.1\r\nHost: t\r\n" + Cookie() + "\r\n" + manyFields + "\r\n",
       431},
      {"request line over 1 MiB",
       "GET /api/v1/auth/messages/" + mib + " HTTP/1.1\r\nHost: t\r\n" + Cookie() + "\r\n\r\n",
       431},
      // No body follows: the answer must come without waiting for one.
      {"declared body over the limit",
       "POST /api/v1/signup HTTP/1.1\r\nHost: t\r\nContent-Length: 1048577\r\n\r\n", 413},
      {"chunked body growing over the limit",
       "POST /api/v1/signup HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string(chunkSize) + "\r\n" + mib + "\r\n1\r\nx\r\n0\r\n\r\n",
       413},
      // Chunk lines and the trailer are buffered whole before they are parsed.
      {"chunk line that does not end",
       "POST /api/v1/signup HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;" + mib +
           std::string(100 << 10, 'x'),
       413},
      {"trailer that does not end",
       "POST /api/v1/signup HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\nX-Trailer: " +
           mib + std::string(100 << 10, 'x'),
       413},
      {"trailer field over 64 KiB",
       "POST /api/v1/signup HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\nX-Trailer: " +
           std::string(65536, 'x') + "\r\n\r\n",
       431},
      {"declared length beyond 64 bits",
       "POST /api/v1/signup HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       400},
      {"chunk size beyond 64 bits",
       "POST /api/v1/signup HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "fffffffffffffffffffff\r\nx",
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Raw(c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Connection"), "close");
  }
  EXPECT_FALSE(HandlerRan("POST /api/v1/signup"));
  EXPECT_FALSE(HandlerRan("GET /api/v1/auth/check"));
  EXPECT_EQ(Count("users"), "1");

  // Right at the limits both are served.
  std::string head = "GET /api/v1/auth/check HTTP/1.1\r\nHost: t\r\n" + Cookie() + "\r\n";
  const std::string field = "X-Pad: " + std::string(60000, 'x') + "\r\n";
  while (head.size() + field.size() + 2 <= (1u << 20)) head += field;
  head += "X-Rest: " + std::string((1 << 20) - head.size() - 12, 'x') + "\r\n\r\n";
  ASSERT_EQ(head.size(), 1u << 20);
  EXPECT_EQ(Raw(head).status, 200);
  std::string body = SignupBody("bob", "pw");
  body.resize(1 << 20, ' ');  // white space after the value is ignored
  EXPECT_EQ(Send("POST", "/api/v1/signup", body).status, 204);
}

TEST_F(HostileInputTest, SlowHeadersStalledBodiesAndIdleConnectionsAreCutAtTheLimits) {
  http::Router router;
  api::InitAPIEndpoints(router, App());
  http::ServerOptions options;
  options.port = 0;
  options.ioThreads = 1;
  options.maxBodyBytes = 1 << 20;
  options.headerTimeout = 1s;
  options.idleTimeout = 1s;
  http::Server server(options, router.AsHandler());
  auto port = server.Start();
  ASSERT_TRUE(port) << port.error().message;

  {
    // The header deadline runs from the first byte: a steady trickle does not extend it. The
    // trickle is long enough (30 s) that only the deadline can end it early.
    auto slow = testing::ConnectTo(*port);
    ASSERT_TRUE(slow->connected());
    std::string trickle = "GET /api/v1/auth/check HTTP/1.1\r\nHost: t\r\nX-Slow: ";
    trickle.resize(300, 'a');
    EXPECT_TRUE(ClosedWhileTrickling(*slow, trickle, 100ms));
    EXPECT_EQ(slow->buffered(), "");
  }
  {
    auto silent = testing::ConnectTo(*port);
    ASSERT_TRUE(silent->connected());
    EXPECT_TRUE(ClosedWithin(*silent, 30s));
    EXPECT_EQ(silent->buffered(), "");
  }
  {
    auto stalled = testing::ConnectTo(*port);
    ASSERT_TRUE(stalled->connected());
    ASSERT_TRUE(
        stalled->Send("POST /api/v1/signup HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n"
                      "\r\n{\"user"));
    EXPECT_TRUE(ClosedWithin(*stalled, 30s));
    EXPECT_EQ(stalled->buffered(), "");
  }
  {
    auto idle = testing::ConnectTo(*port);
    ASSERT_TRUE(idle->connected());
    ASSERT_TRUE(
        idle->Send("GET /api/v1/auth/check HTTP/1.1\r\nHost: t\r\n" + Cookie() + "\r\n\r\n"));
    EXPECT_TRUE(ClosedWithin(*idle, 30s));
    EXPECT_TRUE(idle->buffered().starts_with("HTTP/1.1 200 OK\r\n")) << idle->buffered();
  }
  EXPECT_FALSE(HandlerRan("POST /api/v1/signup"));
  server.Stop();
}

// Virtual memory of this process, which holds the server: room reserved for a declared body
// shows here even while none of its pages are touched.
std::uint64_t VirtualBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

TEST_F(HostileInputTest, RequestsAnsweredWithoutTheirHandlerNeitherWaitForNorHoldTheirBody) {
  http::Router router;
  api::InitAPIEndpoints(router, App());
  http::ServerOptions options;
  options.port = 0;
  options.ioThreads = 1;
  options.maxBodyBytes = 64 << 20;
  http::Server server(options, router.AsHandler(),
                      [&router](const http::Request& r) { return router.AnswerUnrouted(r); });
  auto port = server.Start();
  ASSERT_TRUE(port) << port.error().message;
  // Each request declares 64 MiB and sends two bytes of it.
  auto declaring = [](const std::string& line, const std::string& fields) {
    return line + " HTTP/1.1\r\nHost: t\r\nContent-Length: 67108864\r\n" + fields + "\r\n{\"";
  };
  // The first answer, status 0 when none came.
  auto answer = [](HttpClient& peer) { return peer.Read().value_or(testing::HttpReply{}); };

  struct Case {
    const char* line;
    int status;
  } cases[] = {
      {"POST /api/v1/auth/message", 401},  // no session
      {"POST /api/v1/nowhere", 404},
      {"PUT /api/v1/signup", 405},
      {"POST /api/v1//signup", 301},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto peer = testing::ConnectTo(*port);
    ASSERT_TRUE(peer->connected());
    ASSERT_TRUE(peer->Send(declaring(c.line, "Expect: 100-continue\r\n")));
    auto r = answer(*peer);
    // The answer comes first, not "100 Continue", and the body is not awaited.
    EXPECT_EQ(r.status, c.status) << peer->error();
    EXPECT_EQ(r.header("Connection"), "close");
  }

  // Many such bodies at once, refused at the gate or waiting for their handler (sign-up reads
  // its body before anything else), take no memory for what they declare.
  const std::uint64_t before = VirtualBytes();
  constexpr int kEach = 24;
  std::vector<std::unique_ptr<HttpClient>> refused, waiting;
  for (int i = 0; i < kEach; ++i) {
    refused.push_back(testing::ConnectTo(*port));
    ASSERT_TRUE(refused.back()->Send(declaring("POST /api/v1/auth/message", "")));
    waiting.push_back(testing::ConnectTo(*port));
    ASSERT_TRUE(waiting.back()->Send(declaring("POST /api/v1/signup", "")));
  }
  for (auto& peer : refused) EXPECT_EQ(answer(*peer).status, 401);
  // A well-behaved request is served meanwhile. The server's one thread takes requests in the
  // order they came, so the waiting handlers have taken the room for their bodies by now.
  auto check = testing::ConnectTo(*port);
  ASSERT_TRUE(
      check->Send("GET /api/v1/auth/check HTTP/1.1\r\nHost: t\r\n" + Cookie() + "\r\n\r\n"));
  EXPECT_EQ(answer(*check).status, 200);
  // 48 declared bodies are 3 GiB; the fibers of the waiting handlers reserve 8 MiB each.
  const std::uint64_t grown = VirtualBytes() - before;
  EXPECT_LT(grown, std::uint64_t{512} << 20) << grown;
  EXPECT_FALSE(HandlerRan("POST /api/v1/signup"));
  server.Stop();
}

TEST_F(HostileInputTest, JsonNestedTooDeeplyGetsEachRoutesDecodingFailure) {
  const std::string pending = Scalar(
      "INSERT INTO friend_requests (id, user_id, friend_id, friend_username, friend_image_path, "
      "friend_public_asymmetric_key, symmetric_key, created_at) VALUES (gen_random_uuid(), '" +
      UserId() + "', 'f', 'n', '', 'k', 's', now()) RETURNING id");
  const std::string detail = "aaaaaaaa-0000-4000-8000-000000000001";
  ASSERT_EQ(
      Call("POST", "/conversations",
           R"({"id":")" + detail +
               R"(","name":"n","two_user":"t","users":[],)"
               R"("user_conversations":[{"user_id":")" +
               UserId() + R"(","conversation_detail_id":"c","admin":"a","symmetric_key":"s"}]})")
          .status,
      204);

  auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto objects = [](std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += R"({"a":)";
    return s + "1" + std::string(depth, '}');
  };
  // The parser stops past the limit; at the limit itself the value parses and the shape check
  // refuses it. An unterminated nesting costs no more than the limit either.
  const std::string bodies[] = {arrays(json::kMaxDepth + 1), objects(json::kMaxDepth + 1),
                                arrays(json::kMaxDepth), std::string(1000000, '[')};
  struct Route {
    std::string method, target;
    int status;
    std::string answer;
  } routes[] = {
      {"POST", "/api/v1/signup", 422, "Invalid Data\n"},
      {"POST", "/api/v1/login", 401, "Unauthorized\n"},
      {"POST", "/api/v1/auth/change_password", 500, "Error\n"},
      {"POST", "/api/v1/auth/message_expiry", 500, "Error\n"},
      {"POST", "/api/v1/auth/image", 500, "Error\n"},
      {"POST", "/api/v1/auth/friend_request", 500, "Error\n"},
      {"POST", "/api/v1/auth/friend_request/qr_code", 500, "Error\n"},
      {"POST", "/api/v1/auth/friend_request/" + pending, 500, "Error\n"},
      {"POST", "/api/v1/auth/conversations", 500, "Error\n"},
      {"PUT", "/api/v1/auth/conversations", 500, "Error\n"},
      {"POST", "/api/v1/auth/conversations/" + detail + "/image", 500, "Error\n"},
      {"POST", "/api/v1/auth/message", 500, "Error\n"},
  };
  for (const auto& body : bodies) {
    for (const auto& route : routes) {
      SCOPED_TRACE(route.method + " " + route.target + " with " + body.substr(0, 8) + " of " +
                   std::to_string(body.size()) + " bytes");
      auto r = Send(route.method, route.target, body, {Cookie()});
      EXPECT_EQ(r.status, route.status);
      EXPECT_EQ(r.body, route.answer);
    }
  }
  EXPECT_EQ(Count("users"), "1");
  EXPECT_EQ(Count("friend_requests WHERE accepted_at IS NULL"), "1");
  EXPECT_EQ(Count("friend_requests"), "1");
  EXPECT_EQ(Count("conversation_details WHERE attachment_id IS NULL AND name = 'n'"), "1");
  EXPECT_EQ(Count("message_data"), "0");
  EXPECT_EQ(Count("attachments"), "0");
  EXPECT_TRUE(fs::is_empty(Attachments()));
}

TEST_F(HostileInputTest, BadBytesNulsHugeNumbersAndBadEscapesGetTheirRoutesAnswers) {
  const std::string row =
      R"({"message_data_id":"dddddddd-0000-4000-8000-000000000001","symmetric_key":"k",)"
      R"("association_key":"ak"})";
  ASSERT_EQ(Call("POST", "/message",
                 R"([{"message_data":{"id":"dddddddd-0000-4000-8000-000000000001","data":"t",)"
                 R"("sender_id":"s","symmetric_key":"k"},"message":[)" +
                     row + "]}]")
                .status,
            204);
  auto message = [](const std::string& data) {
    const std::string id = "dddddddd-0000-4000-8000-000000000002";
    return R"([{"message_data":{"id":")" + id + R"(","data":")" + data +
           R"(","sender_id":"s","symmetric_key":"k"},"message":[{"message_data_id":")" + id +
           R"(","symmetric_key":"k","association_key":"other"}]}])";
  };
  struct Case {
    const char* name;
    std::string method, target, body;
    int status;
    std::string answer;  // checked when not empty
  } cases[] = {
      // A NUL cannot be stored in a text column: it is refused, never cut off, so neither a
      // name that only starts like "alice" nor a key that only starts like "ak" reaches them.
      {"NUL escape in a username", "POST", "/api/v1/signup",
       SignupBody(std::string("ali\0ce", 6), "pw"), 422, "Invalid Data\n"},
      {"NUL escape in a login name", "POST", "/api/v1/login",
       R"({"username":"alice\u0000x","password":"pw"})", 401, "Unauthorized\n"},
      {"NUL escape in a payload", "POST", "/api/v1/auth/message", message(R"(t\u0000x)"), 500,
       "Error\n"},
      {"raw NUL in a JSON string", "POST", "/api/v1/signup",
       std::string(R"({"username":"a)") + '\0' + R"(b","password":"pw"})", 422, "Invalid Data\n"},
      {"NUL escape in a path segment", "GET", "/api/v1/auth/messages/ak%00x", "", 500, "Error\n"},
      {"NUL escape in a query value", "GET", "/api/v1/auth/users?username=alice%00x", "", 404,
       "Not Found\n"},
      {"NUL escape below /files/", "GET", "/files/%00", "", 404, "404 page not found\n"},
      // Bytes that are not UTF-8: in JSON strings they are read as U+FFFD; where they reach
      // the database as they are, it refuses them and the route answers its failure.
      {"invalid UTF-8 in a path segment", "GET", "/api/v1/auth/messages/%FF%FE", "", 500,
       "Error\n"},
      {"invalid UTF-8 in a query value", "GET", "/api/v1/auth/users?username=%C3%28", "", 404,
       "Not Found\n"},
      {"invalid UTF-8 in a payload", "POST", "/api/v1/auth/message", message("\xff\xfe\xc3("), 204,
       ""},
      {"huge page number", "GET", "/api/v1/auth/messages/ak?page=99999999999999999999999", "", 200,
       ""},
      {"largest page number", "GET", "/api/v1/auth/friend_requests?page=9223372036854775807", "",
       200, "[]"},
      {"smallest page number", "GET", "/api/v1/auth/conversations?page=-9223372036854775808", "",
       200, "[]"},
      {"huge number for a text field", "POST", "/api/v1/auth/message_expiry",
       R"({"message_expiry":123456789012345678901234567890})", 500, "Error\n"},
      {"number out of range", "POST", "/api/v1/auth/message_expiry",
       R"({"message_expiry":1e999999})", 500, "Error\n"},
      {"huge number for a list", "POST", "/api/v1/auth/message", "1e400", 500, "Error\n"},
      {"bad escape in a path", "GET", "/api/v1/auth/messages/%zz", "", 400, "Bad Request\n"},
      {"cut escape in a path", "GET", "/api/v1/auth/messages/ak%4", "", 400, "Bad Request\n"},
      {"bad escape below /files/", "GET", "/files/%", "", 400, "Bad Request\n"},
      {"bad escape in a query value", "GET", "/api/v1/auth/users?username=%zz", "", 404,
       "Not Found\n"},
      {"bad escape in the only id list", "GET",
       "/api/v1/auth/conversation_details?conversation_detail_ids=%g0", "", 502, "Invalid Data\n"},
      {"bad escape in a page number", "GET", "/api/v1/auth/messages/ak?page=%zz", "", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send(c.method, c.target, c.body, {Cookie()});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
  }
  // Pages past the end are empty; the first page is what a missing or unreadable number gives.
  auto page = boost::json::parse(Call("GET", "/messages/ak?page=99999999999999999999999").body);
  EXPECT_EQ(page.as_array().size(), 1u);
  EXPECT_EQ(Call("GET", "/messages/ak?page=9223372036854775807").body, "[]");

  EXPECT_EQ(Count("users"), "1");
  EXPECT_EQ(Count("message_data"), "2");
  EXPECT_EQ(Scalar("SELECT data FROM message_data WHERE data <> 't'"),
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD(");

  // Bytes the HTTP grammar forbids end at the parser.
  const std::string rawCases[] = {
      std::string("GET /api/v1/auth/check") + '\0' + " HTTP/1.1\r\nHost: t\r\n\r\n",
      std::string("GET /api/v1/auth/check HTTP/1.1\r\nHost: t\r\nX-A: a") + '\0' + "b\r\n\r\n",
      "GET /api/v1/auth/check HTTP/1.1\r\nHost: t\r\nX-A: a\rb\r\n\r\n",
      "GET /api/v1/auth/ch eck HTTP/1.1\r\nHost: t\r\n\r\n",
  };
  for (const auto& bytes : rawCases) {
    SCOPED_TRACE(PercentEncode(bytes));
    EXPECT_EQ(Raw(bytes).status, 400);
  }
}

TEST_F(HostileInputTest, SqlMetacharactersAreStoredAndAnsweredVerbatim) {
  // None holds "/", which would split a path segment.
  const std::vector<std::string> texts = {
      "'; DROP TABLE users; --",
      R"(" OR "1"="1)",
      "' OR '1'='1' --",
      R"(\'; SELECT pg_sleep(10); --)",
      "$1 $$ $q$ ?",
      "%_%",
      R"(a\b\\c\)",
      ");-- #&=+",
      "E'\\x41' || chr(65)",
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& text = texts[i];
    SCOPED_TRACE(text);
    const std::string name = text + std::to_string(i);

    ASSERT_EQ(Send("POST", "/api/v1/signup", SignupBody(name, text, text)).status, 204);
    auto login =
        Send("POST", "/api/v1/login",
             R"({"username":)" + JsonString(name) + R"(,"password":)" + JsonString(text) + "}");
    ASSERT_EQ(login.status, 200) << login.body;
    auto who = boost::json::parse(login.body);
    EXPECT_EQ(Text(who, "username"), name);
    EXPECT_EQ(Text(who, "asymmetric_private_key"), text);
    EXPECT_EQ(Text(who, "symmetric_key"), text);
    const std::string cookie =
        "Cookie: " + login.header("Set-Cookie").substr(0, login.header("Set-Cookie").find(';'));

    auto found = Call("GET", "/users?username=" + PercentEncode(name));
    ASSERT_EQ(found.status, 200) << found.body;
    EXPECT_EQ(Text(boost::json::parse(found.body), "asymmetric_public_key"), text);
    // No pattern matching: the text alone names no user.
    EXPECT_EQ(Call("GET", "/users?username=" + PercentEncode(text)).status, 404);

    auto request =
        Send("POST", "/api/v1/auth/friend_request",
             R"({"user_id":")" + UserId() + R"(","friend_id":)" + JsonString(text) +
                 R"(,"friend_username":)" + JsonString(text) + R"(,"friend_image_path":)" +
                 JsonString(text) + R"(,"asymmetric_public_key":)" + JsonString(text) +
                 R"(,"symmetric_key":)" + JsonString(text) + "}",
             {cookie});
    ASSERT_EQ(request.status, 200) << request.body;
    auto stored = boost::json::parse(request.body);
    for (const char* key :
         {"friend_id", "friend_username", "friend_image_path", "asymmetric_public_key"}) {
      EXPECT_EQ(Text(stored, key), text) << key;
    }
    // A path segment that is not an id names no request.
    EXPECT_EQ(Call("POST", "/friend_request/" + PercentEncode(text), "{}").status, 404);
    EXPECT_EQ(Call("DELETE", "/friend_request/" + PercentEncode(text)).status, 500);

    std::string serial = std::to_string(i);
    serial = std::string(12 - serial.size(), '0') + serial;
    const std::string payload = "dddddddd-0000-4000-8000-" + serial;
    const std::string key = text + "#key";
    auto sent = Send("POST", "/api/v1/auth/message",
                     R"([{"message_data":{"id":")" + payload + R"(","data":)" + JsonString(text) +
                         R"(,"sender_id":)" + JsonString(text) + R"(,"symmetric_key":)" +
                         JsonString(text) + R"(},"message":[{"message_data_id":")" + payload +
                         R"(","symmetric_key":)" + JsonString(text) + R"(,"association_key":)" +
                         JsonString(key) + R"(,"expiry":)" + JsonString(text) + "}]}]",
                     {cookie});
    ASSERT_EQ(sent.status, 204) << sent.body;
    auto read = Call("GET", "/messages/" + PercentEncode(key));
    ASSERT_EQ(read.status, 200) << read.body;
    auto rows = boost::json::parse(read.body).as_array();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(Text(rows[0], "association_key"), key);
    EXPECT_EQ(Text(rows[0], "expiry"), text);
    EXPECT_EQ(Text(rows[0].at("message_data"), "data"), text);
    EXPECT_EQ(Text(rows[0].at("message_data"), "sender_id"), text);
    EXPECT_EQ(Call("GET", "/messages/" + PercentEncode(text)).body, "[]");

    const std::string detail = "cccccccc-0000-4000-8000-" + serial;
    auto created = Send(
        "POST", "/api/v1/auth/conversations",
        R"({"id":")" + detail + R"(","name":)" + JsonString(text) + R"(,"two_user":)" +
            JsonString(text) + R"(,"users":[{"user_id":)" + JsonString(text) + R"(,"username":)" +
            JsonString(text) + R"(,"admin":)" + JsonString(text) + R"(,"association_key":)" +
            JsonString(text) + R"(,"public_key":)" + JsonString(text) +
            R"(}],"user_conversations":[{"user_id":)" + JsonString(Text(who, "user_id")) +
            R"(,"conversation_detail_id":)" + JsonString(text) + R"(,"admin":)" + JsonString(text) +
            R"(,"symmetric_key":)" + JsonString(text) + "}]}",
        {cookie});
    ASSERT_EQ(created.status, 204) << created.body;
    auto details =
        Call("GET", "/conversation_details?conversation_detail_ids=" + PercentEncode(detail));
    ASSERT_EQ(details.status, 200) << details.body;
    auto header = boost::json::parse(details.body).as_array().at(0);
    EXPECT_EQ(Text(header, "name"), text);
    EXPECT_EQ(Text(header, "two_user"), text);
    for (const char* k : {"user_id", "username", "admin", "association_key", "public_key"}) {
      EXPECT_EQ(Text(header.at("users").as_array().at(0), k), text) << k;
    }
    auto entries = boost::json::parse(Send("GET", "/api/v1/auth/conversations", "", {cookie}).body);
    EXPECT_EQ(Text(entries.as_array().at(0), "conversation_detail_id"), text);
    EXPECT_EQ(Text(entries.as_array().at(0), "admin"), text);
    EXPECT_EQ(
        Call("GET", "/conversation_details?conversation_detail_ids=" + PercentEncode(text)).status,
        500);

    EXPECT_EQ(Send("POST", "/api/v1/auth/message_expiry",
                   R"({"message_expiry":)" + JsonString(text) + "}", {cookie})
                  .status,
              422);
    EXPECT_EQ(Send("POST", "/api/v1/auth/change_password",
                   R"({"old_password":)" + JsonString(text) + R"(,"new_password":)" +
                       JsonString(text + text) + R"(,"new_password_confirm":)" +
                       JsonString(text + text) + R"(,"private_key":)" + JsonString(text) + "}",
                   {cookie})
                  .status,
              204);
    EXPECT_EQ(Send("POST", "/api/v1/login",
                   R"({"username":)" + JsonString(name) + R"(,"password":)" +
                       JsonString(text + text) + "}")
                  .status,
              200);
  }
  EXPECT_EQ(Count("users"), std::to_string(texts.size() + 1));
  EXPECT_EQ(Count("messages"), std::to_string(texts.size()));
  EXPECT_EQ(Count("friend_requests"), std::to_string(texts.size()));
  EXPECT_EQ(Count("conversation_details"), std::to_string(texts.size()));
}

TEST_F(HostileInputTest, PathTraversalNeverLeavesTheAttachmentDirectory) {
  // A file next to the served directory, and a link inside it that points there.
  const std::string secretPath = Attachments() + "-secret";
  const std::string secret = fs::path(secretPath).filename().string();
  std::ofstream(secretPath) << "secret-contents";
  std::ofstream(Attachments() + "/a.txt") << "public";
  fs::create_directory(Attachments() + "/sub");
  fs::create_symlink(secretPath, Attachments() + "/link");

  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {"/files/a.txt", 200},
      {"/files/../" + secret, 301},
      {"/files/sub/../../" + secret, 301},
      {"/files/" + std::string(30 * 3, '.') + "/etc/passwd", 404},
      {"/files/../../../../../../../../etc/passwd", 301},
      {"/files/%2e%2e/" + secret, 301},
      {"/files/%2E%2E%2F" + secret, 301},
      {"/files/..%2f..%2f..%2fetc%2fpasswd", 301},
      {"/files/%252e%252e/" + secret, 404},
      {"/files/..%5c" + secret, 404},
      {"/files/sub%5c..%5c..%5c" + secret, 404},
      {"/files/..\\" + secret, 404},
      {"/files/a.txt\\..\\..\\" + secret, 404},
      {"/files/link", 403},
      {"/files/sub/..%00/a.txt", 404},
      {"http://localhost/files/../" + secret, 301},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string target = c.target;
    auto r = Send("GET", target);
    EXPECT_EQ(r.status, c.status);
    // Wherever a redirect points, following it never reaches the file outside.
    for (int hops = 0; hops < 5 && r.status == 301; ++hops) {
      EXPECT_EQ(r.body.find("secret-contents"), std::string::npos);
      std::string location = r.header("Location");
      ASSERT_FALSE(location.empty());
      if (!location.starts_with("/")) {
        target = target.substr(0, target.rfind('/') + 1) + location;
      } else {
        target = location;
      }
      r = Send("GET", target);
    }
    EXPECT_EQ(r.body.find("secret-contents"), std::string::npos) << target;
    EXPECT_NE(r.status, 301);
  }
  fs::remove(secretPath);
}

TEST_F(HostileInputTest, LongRangeListsAreBoundedWork) {
  std::ofstream(Attachments() + "/small.txt") << std::string(1000, 's');
  std::ofstream(Attachments() + "/big.bin") << std::string(1 << 20, 'b');
  auto ranges = [](int count, bool overlapping) {
    std::string list = "Range: bytes=";
    for (int i = 0; i < count; ++i) {
      list += (i ? "," : "") + (overlapping ? std::string("0-")
                                            : std::to_string(2 * i) + "-" + std::to_string(2 * i));
    }
    return list;
  };
  auto get = [&](const std::string& file, const std::string& range) {
    return Send("GET", "/files/" + file, "", {range});
  };

  auto hundred = get("small.txt", ranges(100, false));
  EXPECT_EQ(hundred.status, 206);
  std::size_t parts = 0;
  for (std::size_t at = hundred.body.find("Content-Range: bytes "); at != std::string::npos;
       at = hundred.body.find("Content-Range: bytes ", at + 1)) {
    ++parts;
  }
  EXPECT_EQ(parts, 100u);

  EXPECT_EQ(get("small.txt", ranges(101, false)).status, 416);
  EXPECT_EQ(get("small.txt", ranges(5000, false)).status, 416);
  // Empty list elements are allowed and cost nothing but the scan.
  auto commas = get("small.txt", "Range: bytes=" + std::string(60000, ',') + "0-0");
  EXPECT_EQ(commas.status, 206);
  EXPECT_EQ(commas.body, "s");
  // A hundred copies of a whole large file would be built in memory: the whole file is
  // streamed once instead.
  auto big = get("big.bin", ranges(100, true));
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), 1u << 20);
  std::string huge = ranges(1, false) + ",";
  while (huge.size() <= (1u << 20)) huge += "1-1,";
  EXPECT_EQ(get("small.txt", huge + "1-1").status, 431);
}

TEST_F(HostileInputTest, CookieHeadersWithThousandsOfPairsAreReadAsAWhole) {
  std::string pairs;
  for (int i = 0; i < 5000; ++i) pairs += "c" + std::to_string(i) + "=v" + std::to_string(i) + "; ";
  const std::string session = Cookie().substr(std::string("Cookie: ").size());
  std::string manyHeaders;
  for (int i = 0; i < 2000; ++i) manyHeaders += "Cookie: c" + std::to_string(i) + "=v\r\n";
  std::string bogus;
  for (int i = 0; i < 3000; ++i) bogus += "session_token=" + std::to_string(i) + "; ";

  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"session after 5000 pairs", {"Cookie: " + pairs + session}, 200},
      {"5000 pairs and no session", {"Cookie: " + pairs + "x=y"}, 401},
      {"5000 pairs of empty names and values",
       {"Cookie: " + std::string(20000, ';') + "=;" + session},
       200},
      {"session in the last of 2000 headers", {manyHeaders + Cookie()}, 200},
      {"3000 unknown sessions first", {"Cookie: " + bogus + session}, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send("GET", "/api/v1/auth/check", "", c.headers);
    EXPECT_EQ(r.status, c.status);
  }
  std::string oversized = "Cookie: ";
  while (oversized.size() <= (1u << 20)) oversized += "name=value; ";
  EXPECT_EQ(Send("GET", "/api/v1/auth/check", "", {oversized + session}).status, 431);
}

}  // namespace
}  // namespace murvale
