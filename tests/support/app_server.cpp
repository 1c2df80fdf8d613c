#include "support/app_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "api/routes.h"
#include "app/log.h"
#include "json/reader.h"
#include "security/passwords.h"

namespace murvale::testing {

bool HttpReply::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (json::EqualFold(k, name)) return true;
  }
  return false;
}

std::string HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (json::EqualFold(k, name)) return v;
  }
  return "";
}

void AppTest::SetUp() {
  PgTest::SetUp();
  if (HasFatalFailure()) return;
  char tmpl[] = "/tmp/murvale-attachments-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  auto absent = security::AbsentUserHash(4);
  ASSERT_TRUE(absent.has_value());
  // No request limits unless a test sets them (ConfigureApp).
  app_ = std::make_unique<api::App>(
      api::App{pool(), dir_, dir_, 4, std::move(*absent), nullptr, true});
  ConfigureApp(*app_);
  app::SetLogSinkForTesting([this](std::string_view line) {
    std::lock_guard lock(logMu_);
    log_.emplace_back(line);
  });
  router_ = std::make_unique<http::Router>();
  api::InitAPIEndpoints(*router_, *app_);
  http::ServerOptions options;
  options.port = 0;
  options.ioThreads = 2;
  options.maxBodyBytes = 1 << 20;
  http::Router* router = router_.get();
  server_ = std::make_unique<http::Server>(
      options, router_->AsHandler(),
      [router](const http::Request& r) { return router->AnswerUnrouted(r); });
  auto port = server_->Start();
  ASSERT_TRUE(port) << port.error().message;
  port_ = *port;
  ClearLog();
}

void AppTest::TearDown() {
  if (server_) server_->Stop();
  server_.reset();
  router_.reset();
  app_.reset();
  app::SetLogSinkForTesting({});
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
  PgTest::TearDown();
}

std::string AppTest::SendRaw(const std::string& bytes, int timeoutMs) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (!from_.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, from_.c_str(), &local.sin_addr), 1) << from_;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << from_;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[65536];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

HttpReply AppTest::Send(const std::string& method, const std::string& target,
                        const std::string& body, const std::vector<std::string>& raw) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  for (const auto& h : raw) req += h + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  std::string text = SendRaw(req);
  HttpReply reply;
  auto end = text.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  std::string head = text.substr(0, end);
  reply.body = text.substr(end + 4);
  std::size_t pos = head.find("\r\n");
  std::string statusLine = head.substr(0, pos);
  if (statusLine.size() >= 12) reply.status = std::stoi(statusLine.substr(9, 3));
  while (pos != std::string::npos && pos < head.size()) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos
                                                                       : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = next;
  }
  return reply;
}

std::string AppTest::SignupAndLogin(const std::string& username, const std::string& password) {
  std::string body = R"({"username":")" + username + R"(","password":")" + password +
                     R"(","confirm_password":")" + password +
                     R"(","asymmetric_private_key":"priv","asymmetric_public_key":"pub",)"
                     R"("symmetric_key":"sym"})";
  auto signup = Send("POST", "/api/v1/signup", body);
  EXPECT_EQ(signup.status, 204) << signup.body;
  auto login = Send("POST", "/api/v1/login",
                    R"({"username":")" + username + R"(","password":")" + password + R"("})");
  EXPECT_EQ(login.status, 200) << login.body;
  std::string cookie = login.header("Set-Cookie");
  return "Cookie: " + cookie.substr(0, cookie.find(';'));
}

std::string AppTest::UserId(const std::string& username) {
  return Scalar("SELECT id FROM users WHERE username = '" + username + "'");
}

std::vector<std::string> AppTest::LogLines() {
  std::lock_guard lock(logMu_);
  std::vector<std::string> out;
  for (const auto& l : log_) {
    // Without the date and time prefix and the newline.
    std::string s = l.size() > 20 ? l.substr(20) : l;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    out.push_back(s);
  }
  return out;
}

void AppTest::ClearLog() {
  std::lock_guard lock(logMu_);
  log_.clear();
}

}  // namespace murvale::testing
