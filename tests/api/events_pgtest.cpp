#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "api/routes.h"
#include "events/hub.h"
#include "events/relay.h"
#include "security/passwords.h"
#include "support/app_server.h"
#include "support/faults.h"
#include "support/frozen_proxy.h"
#include "support/ws_client.h"

namespace murvale {
namespace {

using namespace std::chrono_literals;
using testing::WsClient;

constexpr char kSubscribeA[] = R"({"subscribe": ["ak-a"]})";
constexpr char kPayload[] = "dddddddd-0000-4000-8000-000000000001";

boost::json::object Parsed(const std::optional<std::string>& frame) {
  if (!frame) return {};
  boost::json::error_code ec;
  auto v = boost::json::parse(*frame, ec);
  return !ec && v.is_object() ? v.as_object() : boost::json::object{};
}

std::string Str(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string("<none>");
}

// Whether `done` holds within five seconds.
template <class Done>
bool WaitFor(Done done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

// A message send: one payload and a row under each key.
std::string SendBody(const std::vector<std::string>& keys, const std::string& payloadId) {
  std::string rows;
  for (const auto& key : keys) {
    if (!rows.empty()) rows += ",";
    rows += R"({"message_data_id":")" + payloadId +
            R"(","symmetric_key":"rk","association_key":")" + key + "\"}";
  }
  return R"([{"message_data":{"id":")" + payloadId +
         R"(","sender_id":"enc-sender","symmetric_key":"enc-key","data":"enc-text"},"message":[)" +
         rows + "]}]";
}

// Another instance on the test's database: a server with its own hub and relay.
class Instance {
 public:
  Instance(database::Pool& pool, const std::string& url, const std::string& dir) {
    auto absent = security::AbsentUserHash(4);
    hub_ = std::make_unique<events::Hub>();
    relay_ = std::make_unique<events::Relay>(url, *hub_, events::RelayOptions{.retryFirst = 20ms});
    hub_->SetOutbox(relay_.get());
    store_ = attachments::DirectoryStore(dir, dir);
    app_ = std::make_unique<api::App>(api::App{pool, *store_, 4, absent.value_or(""),
                                               http::TrustedProxies(), app::CookieSecure::kAuto,
                                               nullptr, true, hub_.get()});
    router_ = std::make_unique<http::Router>();
    api::InitAPIEndpoints(*router_, *app_);
    server_ = testing::ServeRouter(*router_, port_);
  }
  ~Instance() {
    hub_->Shutdown();
    relay_.reset();
    server_->Stop();
  }
  std::uint16_t Port() const { return port_; }
  events::Hub& Hub() { return *hub_; }
  const events::Relay& Relay() const { return *relay_; }

 private:
  std::unique_ptr<events::Hub> hub_;
  std::unique_ptr<events::Relay> relay_;
  std::unique_ptr<attachments::Store> store_;
  std::unique_ptr<api::App> app_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
};

// Alice is signed in; Bob signs up beside her. The fixture's server has a hub (and, for the
// relay tests, a relay) with the options the fixture names.
class EventsTest : public testing::SignedInTest {
 protected:
  virtual events::HubOptions Options() const { return {}; }
  virtual bool WithRelay() const { return false; }
  virtual events::RelayOptions Relaying() const { return {.retryFirst = 20ms}; }
  // Where the fixture's relay finds the database; its pool always uses url().
  virtual std::string RelayUrl() const { return url(); }

  void ConfigureApp(api::App& app) override {
    hub_ = std::make_unique<events::Hub>(Options());
    if (WithRelay()) {
      relay_ = std::make_unique<events::Relay>(RelayUrl(), *hub_, Relaying());
      hub_->SetOutbox(relay_.get());
    }
    app.events = hub_.get();
  }
  void SetUp() override {
    SignedInTest::SetUp();
    if (HasFatalFailure()) return;
    bob_ = SignupAndLogin("bob");
    bobId_ = UserId("bob");
  }
  void TearDown() override {
    if (hub_) hub_->Shutdown();
    relay_.reset();
    SignedInTest::TearDown();
  }

  // A client of the fixture's server (or of the one on port `at`) with Alice's session (or
  // `as`), subscribed to `subscribe` (a frame, "" for none) once its acknowledgement came.
  std::unique_ptr<WsClient> Open(const std::string& subscribe = kSubscribeA, std::uint16_t at = 0,
                                 const std::string& as = "") {
    auto client = std::make_unique<WsClient>();
    EXPECT_EQ(client->Connect(at ? at : Port(), as.empty() ? Cookie() : as), 101);
    if (subscribe.empty()) {
      EXPECT_TRUE(client->Sync());
    } else {
      client->SendText(subscribe);
      EXPECT_EQ(Str(Parsed(client->Next()), "type"), "subscribed");
    }
    return client;
  }
  testing::HttpReply SendAsBob(const std::vector<std::string>& keys,
                               const std::string& payload = kPayload) {
    return CallAs(bob_, "POST", "/message", SendBody(keys, payload));
  }
  // Frames that arrive within `wait`.
  static std::vector<std::string> Drain(WsClient& client, std::chrono::milliseconds wait = 300ms) {
    std::vector<std::string> out;
    while (auto f = client.Next(wait)) out.push_back(*f);
    return out;
  }

  std::unique_ptr<events::Hub> hub_;
  std::unique_ptr<events::Relay> relay_;
  std::string bob_, bobId_;
};

