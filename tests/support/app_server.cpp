/*
 * Runs the application's HTTP server inside the test process, over a scratch database, and lets
 * tests talk to it and inspect what it leaves behind. SetUp builds the store, the app, the routes
 * and the server in that order, and TearDown takes them apart in reverse. Requests travel over
 * real loopback sockets, while ids, row counts and files are read directly from the database and
 * the directory. Captured log lines may come from server threads, so both line buffers are used
 * under one mutex.
 */
#include "support/app_server.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/routes.h"
#include "app/log.h"
#include "security/passwords.h"

namespace murvale::testing {

std::unique_ptr<http::Server> ServeRouter(http::Router& router, std::uint16_t& port) {
  http::ServerOptions options;
  // Port 0 lets the kernel pick a free port, so test processes running side by side do not
  // collide.
  options.port = 0;
  options.ioThreads = 2;
  options.maxBodyBytes = 1 << 20;
  // The fallback handler holds the router by reference, so the router must outlive the returned
  // server.
  auto server = std::make_unique<http::Server>(
      options, router.AsHandler(),
      [&router](const http::Request& r) { return router.AnswerUnrouted(r); });
  auto started = server->Start();
  // A failed start is reported only through this 0; the server object is returned either way, so
  // callers check the port.
  port = started.value_or(0);
  return server;
}

void AppTest::SetUp() {
  PgTest::SetUp();
  // A fatal assertion in the base returns only from the base's SetUp, so it has to be checked here
  // before the pool is used.
  if (HasFatalFailure()) return;
  char tmpl[] = "/tmp/murvale-attachments-XXXXXX";
  // mkdtemp writes the chosen name over the X's, which is why the template is a writable array.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  // The same cost as the App below gets; 4 is the lowest bcrypt takes, which keeps signups and
  // logins quick.
  auto absent = security::AbsentUserHash(4);
  ASSERT_TRUE(absent.has_value());
  // Trusting no proxy, COOKIE_SECURE=auto and no request limits, as a server with none of them
  // set; tests change them (ConfigureApp).
  store_ = StoreKind() == app::AttachmentsStore::kPostgres
               ? attachments::PostgresStore()
               : attachments::DirectoryStore(dir_, dir_);
  app_ = std::make_unique<api::App>(api::App{pool(), *store_, 4, std::move(*absent),
                                             http::TrustedProxies(), app::CookieSecure::kAuto,
                                             nullptr, true});
  // Runs before the routes are registered and the server listens, so no request can see a
  // half-changed App.
  ConfigureApp(*app_);
  // Installed before the server starts, so a line it logs while starting does not escape the
  // capture. The view is copied into a string of its own.
  app::SetLogSinkForTesting([this](std::string_view line) {
    std::lock_guard lock(logMu_);
    log_.emplace_back(line);
  });
  app::SetReportSinkForTesting([this](std::string_view line) {
    std::lock_guard lock(logMu_);
    reports_.emplace_back(line);
  });
  router_ = std::make_unique<http::Router>();
  api::InitAPIEndpoints(*router_, *app_);
  server_ = ServeRouter(*router_, port_);
  ASSERT_NE(port_, 0) << "the server did not start";
  ClearLog();
}

void AppTest::TearDown() {
  // TearDown also runs after a SetUp that failed early, so the server may be null. It stops first
  // because its threads may still be in handlers that use the router, the app and the store.
  if (server_) server_->Stop();
  server_.reset();
  router_.reset();
  app_.reset();
  store_.reset();
  // The sinks capture this fixture; left in place, a later log line would write into a destroyed
  // object.
  app::SetLogSinkForTesting({});
  app::SetReportSinkForTesting({});
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
  // The base goes last, since the app works on its pool and the store may live in its database.
  PgTest::TearDown();
}

std::string AppTest::SendRaw(const std::string& bytes, int timeoutMs) {
  const std::chrono::milliseconds timeout(timeoutMs);
  HttpClientOptions options;
  options.port = port_;
  options.timeout = timeout;
  options.localAddress = from_;
  HttpClient client(options);
  // A refused connection gives the same "" as a server that closes without a word.
  if (!client.Connect()) return "";
  // What the server answers before it stops reading counts even when the rest cannot go out.
  (void)client.Send(bytes);
  // The timeout bounds each single wait and, passed again here, the whole read.
  return client.ReadToEnd(timeout);
}

HttpReply AppTest::Send(const std::string& method, const std::string& target,
                        const std::string& body, const std::vector<std::string>& raw) {
  HttpClientOptions options;
  options.port = port_;
  options.hostHeader = "localhost";
  options.timeout = std::chrono::milliseconds(3000);
  options.localAddress = from_;
  HttpClient client(options);
  std::vector<std::string> headers{"Connection: close"};
  headers.insert(headers.end(), raw.begin(), raw.end());
  return client.Call(method, target, body, headers);
}

std::string AppTest::SignupAndLogin(const std::string& username, const std::string& password) {
  // Both values go into the JSON unescaped, so they must hold no quotes, backslashes or control
  // characters.
  std::string body = R"({"username":")" + username + R"(","password":")" + password +
                     R"(","confirm_password":")" + password +
                     R"(","asymmetric_private_key":"priv","asymmetric_public_key":"pub",)"
                     R"("symmetric_key":"sym"})";
  auto signup = Send("POST", "/api/v1/signup", body);
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
  // after a failure the login is still tried.
  EXPECT_EQ(signup.status, 204) << signup.body;
  auto login = Send("POST", "/api/v1/login",
                    R"({"username":")" + username + R"(","password":")" + password + R"("})");
  EXPECT_EQ(login.status, 200) << login.body;
  std::string cookie = login.header("Set-Cookie");
  // Keeps the name and value and drops the attributes: "session_token=abc; Path=/" becomes
  // "Cookie: session_token=abc". Without a semicolon, find gives npos and the whole value stays.
  return "Cookie: " + cookie.substr(0, cookie.find(';'));
}

