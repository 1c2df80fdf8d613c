#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/app.h"
#include "http/router.h"
#include "http/server.h"
#include "support/pg.h"

namespace murvale::testing {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool hasHeader(std::string_view name) const;
  std::string header(std::string_view name) const;  // "" when absent
};

// The real server in-process on a free port, over a scratch database, with bcrypt at cost 4,
// attachments in a temporary directory and no request limits. Log lines are captured.
class AppTest : public PgTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Called before the server starts, for a test to set what it needs (limits, say).
  virtual void ConfigureApp(api::App&) {}

  // Sends one request on a fresh connection and reads the whole answer. `raw` headers are
  // lines such as "Cookie: session_token=..." without the line break.
  HttpReply Send(const std::string& method, const std::string& target,
                 const std::string& body = "", const std::vector<std::string>& raw = {});
  // Sends bytes as they are and returns everything the server writes until it closes or
  // `timeoutMs` passes.
  std::string SendRaw(const std::string& bytes, int timeoutMs = 3000);
  // Makes the following requests come from this loopback address ("127.0.0.2"); "" for the
  // system's choice (127.0.0.1).
  void SendFrom(std::string address) { from_ = std::move(address); }

  // Signs a user up (keys "priv", "pub", "sym") and returns the cookie header of a login.
  std::string SignupAndLogin(const std::string& username, const std::string& password = "pw");
  // The id of a user, as text.
  std::string UserId(const std::string& username);

  std::vector<std::string> LogLines();
  void ClearLog();

  api::App& app() { return *app_; }
  const std::string& attachments() const { return dir_; }
  std::uint16_t port() const { return port_; }

 private:
  std::string dir_;
  std::unique_ptr<api::App> app_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
  std::string from_;
  std::mutex logMu_;
  std::vector<std::string> log_;
};

}  // namespace murvale::testing