TEST_F(EventsTest, ASendReachesTheSubscribersOfItsKeysAloneAfterItsAnswer) {
  auto alice = Open();
  auto other = Open(R"({"subscribe": ["ak-z"]})");
  auto r = SendAsBob({"ak-a", "ak-b"});
  ASSERT_EQ(r.status, 204) << r.body;

  auto event = Parsed(alice->Next());
  EXPECT_EQ(Str(event, "type"), "message");
  EXPECT_EQ(Str(event, "association_key"), "ak-a");
  EXPECT_EQ(Str(event, "id"), Scalar("SELECT id FROM messages WHERE association_key = 'ak-a'"));
  // The time as the page shows it, so a client can match the event with the row it reads.
  auto page = boost::json::parse(Call("GET", "/messages/ak-a").body);
  EXPECT_EQ(Str(event, "created_at"), Str(page.as_array().at(0).as_object(), "created_at"));
  EXPECT_EQ(event.size(), 4u);
  EXPECT_EQ(Drain(*alice), std::vector<std::string>{}) << "the row of ak-b reached ak-a";
  EXPECT_EQ(Drain(*other), std::vector<std::string>{});

  // Acknowledged with the keys as sent, each once, whether they were held or not.
  alice->SendText(R"({"unsubscribe": ["ak-a", "never-subscribed", "ak-a"]})");
  EXPECT_EQ(*alice->Next(),
            "{\n  \"type\": \"unsubscribed\",\n  \"keys\": [\n    \"ak-a\",\n"
            "    \"never-subscribed\"\n  ]\n}");
  ASSERT_EQ(SendAsBob({"ak-a"}, "dddddddd-0000-4000-8000-000000000002").status, 204);
  EXPECT_EQ(Drain(*alice), std::vector<std::string>{});
  EXPECT_GE(hub_->Snapshot().sent, 1u);
}

TEST_F(EventsTest, FramesAreTheServersJsonForm) {
  auto alice = Open();
  ASSERT_EQ(SendAsBob({"ak-a"}).status, 204);
  auto frame = alice->Next();
  ASSERT_TRUE(frame);
  std::string id = Scalar("SELECT id FROM messages");
  std::string created = Str(Parsed(frame), "created_at");
  EXPECT_EQ(*frame, "{\n  \"type\": \"message\",\n  \"association_key\": \"ak-a\",\n  \"id\": \"" +
                        id + "\",\n  \"created_at\": \"" + created + "\"\n}");
}

TEST_F(EventsTest, FriendRequestsAndConversationEntriesReachTheirUsers) {
  auto alice = Open("");
  auto bob = std::make_unique<WsClient>();
  ASSERT_EQ(bob->Connect(Port(), bob_), 101);
  ASSERT_TRUE(bob->Sync());

  // Bob asks Alice: the row is in Alice's list and names Bob as the friend.
  auto r =
      CallAs(bob_, "POST", "/friend_request",
             R"({"user_id":")" + UserId() + R"(","friend_id":")" + bobId_ +
                 R"(","friend_username":"n","asymmetric_public_key":"k","symmetric_key":"s"})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string requestId = Str(boost::json::parse(r.body).as_object(), "id");
  for (WsClient* c : {alice.get(), bob.get()}) {
    auto event = Parsed(c->Next());
    EXPECT_EQ(Str(event, "type"), "friend_request");
    EXPECT_EQ(Str(event, "id"), requestId);
    EXPECT_EQ(event.size(), 2u);
  }

  // The accept changes Alice's row and adds one to Bob's list: each user hears of both.
  r = Call("POST", "/friend_request/" + requestId,
           R"({"user_id":")" + bobId_ + R"(","friend_id":")" + UserId() +
               R"(","friend_username":"n","asymmetric_public_key":"k","symmetric_key":"s"})");
  ASSERT_EQ(r.status, 204) << r.body;
  std::string added = Scalar("SELECT id FROM friend_requests WHERE user_id = '" + bobId_ + "'");
  for (WsClient* c : {alice.get(), bob.get()}) {
    std::vector<std::string> ids;
    for (const auto& f : Drain(*c)) ids.push_back(Str(Parsed(f), "id"));
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> expected{requestId, added};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);
  }

  // A conversation with an entry for each of them: each hears of their own entry only.
  constexpr char kAliceEntry[] = "eeeeeeee-0000-4000-8000-000000000001";
  constexpr char kBobEntry[] = "eeeeeeee-0000-4000-8000-000000000002";
  auto entry = [](const std::string& id, const std::string& user) {
    return R"({"id":")" + id + R"(","user_id":")" + user +
           R"(","conversation_detail_id":"c","admin":"a","symmetric_key":"k"})";
  };
  r = Call("POST", "/conversations",
           R"({"id":"aaaaaaaa-0000-4000-8000-000000000001","name":"n","two_user":"t","users":[],)"
           R"("user_conversations":[)" +
               entry(kAliceEntry, UserId()) + "," + entry(kBobEntry, bobId_) + "]}");
  ASSERT_EQ(r.status, 204) << r.body;
  for (auto [c, id] : {std::pair{alice.get(), kAliceEntry}, std::pair{bob.get(), kBobEntry}}) {
    auto frames = Drain(*c);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(Str(Parsed(frames[0]), "type"), "conversation");
    EXPECT_EQ(Str(Parsed(frames[0]), "id"), id);
  }
  // A change of an entry is an event as well.
  r = Call("PUT", "/conversations",
           R"({"id":"aaaaaaaa-0000-4000-8000-000000000001","user_conversations":[)" +
               entry(kAliceEntry, UserId()) + "]}");
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(Str(Parsed(alice->Next()), "id"), kAliceEntry);
  EXPECT_EQ(Drain(*bob), std::vector<std::string>{});
}