std::string AppTest::UserId(const std::string& username) {
  return Scalar("SELECT id FROM users WHERE username = '" + username + "'");
}

namespace {

// Lines without their date and time prefix and their newline.
std::vector<std::string> unprefixed(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    // The prefix takes 20 characters: a line of 26 keeps its last 6, and one of 20 or fewer is
    // kept whole.
    std::string s = l.size() > 20 ? l.substr(20) : l;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    out.push_back(s);
  }
  return out;
}

}  // namespace

std::vector<std::string> AppTest::LogLines() {
  // The result is a copy, so a test can go through it while the server keeps logging.
  std::lock_guard lock(logMu_);
  return unprefixed(log_);
}

std::vector<std::string> AppTest::ReportLines() {
  std::lock_guard lock(logMu_);
  return unprefixed(reports_);
}

void AppTest::ClearLog() {
  std::lock_guard lock(logMu_);
  log_.clear();
  reports_.clear();
}

std::string AppTest::Count(const std::string& table) {
  return Scalar("SELECT count(*) FROM " + table);
}

std::vector<std::string> AppTest::Files() const {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    names.push_back(e.path().filename().string());
  }
  // Directory iteration has no defined order; sorting lets tests compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

std::string AppTest::FileText(const std::string& name) const {
  // A file that cannot be opened reads as "", just like an empty one.
  std::ifstream in(std::filesystem::path(dir_) / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void SignedInTest::SetUp() {
  AppTest::SetUp();
  if (HasFatalFailure()) return;
  cookie_ = SignupAndLogin(username_, password_);
  userId_ = UserId(username_);
  // Drops what the signup and the login logged, so a test sees only lines from its own requests.
  ClearLog();
}

HttpReply SignedInTest::Call(const std::string& method, const std::string& target,
                             const std::string& body) {
  return CallAs(cookie_, method, target, body);
}

HttpReply SignedInTest::CallAs(const std::string& cookie, const std::string& method,
                               const std::string& target, const std::string& body) {
  return Send(method, "/api/v1/auth" + target, body, {cookie});
}

}  // namespace murvale::testing
