#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/app.h"
#include "http/router.h"
#include "http/server.h"
#include "support/http_client.h"
#include "support/pg.h"

namespace murvale::testing {

// Serves `router` on a free loopback port with two I/O threads, 1 MiB bodies and the router's
// own answers to requests no route takes; `port` gets the port, 0 when the server did not start.
std::unique_ptr<http::Server> ServeRouter(http::Router& router, std::uint16_t& port);

// The real server in-process on a free port, over a scratch database, with bcrypt at cost 4,
// attachments in a temporary directory and no request limits. Log lines are captured.
class AppTest : public PgTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Called before the server starts, for a test to set what it needs (limits, say).
  virtual void ConfigureApp(api::App&) {}
  // Where the server keeps uploads: the temporary directory, or the scratch database.
  virtual app::AttachmentsStore StoreKind() const { return app::AttachmentsStore::kDirectory; }

  // Sends one request on a fresh connection and reads its answer (status 0 when none came).
  // `raw` headers are lines such as "Cookie: session_token=..." without the line break.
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

  // The lines of the log (standard error) and of the failure reports (standard output).
  std::vector<std::string> LogLines();
  std::vector<std::string> ReportLines();
  void ClearLog();  // both

  // The number of rows of `table`, as text.
  std::string Count(const std::string& table);
  // The names of the files in the attachment directory, sorted.
  std::vector<std::string> Files() const;
  std::string FileText(const std::string& name) const;

  api::App& App() { return *app_; }
  const std::string& Attachments() const { return dir_; }
  std::uint16_t Port() const { return port_; }

 private:
  std::string dir_;
  std::unique_ptr<attachments::Store> store_;
  std::unique_ptr<api::App> app_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
  std::string from_;
  std::mutex logMu_;
  std::vector<std::string> log_;
  std::vector<std::string> reports_;
};

// A test of the gated routes: before it runs, a user signs up and logs in (see
// SignupAndLogin) and the log is cleared.
class SignedInTest : public AppTest {
 protected:
  explicit SignedInTest(std::string username = "alice", std::string password = "pw")
      : username_(std::move(username)), password_(std::move(password)) {}
  void SetUp() override;

  // A request to /api/v1/auth + `target` with the user's cookie, or with `cookie` (a header line
  // as SignupAndLogin returns).
  HttpReply Call(const std::string& method, const std::string& target,
                 const std::string& body = "");
  HttpReply CallAs(const std::string& cookie, const std::string& method, const std::string& target,
                   const std::string& body = "");

  const std::string& Cookie() const { return cookie_; }  // "Cookie: session_token=..."
  // Both forms of UserId: the signed-in user's id, and (from AppTest) any user's by name.
  using AppTest::UserId;
  const std::string& UserId() const { return userId_; }
  const std::string& Username() const { return username_; }
  const std::string& Password() const { return password_; }

 private:
  std::string username_;
  std::string password_;
  std::string cookie_;
  std::string userId_;
};

}  // namespace murvale::testing