TEST_F(EventsTest, BadFramesAreAnsweredWithAnErrorAndTheConnectionGoesOn) {
  auto alice = Open();
  const std::pair<std::string, std::string> cases[] = {
      {"{", "not JSON"},
      {"[\"ak-b\"]", "not a JSON object"},
      {R"({"subscribe": "ak-b"})", "expected {"},
      {R"({"subscribe": ["ak-b"], "unsubscribe": []})", "expected {"},
      {R"({"watch": ["ak-b"]})", "expected {"},
      {R"({"subscribe": ["ak-b", 7]})", "keys must be non-empty strings"},
      {R"({"subscribe": [""]})", "keys must be non-empty strings"},
  };
  for (const auto& [frame, message] : cases) {
    SCOPED_TRACE(frame);
    alice->SendText(frame);
    auto answer = Parsed(alice->Next());
    EXPECT_EQ(Str(answer, "type"), "error");
    EXPECT_TRUE(Str(answer, "message").starts_with(message)) << Str(answer, "message");
  }
  alice->SendBinary(R"({"subscribe": ["ak-b"]})");
  EXPECT_EQ(Str(Parsed(alice->Next()), "message"), "binary frames are not accepted");

  // Nothing of the refused frames took effect, and the subscription made before stands.
  ASSERT_EQ(SendAsBob({"ak-a", "ak-b"}).status, 204);
  auto frames = Drain(*alice);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(Str(Parsed(frames[0]), "association_key"), "ak-a");
}

TEST_F(EventsTest, ARolledBackSendGivesNoEvent) {
  auto alice = Open();
  int payload = 0;
  testing::FailEachStatementInTurn(
      10,
      [&] {
        return SendAsBob({"ak-a"},
                         "dddddddd-0000-4000-8000-00000000000" + std::to_string(payload++));
      },
      [&](std::int64_t, const testing::HttpReply& r) {
        EXPECT_NE(r.status, 204);
        EXPECT_EQ(Count("messages"), "0");
        EXPECT_EQ(Drain(*alice, 100ms), std::vector<std::string>{});
      },
      [&](const testing::HttpReply& r) {
        EXPECT_EQ(r.status, 204);
        EXPECT_EQ(Str(Parsed(alice->Next()), "type"), "message");
      });
}

TEST_F(EventsTest, TheUpgradeIsRefusedAsTheGateAndTheProtocolSay) {
  // Without a session: exactly the gate's answer to any route behind it.
  auto gate = Send("GET", "/api/v1/auth/check");
  auto events = Send("GET", "/api/v1/auth/events", "",
                     {"Upgrade: websocket", "Connection: Upgrade",
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"});
  EXPECT_EQ(events.statusLine, gate.statusLine);
  EXPECT_EQ(events.body, gate.body);
  ASSERT_EQ(events.headers.size(), gate.headers.size());
  for (std::size_t i = 0; i < gate.headers.size(); ++i) {
    EXPECT_EQ(events.headers[i].name, gate.headers[i].name);
    if (gate.headers[i].name != "Date") {
      EXPECT_EQ(events.headers[i].value, gate.headers[i].value);
    }
  }
  WsClient anonymous;
  EXPECT_EQ(anonymous.Connect(Port(), ""), 401);

  struct Case {
    std::vector<std::string> headers;
    int status;
    std::string body;
    std::string field, value;  // a field the answer must carry
  };
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==";
  const Case cases[] = {
      {{}, 426, "Upgrade Required\n", "Upgrade", "websocket"},
      {{"Upgrade: websocket", key, "Sec-WebSocket-Version: 13"},
       426,
       "Upgrade Required\n",
       "Upgrade",
       "websocket"},
      {{"Upgrade: h2c", "Connection: Upgrade", key, "Sec-WebSocket-Version: 13"},
       426,
       "Upgrade Required\n",
       "Upgrade",
       "websocket"},
      {{"Upgrade: websocket", "Connection: keep-alive, Upgrade", key, "Sec-WebSocket-Version: 8"},
       426,
       "Upgrade Required\n",
       "Sec-WebSocket-Version",
       "13"},
      {{"Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Version: 13"},
       400,
       "Bad Request\n",
       "Content-Type",
       "text/plain; charset=utf-8"},
      {{"Upgrade: websocket", "Connection: Upgrade",
        "Sec-WebSocket-Key: c2hvcnQ=", "Sec-WebSocket-Version: 13"},
       400,
       "Bad Request\n",
       "Content-Type",
       "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "no upgrade fields" : c.headers.back());
    std::vector<std::string> headers{Cookie()};
    headers.insert(headers.end(), c.headers.begin(), c.headers.end());
    auto r = Send("GET", "/api/v1/auth/events", "", headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header(c.field), c.value);
  }
}

// A server without a hub is one with EVENTS=off.
using EventsOffTest = testing::SignedInTest;

TEST_F(EventsOffTest, TheChannelIsAPathTheServerDoesNotServe) {
  // For everyone alike, before any gate: with a session and without.
  for (const std::string& session : {Cookie(), std::string("X-Nothing: 1")}) {
    SCOPED_TRACE(session);
    auto r = Send("GET", "/api/v1/auth/events", "",
                  {session, "Upgrade: websocket", "Connection: Upgrade",
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  // And a send goes on as ever.
  EXPECT_EQ(CallAs(Cookie(), "POST", "/message", SendBody({"ak-a"}, kPayload)).status, 204);
}

class EventsLimitsTest : public EventsTest {
 protected:
  events::HubOptions Options() const override {
    return {.maxConnections = 3,
            .maxKeys = 3,
            .queue = 4,
            .pingInterval = 150ms,
            .missedPings = 2,
            .closeWait = 1s};
  }
  // A socket that has opened the events channel with Alice's session and read the switch's
  // answer, and then reads nothing more; -1 when that failed. `receiveBuffer`: its size, when
  // not the system's; `head`, when given, gets the answer's head.
  int RawClient(int receiveBuffer = 0, std::string* head = nullptr) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(Port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string handshake = "GET /api/v1/auth/events HTTP/1.1\r\nHost: localhost\r\n" + Cookie() +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n";
    std::size_t before = hub_->Snapshot().open;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::write(fd, handshake.data(), handshake.size()) != static_cast<ssize_t>(handshake.size())) {
      ::close(fd);
      return -1;
    }
    // The answer, byte by byte so that nothing after it is taken.
    std::string answer;
    char c;
    while (!answer.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) answer.push_back(c);
    if (head != nullptr) *head = answer;
    if (!answer.starts_with("HTTP/1.1 101 ") ||
        !WaitFor([&] { return hub_->Snapshot().open > before; })) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
};

TEST_F(EventsLimitsTest, KeysBeyondTheMostAreRefusedWholeAndNothingChanges) {
  auto alice = Open(R"({"subscribe": ["k1", "k2", "k1"]})");
  // Keys already held do not count again.
  alice->SendText(R"({"subscribe": ["k2", "k3"]})");
  EXPECT_EQ(Str(Parsed(alice->Next()), "type"), "subscribed");
  alice->SendText(R"({"subscribe": ["k1", "k4"]})");
  EXPECT_EQ(Str(Parsed(alice->Next()), "message"), "at most 3 keys per connection");
  ASSERT_EQ(SendAsBob({"k4"}).status, 204);
  EXPECT_EQ(Drain(*alice), std::vector<std::string>{});

  alice->SendText(R"({"unsubscribe": ["k1"]})");
  alice->SendText(R"({"subscribe": ["k4"]})");
  EXPECT_EQ(Str(Parsed(alice->Next()), "type"), "unsubscribed");
  EXPECT_EQ(Str(Parsed(alice->Next()), "type"), "subscribed");
  ASSERT_EQ(SendAsBob({"k1", "k4"}, "dddddddd-0000-4000-8000-000000000002").status, 204);
  auto frames = Drain(*alice);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(Str(Parsed(frames[0]), "association_key"), "k4");
}

TEST_F(EventsLimitsTest, TheSwitchNamesNoServer) {
  std::string head;
  int fd = RawClient(0, &head);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
  EXPECT_NE(head.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
            std::string::npos)
      << head;
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  EXPECT_EQ(lower.find("\r\nserver:"), std::string::npos) << head;
}

TEST_F(EventsLimitsTest, ConnectionsBeyondTheMostAre503AndAPlaceFreesWhenOneCloses) {
  std::vector<std::unique_ptr<WsClient>> open;
  for (int i = 0; i < 3; ++i) open.push_back(Open(""));
  auto refused = Send("GET", "/api/v1/auth/events", "",
                      {Cookie(), "Upgrade: websocket", "Connection: Upgrade",
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"});
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Service Unavailable\n");
  EXPECT_EQ(refused.header("Retry-After"), "1");
  EXPECT_EQ(hub_->Snapshot().open, 3u);

  open.pop_back();
  ASSERT_TRUE(WaitFor([&] { return hub_->Snapshot().open == 2; }));
  WsClient again;
  EXPECT_EQ(again.Connect(Port(), Cookie()), 101);
}

TEST_F(EventsLimitsTest, AClientThatFallsBehindIsClosedWith1013) {
  // A client that reads nothing, with a small receive buffer so the server's writes stall soon.
  int fd = RawClient(4096);
  ASSERT_GE(fd, 0);
  // {"subscribe": ["ak-a"]}, masked with a zero key.
  std::string frame = std::string("\x81\x97\0\0\0\0", 6) + kSubscribeA;
  ASSERT_EQ(::write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  // Taken in within microseconds; a client that reads nothing cannot be told.
  std::this_thread::sleep_for(100ms);

  // Sends of many rows until the server gives up on the client.
  for (int send = 0;
       send < 20 &&
       hub_->Snapshot().dropped[static_cast<std::size_t>(events::Drop::kSlowConsumer)] == 0;
       ++send) {
    std::vector<std::string> keys(500, "ak-a");
    char payload[40];
    std::snprintf(payload, sizeof payload, "dddddddd-0000-4000-8000-%012d", send);
    ASSERT_EQ(SendAsBob(keys, payload).status, 204);
  }
  EXPECT_GT(hub_->Snapshot().dropped[static_cast<std::size_t>(events::Drop::kSlowConsumer)], 0u);
  // The events were counted against the queue as they were offered: each hand-over to the
  // connection's thread carried frames that were written, or were the few of a full queue,
  // and none was posted once it was full. Hundreds of events per send were offered.
  const events::Figures f = hub_->Snapshot();
  EXPECT_LE(f.handoffs, f.sent + 4 + 1);

  // Once the client reads, what was written comes and then the close frame with 1013.
  std::string in;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // A close frame: 0x88, a length of 10, then 1013 and its reason.
  EXPECT_NE(in.find(std::string("\x88\x0a\x03\xf5too slow", 12)), std::string::npos);
}

// Unfinished messages: 300 ms to complete one, 1000 bytes of them across the instance.
class EventsPartialTest : public EventsLimitsTest {
 protected:
  events::HubOptions Options() const override {
    return {.pingInterval = 10s, .messageWait = 300ms, .maxPartialBytes = 1000};
  }
  // The first fragment of a text message, masked with a zero key: `n` bytes of payload.
  static std::string FirstFragment(std::size_t n) {
    std::string frame("\x01", 1);
    if (n < 126) {
      frame.push_back(static_cast<char>(0x80 | n));
    } else {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(n >> 8));
      frame.push_back(static_cast<char>(n & 0xff));
    }
    return frame + std::string(4, '\0') + std::string(n, ' ');
  }
  // Whether the server sent `expected` within five seconds.
  static bool Receives(int fd, const std::string& expected) {
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string in;
    char buf[4096];
    for (ssize_t n;
         in.find(expected) == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0;) {
      in.append(buf, static_cast<std::size_t>(n));
    }
    return in.find(expected) != std::string::npos;
  }
  // A close frame with `code` (two bytes, big-endian) and `reason`.
  static std::string CloseFrame(std::string_view code, const std::string& reason) {
    return "\x88" + std::string(1, static_cast<char>(2 + reason.size())) + std::string(code) +
           reason;
  }
};

TEST_F(EventsPartialTest, AMessageBegunAndNotFinishedInTimeClosesWith1008) {
  int fd = RawClient();
  ASSERT_GE(fd, 0);
  std::string part = FirstFragment(10);
  ASSERT_EQ(::write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  EXPECT_TRUE(Receives(fd, CloseFrame("\x03\xf0", "message not completed in time")));
  ::close(fd);
  EXPECT_EQ(hub_->Snapshot().refused[static_cast<std::size_t>(events::Refusal::kMessageTime)], 1u);
}

TEST_F(EventsPartialTest, UnfinishedMessagesBeyondTheInstancesBudgetClose1009) {
  int held = RawClient();
  ASSERT_GE(held, 0);
  std::string part = FirstFragment(600);
  ASSERT_EQ(::write(held, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  ASSERT_TRUE(WaitFor([&] {
    return hub_->Snapshot().refused[static_cast<std::size_t>(events::Refusal::kPartialBytes)] ==
               0 &&
           hub_->Snapshot().open == 1;
  }));
  std::this_thread::sleep_for(50ms);
  // The second's 600 bytes do not fit beside the first's.
  int over = RawClient();
  ASSERT_GE(over, 0);
  ASSERT_EQ(::write(over, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  EXPECT_TRUE(Receives(over, CloseFrame("\x03\xf1", "too many unfinished messages on the server")));
  ::close(over);
  ::close(held);
  EXPECT_EQ(hub_->Snapshot().refused[static_cast<std::size_t>(events::Refusal::kPartialBytes)], 1u);
}

TEST_F(EventsLimitsTest, AClientThatAnswersNoPingsIsClosed) {
  // A raw client: it never reads, so it never answers a ping.
  int fd = RawClient();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(hub_->Snapshot().open, 1u);
  // Two pings 150 ms apart go unanswered; the third tick closes it.
  EXPECT_TRUE(WaitFor([&] { return hub_->Snapshot().open == 0; }));
  ::close(fd);

  // A client that answers (the test client does while it waits for frames) stays.
  auto alice = Open();
  EXPECT_EQ(Drain(*alice, 700ms), std::vector<std::string>{});
  ASSERT_EQ(SendAsBob({"ak-a"}).status, 204);
  EXPECT_EQ(Str(Parsed(alice->Next()), "type"), "message");
}

TEST_F(EventsTest, ADrainClosesEveryConnectionWith1001AndAdmitsNoMore) {
  auto alice = Open();
  auto second = Open("");
  // The clients answer the closing handshake while the drain waits for them.
  std::size_t left = 99;
  std::thread drain([&] { left = hub_->CloseAll(1001, 5s); });
  EXPECT_EQ(alice->WaitClosed(), 1001);
  EXPECT_EQ(second->WaitClosed(), 1001);
  drain.join();
  EXPECT_EQ(left, 0u);
  WsClient late;
  EXPECT_EQ(late.Connect(Port(), Cookie()), 503);
}

// Keys of at most 256 bytes; per connection at most two of those, and across the instance
// three.
class EventsKeysTest : public EventsTest {
 protected:
  static constexpr std::size_t kLongest = events::kMaxKeyBytes + events::kKeyOverhead;
  events::HubOptions Options() const override {
    return {.maxKeyBytes = 2 * kLongest, .maxTotalKeyBytes = 3 * kLongest};
  }
  static std::string Subscribe(char key, std::size_t length = events::kMaxKeyBytes) {
    return R"({"subscribe": [")" + std::string(length, key) + "\"]}";
  }
};

TEST_F(EventsKeysTest, KeysAreBoundedInLengthPerConnectionAndAcrossTheInstance) {
  auto alice = Open("");
  // A key of a megabyte, and one a byte too long: refused, and the connection goes on.
  for (std::size_t length : {std::size_t{1'000'000}, events::kMaxKeyBytes + 1}) {
    SCOPED_TRACE(length);
    alice->SendText(Subscribe('x', length));
    auto answer = Parsed(alice->Next());
    EXPECT_EQ(Str(answer, "type"), "error");
    EXPECT_EQ(Str(answer, "message"), "keys must be at most 256 bytes");
  }
  EXPECT_EQ(hub_->Snapshot().keyBytes, 0u);

  alice->SendText(Subscribe('a'));
  EXPECT_EQ(Str(Parsed(alice->Next()), "type"), "subscribed");
  alice->SendText(Subscribe('b'));
  EXPECT_EQ(Str(Parsed(alice->Next()), "type"), "subscribed");
  alice->SendText(Subscribe('c'));
  EXPECT_EQ(Str(Parsed(alice->Next()), "message"), "at most 1312 bytes of keys per connection");

  auto other = Open(Subscribe('c'));
  other->SendText(Subscribe('d'));
  EXPECT_EQ(Str(Parsed(other->Next()), "message"),
            "the server holds no more keys now; try again later");
  EXPECT_EQ(hub_->Snapshot().keyBytes, 3 * kLongest);
  EXPECT_EQ(hub_->IndexedKeys(), 3u);

  // A key two connections hold is kept once.
  other->SendText(R"({"unsubscribe": [")" + std::string(256, 'c') + "\"]}");
  EXPECT_EQ(Str(Parsed(other->Next()), "type"), "unsubscribed");
  other->SendText(Subscribe('a'));
  EXPECT_EQ(Str(Parsed(other->Next()), "type"), "subscribed");
  EXPECT_EQ(hub_->IndexedKeys(), 2u);

  // A connection that ends gives its keys back.
  alice.reset();
  ASSERT_TRUE(WaitFor([&] { return hub_->Snapshot().keyBytes == kLongest; }));
  EXPECT_EQ(hub_->IndexedKeys(), 1u);
  ASSERT_EQ(SendAsBob({std::string(256, 'a'), std::string(256, 'b')}).status, 204);
  auto frames = Drain(*other);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(Str(Parsed(frames[0]), "association_key"), std::string(256, 'a'));
  const events::Figures f = hub_->Snapshot();
  EXPECT_EQ(f.refused[static_cast<std::size_t>(events::Refusal::kKeyTooLong)], 2u);
  EXPECT_EQ(f.refused[static_cast<std::size_t>(events::Refusal::kKeyBytes)], 1u);
  EXPECT_EQ(f.refused[static_cast<std::size_t>(events::Refusal::kTotalKeyBytes)], 1u);
}

// Frames beyond the rate are answered with an error and not acted on.
class EventsRateTest : public EventsTest {
 protected:
  events::HubOptions Options() const override { return {.framesPerSecond = 1, .frameBurst = 3}; }
};

TEST_F(EventsRateTest, FramesBeyondTheRateAreRefusedWithAnError) {
  auto alice = Open(kSubscribeA);  // the first of the burst of three
  alice->SendText(R"({"subscribe": ["k2"]})");
  alice->SendText(R"({"subscribe": ["k3"]})");
  alice->SendText(R"({"subscribe": ["k4"]})");
  EXPECT_EQ(Str(Parsed(alice->Next()), "type"), "subscribed");
  EXPECT_EQ(Str(Parsed(alice->Next()), "type"), "subscribed");
  EXPECT_EQ(Str(Parsed(alice->Next()), "message"), "too many frames: at most 1 a second");
  ASSERT_EQ(SendAsBob({"k4"}).status, 204);
  EXPECT_EQ(Drain(*alice), std::vector<std::string>{});
}

// At most two connections of one session; three of one address; four in all.
class EventsCapsTest : public EventsTest {
 protected:
  events::HubOptions Options() const override {
    return {.maxConnections = 4, .maxPerSession = 2, .maxPerAddress = 3};
  }
};

TEST_F(EventsCapsTest, OneSessionOrAddressCannotTakeEveryConnection) {
  auto upgrade = [&](const std::string& session) {
    return Send("GET", "/api/v1/auth/events", "",
                {session, "Upgrade: websocket", "Connection: Upgrade",
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"});
  };
  auto first = Open("");
  auto second = Open("");
  auto refused = upgrade(Cookie());
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "Too Many Requests\n");
  EXPECT_EQ(refused.header("Retry-After"), "1");
  EXPECT_EQ(hub_->Snapshot().open, 2u);

  // Bob's session has its own two, but the address only one more.
  auto bob = Open("", 0, bob_);
  EXPECT_EQ(upgrade(bob_).status, 429);
  EXPECT_EQ(hub_->Snapshot().refused[static_cast<std::size_t>(events::Refusal::kPerAddress)], 1u);

  // A closed one frees its place.
  second.reset();
  ASSERT_TRUE(WaitFor([&] { return hub_->Snapshot().open == 2; }));
  WsClient again;
  EXPECT_EQ(again.Connect(Port(), Cookie()), 101);
}

class EventsRelayTest : public EventsTest {
 protected:
  bool WithRelay() const override { return true; }
  void SetUp() override {
    EventsTest::SetUp();
    if (HasFatalFailure()) return;
    other_ = std::make_unique<Instance>(pool(), url(), Attachments());
    ASSERT_NE(other_->Port(), 0);
    // Both listen before anything is sent: a notification sent before is heard by nobody.
    ASSERT_TRUE(Listening(*relay_));
    ASSERT_TRUE(Listening(other_->Relay()));
  }
  void TearDown() override {
    other_.reset();
    EventsTest::TearDown();
  }
  static bool Listening(const events::Relay& relay) {
    for (int i = 0; i < 500 && relay.ListenerPid() == 0; ++i) std::this_thread::sleep_for(10ms);
    return relay.ListenerPid() != 0;
  }
  std::unique_ptr<Instance> other_;
};

TEST_F(EventsRelayTest, ASendOnOneInstanceReachesTheOthersSubscribersOnceThroughPostgres) {
  auto here = Open();
  auto there = Open(kSubscribeA, other_->Port());
  ASSERT_EQ(SendAsBob({"ak-a"}).status, 204);
  std::string id = Scalar("SELECT id FROM messages");
  EXPECT_EQ(Str(Parsed(there->Next()), "id"), id);
  EXPECT_EQ(Str(Parsed(here->Next()), "id"), id);
  // The sender's own notification comes back to it too, and is not delivered a second time.
  EXPECT_EQ(Drain(*here, 500ms), std::vector<std::string>{});
  EXPECT_EQ(Drain(*there), std::vector<std::string>{});
  EXPECT_EQ(hub_->Snapshot().published, 1u);
  EXPECT_EQ(other_->Hub().Snapshot().received, 1u);
  EXPECT_EQ(hub_->Snapshot().received, 0u);
}

TEST_F(EventsRelayTest, ManyEventsTravelInNotificationsWithinThePayloadLimit) {
  auto there = Open(R"({"subscribe": ["ak-a", "ak-b"]})", other_->Port());
  // A burst within the connection's queue (EVENTS_QUEUE, 256), which one send may fill.
  std::vector<std::string> keys;
  for (int i = 0; i < 250; ++i) keys.push_back(i % 2 ? "ak-a" : "ak-b");
  ASSERT_EQ(SendAsBob(keys).status, 204);
  std::size_t got = 0;
  while (there->Next(2s)) ++got;
  EXPECT_EQ(got, 250u);
  // One send's events share notifications: far fewer than one each.
  EXPECT_GT(hub_->Snapshot().published, 1u);
  EXPECT_LT(hub_->Snapshot().published, 30u);
}

TEST_F(EventsRelayTest, TheListenerComesBackAfterItsBackendIsTerminatedAndSaysResync) {
  auto here = Open();
  int pid = relay_->ListenerPid();
  EXPECT_EQ(Scalar("SELECT pg_terminate_backend(" + std::to_string(pid) + ")"), "t");
  auto event = Parsed(here->Next(10s));
  EXPECT_EQ(Str(event, "type"), "resync");
  EXPECT_EQ(event.size(), 1u);
  EXPECT_EQ(hub_->Snapshot().reconnects, 1u);
  ASSERT_TRUE(Listening(*relay_));
  EXPECT_NE(relay_->ListenerPid(), pid);

  // It listens again: a send on the other instance crosses over.
  testing::HttpClientOptions options;
  options.port = other_->Port();
  options.hostHeader = "localhost";
  testing::HttpClient client(options);
  const std::vector<std::string> headers{"Connection: close", bob_};
  auto sent = client.Call("POST", "/api/v1/auth/message", SendBody({"ak-a"}, kPayload), headers);
  ASSERT_EQ(sent.status, 204) << sent.body;
  EXPECT_EQ(Str(Parsed(here->Next()), "id"), Scalar("SELECT id FROM messages"));
}

TEST_F(EventsRelayTest, ASendAfterThePublishingConnectionWasEndedStillReachesTheOthers) {
  auto there = Open(kSubscribeA, other_->Port());
  ASSERT_EQ(SendAsBob({"ak-a"}).status, 204);
  EXPECT_EQ(Str(Parsed(there->Next()), "type"), "message");
  const int pid = relay_->PublisherPid();
  ASSERT_NE(pid, 0);
  EXPECT_EQ(Scalar("SELECT pg_terminate_backend(" + std::to_string(pid) + ")"), "t");
  ASSERT_TRUE(WaitFor([&] {
    return Scalar("SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid)) ==
           "0";
  }));

  // Sent again on a new connection: not lost, and nothing to resync.
  ASSERT_EQ(SendAsBob({"ak-a"}, "dddddddd-0000-4000-8000-000000000002").status, 204);
  auto event = Parsed(there->Next());
  EXPECT_EQ(Str(event, "type"), "message");
  EXPECT_EQ(Str(event, "id"), Scalar("SELECT id FROM messages ORDER BY created_at DESC LIMIT 1"));
  EXPECT_NE(relay_->PublisherPid(), pid);
  const events::Figures f = hub_->Snapshot();
  EXPECT_EQ(f.dropped[static_cast<std::size_t>(events::Drop::kPublishFailed)], 0u);
  EXPECT_EQ(other_->Hub()
                .Snapshot()
                .resyncs[static_cast<std::size_t>(events::ResyncReason::kPublishLost)],
            0u);
}

// A publisher's queue of two events.
class EventsLossTest : public EventsRelayTest {
 protected:
  events::RelayOptions Relaying() const override { return {.queue = 2, .retryFirst = 20ms}; }
};

TEST_F(EventsLossTest, EventsLostOnTheirWayAreFollowedByAResyncOnTheOtherInstances) {
  auto there = Open(R"({"subscribe": ["ak-a", "ak-b"]})", other_->Port());
  auto here = Open(R"({"subscribe": ["ak-a", "ak-b"]})");
  // Five rows, of which the publisher's queue takes two: the other three are lost there.
  ASSERT_EQ(SendAsBob({"ak-a", "ak-b", "ak-a", "ak-b", "ak-a"}).status, 204);
  auto frames = Drain(*there, 1s);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(Str(Parsed(frames.front()), "type"), "resync");
  EXPECT_EQ(frames.size(), 3u);  // the resync, then the two events that went
  // Here every event was delivered at once, and nothing was lost.
  EXPECT_EQ(Drain(*here).size(), 5u);
  EXPECT_EQ(hub_->Snapshot().dropped[static_cast<std::size_t>(events::Drop::kPublishQueue)], 3u);
  EXPECT_EQ(other_->Hub()
                .Snapshot()
                .resyncs[static_cast<std::size_t>(events::ResyncReason::kPublishLost)],
            1u);
}

// The listener looks for ended sessions every 100 ms.
class EventsSessionCheckTest : public EventsRelayTest {
 protected:
  events::RelayOptions Relaying() const override {
    return {.sessionCheck = 100ms, .retryFirst = 20ms};
  }
};

TEST_F(EventsSessionCheckTest, ASessionDeletedWhereNoEventIsPublishedStillEndsItsChannel) {
  auto alice = Open();
  auto bob = std::make_unique<WsClient>();
  ASSERT_EQ(bob->Connect(Port(), bob_), 101);
  ASSERT_TRUE(bob->Sync());
  // As the operators' program revokes a user's sessions: straight in the database.
  Scalar("DELETE FROM sessions WHERE user_id = '" + UserId() + "' RETURNING 1");
  EXPECT_EQ(alice->WaitClosed(), 1008);
  EXPECT_EQ(alice->CloseReason(), "session ended");
  // Bob's session stands, and so does his channel.
  EXPECT_EQ(bob->WaitClosed(300ms), -1);
}

TEST_F(EventsRelayTest, EachEndOfASessionClosesItsChannelsWith1008HereAndOnTheOtherInstance) {
  auto login = [&] {
    auto r = Send("POST", "/api/v1/login", R"({"username":"alice","password":"pw"})");
    EXPECT_EQ(r.status, 200);
    std::string c = r.header("Set-Cookie");
    return "Cookie: " + c.substr(0, c.find(';'));
  };
  auto currentId = [&](const std::string& session) {
    auto list = boost::json::parse(CallAs(session, "GET", "/sessions").body);
    for (const auto& entry : list.as_array()) {
      if (entry.as_object().at("current").as_bool()) return Str(entry.as_object(), "id");
    }
    return std::string();
  };
  struct Case {
    std::string name;
    // Ends `victim` with a request made as `victim` or as `keeper`; its status.
    std::function<int(const std::string& victim, const std::string& keeper)> end;
  };
  const Case cases[] = {
      {"logout",
       [&](const std::string& victim, const std::string&) {
         return Send("GET", "/api/v1/logout", "", {victim}).status;
       }},
      {"DELETE of its own id",
       [&](const std::string& victim, const std::string&) {
         return CallAs(victim, "DELETE", "/sessions/" + currentId(victim)).status;
       }},
      {"DELETE of its id by another session",
       [&](const std::string& victim, const std::string& keeper) {
         return CallAs(keeper, "DELETE", "/sessions/" + currentId(victim)).status;
       }},
      {"DELETE of every other session",
       [&](const std::string&, const std::string& keeper) {
         return CallAs(keeper, "DELETE", "/sessions").status;
       }},
      {"a change of password",
       [&](const std::string&, const std::string& keeper) {
         return CallAs(keeper, "POST", "/change_password",
                       R"({"old_password":"pw","new_password":"pw","new_password_confirm":"pw",)"
                       R"("private_key":""})")
             .status;
       }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string victim = login();
    const std::string keeper = login();
    auto here = Open(kSubscribeA, 0, victim);
    auto there = Open(kSubscribeA, other_->Port(), victim);
    auto kept = Open(kSubscribeA, other_->Port(), keeper);
    const int status = c.end(victim, keeper);
    EXPECT_TRUE(status == 200 || status == 204) << status;
    for (WsClient* ended : {here.get(), there.get()}) {
      EXPECT_EQ(ended->WaitClosed(), 1008);
      EXPECT_EQ(ended->CloseReason(), "session ended");
    }
    EXPECT_EQ(CallAs(victim, "GET", "/check").status, 401);
    EXPECT_EQ(CallAs(keeper, "GET", "/check").status, 200);
    // The session that made the change keeps its channel, and hears of the next send.
    char payload[40];
    std::snprintf(payload, sizeof payload, "dddddddd-0000-4000-8000-%012d", ++round);
    ASSERT_EQ(SendAsBob({"ak-a"}, payload).status, 204);
    EXPECT_EQ(Str(Parsed(kept->Next()), "type"), "message");
  }
  EXPECT_EQ(hub_->Snapshot().sessionsEnded + other_->Hub().Snapshot().sessionsEnded,
            2u * std::size(cases));
}

// The fixture's relay reaches the database through a proxy that can hang like a primary that
// froze or was cut off; the other instance and both pools do not.
class EventsHungTest : public EventsRelayTest {
 protected:
  events::RelayOptions Relaying() const override {
    return {.timeout = 300ms, .retryFirst = 20ms};
  }
  std::string RelayUrl() const override { return proxy_.Through(url()); }

  testing::FrozenProxy proxy_;
};

TEST_F(EventsHungTest, AfterAHangBothSidesAreBackWithinASecondAndEveryoneResyncs) {
  auto here = Open();
  auto there = Open(kSubscribeA, other_->Port());
  const int pid = relay_->ListenerPid();
  proxy_.Freeze();
  // Long enough for the attempts to connect again to have grown apart; a send in the middle is
  // delivered here at once and lost to the other instance.
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(SendAsBob({"ak-a"}).status, 204);
  EXPECT_EQ(Str(Parsed(here->Next()), "type"), "message");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(relay_->ListenerPid(), 0) << "the hung connection was never given up";
  proxy_.Thaw();
  // The listener says resync here, and the publisher's notice of its loss one there.
  EXPECT_EQ(Str(Parsed(here->Next(1500ms)), "type"), "resync");
  EXPECT_EQ(Str(Parsed(there->Next(1500ms)), "type"), "resync");
  EXPECT_NE(relay_->ListenerPid(), pid);
  EXPECT_EQ(other_->Hub()
                .Snapshot()
                .resyncs[static_cast<std::size_t>(events::ResyncReason::kPublishLost)],
            1u);
}

TEST_F(EventsRelayTest, AChannelEndsWithItsSessionsExpiry) {
  const std::string row = Scalar("SELECT id FROM sessions");
  Scalar("UPDATE sessions SET expiry = now() + interval '1 second' WHERE id = '" + row + "'");
  auto here = Open();
  auto there = Open(kSubscribeA, other_->Port());
  for (WsClient* ended : {here.get(), there.get()}) {
    EXPECT_EQ(ended->WaitClosed(3s), 1008);
    EXPECT_EQ(ended->CloseReason(), "session expired");
  }
}

}  // namespace
}  // namespace murvale
