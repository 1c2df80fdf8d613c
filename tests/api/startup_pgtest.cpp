#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <thread>

#include "support/http_client.h"
#include "support/pg.h"
#include "support/ws_client.h"
#include "util/version.h"

namespace murvale {
namespace {

using namespace std::chrono_literals;

// The server binary run in an empty working directory with only the given environment; its
// standard error and standard output go to files there, with rate limits off unless `env` sets
// RATE_LIMITS. With a `gate` (a pipe), the child waits until the parent closes the pipe's write end
// before it starts the binary, so that several can be let go at the same instant. A
// `descriptorLimit` other than 0 becomes the child's soft and hard RLIMIT_NOFILE. The operators'
// listener is off unless `env` sets ADMIN_ADDRESS, so that instances can run side by side.
class Process {
 public:
  Process(const std::vector<std::string>& args, std::vector<std::string> env,
          const int* gate = nullptr, rlim_t descriptorLimit = 0, int listenFd = -1) {
    if (std::none_of(env.begin(), env.end(),
                     [](const std::string& e) { return e.starts_with("ADMIN_ADDRESS="); })) {
      env.push_back("ADMIN_ADDRESS=");
    }
    char dir[] = "/tmp/murvale-start-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir) != 0) _exit(127);
      int err = open("stderr", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int out = open("stdout", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err < 0 || out < 0) _exit(127);
      dup2(err, 2);
      dup2(out, 1);
      rlimit files{descriptorLimit, descriptorLimit};
      if (descriptorLimit != 0 && setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(127);
      if (gate != nullptr) {
        close(gate[1]);
        char c;
        while (read(gate[0], &c, 1) > 0) {
        }
      }
      std::vector<char*> argv{const_cast<char*>(MURVALE_BINARY)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      if (listenFd >= 0) {
        // As systemd passes a socket unit's socket: descriptor 3, named by LISTEN_FDS, for the
        // process LISTEN_PID.
        if (listenFd == 3) {
          fcntl(3, F_SETFD, 0);
        } else if (dup2(listenFd, 3) != 3) {
          _exit(127);
        }
        static char fds[] = "LISTEN_FDS=1";
        static char pid[32];
        std::snprintf(pid, sizeof pid, "LISTEN_PID=%ld", static_cast<long>(getpid()));
        envp.push_back(fds);
        envp.push_back(pid);
      }
      bool limitsSet = false;
      for (const auto& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
        limitsSet = limitsSet || e.starts_with("RATE_LIMITS=");
      }
      // Tests send far more than a client may; those of the limits set them themselves.
      static char limitsOff[] = "RATE_LIMITS=off";
      if (!limitsSet) envp.push_back(limitsOff);
      envp.push_back(nullptr);
      execve(MURVALE_BINARY, argv.data(), envp.data());
      _exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0 && status_ == kRunning) {
      kill(pid_, SIGKILL);
      Wait();
    }
    std::filesystem::remove_all(dir_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The exit status, -1 after a signal.
  int Wait() {
    if (status_ != kRunning) return status_;
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }
  void Signal(int signal) const { kill(pid_, signal); }
  bool Exited() {
    if (status_ != kRunning) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }
  // Standard error so far, log lines without their date and time prefix.
  std::vector<std::string> Lines() const {
    std::ifstream in(dir_ + "/stderr");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      // Log lines start "YYYY/MM/DD HH:MM:SS "; other output (usage, errors) does not.
      bool logged = line.size() > 20 && line[4] == '/' && line[7] == '/' && line[13] == ':';
      out.push_back(logged ? line.substr(20) : line);
    }
    return out;
  }
  // Standard output so far: the access log and the failure reports.
  std::string Output() const {
    std::ifstream in(dir_ + "/stdout");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string Text() const {
    std::string out;
    for (const auto& line : Lines()) out += line + "\n";
    return out;
  }

 private:
  static constexpr int kRunning = -2;
  std::string dir_;
  pid_t pid_ = -1;
  int status_ = kRunning;
};

struct Outcome {
  int status = -1;
  std::vector<std::string> lines;  // standard error, without the date and time prefix
};

// Runs the binary to its end.
Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  Process p(args, env);
  Outcome out;
  out.status = p.Wait();
  out.lines = p.Lines();
  return out;
}

// A TCP port that was free a moment ago, held by `fd` until the caller closes it. It lies below
// the kernel's ephemeral range, where the in-process servers of other tests bind port 0, so no
// such server can take it between the close and the binary's own bind.
std::string freePort(int& fd) {
  static std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Not inherited by a server started meanwhile, which would then find the port taken.
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::uint16_t port = static_cast<std::uint16_t>(20000 + random() % 12000);
    addr.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return std::to_string(port);
    close(fd);
  }
  ADD_FAILURE() << "no free port below the ephemeral range";
  fd = -1;
  return "0";
}

std::uint16_t portNumber(const std::string& port) {
  return static_cast<std::uint16_t>(std::stoi(port));
}

// The status of GET /api/v1/auth/check on the loopback port, 0 when nothing answers.
int checkStatus(const std::string& port) {
  return testing::HttpClient(portNumber(port)).Call("GET", "/api/v1/auth/check").status;
}

// Waits until the server answers on `port` and returns that answer's status; 0 when it ended or
// did not answer within a generous while.
int waitUntilServing(Process& p, const std::string& port) {
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until && !p.Exited(); std::this_thread::sleep_for(20ms)) {
    if (int status = checkStatus(port); status != 0) return status;
  }
  return 0;
}

TEST(Startup, AnUnreachableDatabaseEndsWithOneErrorLineAndStatusOne) {
  auto out = run({}, {"DATABASE_URL=postgresql://u:secretpw@/x?host=/nonexistent-dir&port=1"});
  EXPECT_EQ(out.status, 1);
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[0], "Initializing database...");
  EXPECT_EQ(out.lines[1].find("secretpw"), std::string::npos);

  auto missing = run({}, {});
  EXPECT_EQ(missing.status, 1);
  ASSERT_EQ(missing.lines.size(), 2u);
  EXPECT_EQ(missing.lines[1], "DATABASE_URL is not set");
}

TEST(Startup, AMalformedProxyListEndsWithOneLineNamingTheEntryBeforeTheDatabaseIsTried) {
  auto out = run({}, {"DATABASE_URL=postgresql://u:secretpw@/x?host=/nonexistent-dir&port=1",
                      "TRUSTED_PROXIES=10.0.0.0/8, 10.0.0.1/33"});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.lines, (std::vector<std::string>{
                           "Initializing database...",
                           "TRUSTED_PROXIES: '10.0.0.1/33' has a prefix length beyond 32"}));
}

TEST(Startup, TheCommandLineIsReadAfterTheSchemaIsMigrated) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstAfterMigrate;
  } cases[] = {
      {{"-h"}, 0, "Usage of " MURVALE_BINARY ":"},
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"-seed=maybe"}, 2, "invalid boolean value \"maybe\" for -seed: parse error"},
      {{"-seed"}, 2, "SEED_PUBLIC_KEY is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    testing::ScratchDatabase db(false);
    auto out = run(c.args, {"DATABASE_URL=" + db.url()});
    EXPECT_EQ(out.status, c.status);
    ASSERT_GE(out.lines.size(), 3u);
    EXPECT_EQ(out.lines[0], "Initializing database...");
    EXPECT_EQ(out.lines[1], "Running AutoMigrate...");
    EXPECT_EQ(out.lines[2], c.firstAfterMigrate);
    auto conn = database::PgConn::Open(db.url());
    ASSERT_TRUE(conn);
    auto rows = (*conn)->Exec(
        "SELECT count(*) FROM information_schema.tables WHERE table_schema = "
        "'public'");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->Text(0, 0), "15");
  }
}

TEST(Startup, AListenErrorIsReportedAfterTheListeningLineWithStatusTwo) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string port = std::to_string(ntohs(addr.sin_port));

  testing::ScratchDatabase db;
  auto out =
      run({"run", "-seed"}, {"DATABASE_URL=" + db.url(), "PORT=" + port, "ATTACHMENTS_DIR=."});
  close(fd);
  EXPECT_EQ(out.status, 2);
  ASSERT_EQ(out.lines.size(), 5u);
  EXPECT_EQ(out.lines[2], "Initializing API routes...");
  EXPECT_EQ(out.lines[3], "Listening on port :" + port);
  EXPECT_NE(out.lines[4].find(":" + port), std::string::npos);
}

TEST(Startup, WithPortZeroTheBoundPortIsLoggedInASecondLine) {
  testing::ScratchDatabase db;
  Process server(
      {}, {"DATABASE_URL=" + db.url(), "PORT=0", "LISTEN_ADDRESS=127.0.0.1", "ATTACHMENTS_DIR=."});
  std::vector<std::string> lines;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until && !server.Exited() && lines.size() < 6;
       std::this_thread::sleep_for(20ms)) {
    lines = server.Lines();
  }
  ASSERT_GE(lines.size(), 6u) << server.Text();
  // The build's version follows the listening lines (the operators' listener is off here).
  EXPECT_EQ(lines[5], "Version " + std::string(util::BuildVersion()));
  EXPECT_EQ(lines[3], "Listening on port :0");
  const std::string prefix = "Listening on port :";
  ASSERT_TRUE(lines[4].starts_with(prefix)) << lines[4];
  const std::string port = lines[4].substr(prefix.size());
  EXPECT_NE(port, "0");
  EXPECT_EQ(checkStatus(port), 401) << server.Text();
}

// Socket activation: the socket outlives the process (systemd holds it; here the test does), so
// a restart queues new connections in its backlog instead of refusing them.
TEST(Startup, ASocketPassedBySystemdIsTakenOverAndARestartRefusesNoConnection) {
  testing::ScratchDatabase db;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1024), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  // PORT says another port: the socket passed is what counts.
  const std::vector<std::string> env{"DATABASE_URL=" + db.url(), "PORT=1", "ATTACHMENTS_DIR=."};
  auto first = std::make_unique<Process>(std::vector<std::string>{}, env, nullptr, 0, fd);
  ASSERT_EQ(waitUntilServing(*first, port), 401) << first->Text();
  // Logged once the socket serves, which a request may overtake.
  const std::string taken = "Taking over the listening socket of systemd on port :" + port;
  for (auto until = std::chrono::steady_clock::now() + 10s;; std::this_thread::sleep_for(5ms)) {
    auto lines = first->Lines();
    if (std::find(lines.begin(), lines.end(), taken) != lines.end()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << first->Text();
  }

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, refused{0};
  std::thread probe([&] {
    while (!stop.load()) {
      testing::HttpClient client(portNumber(port));
      if (!client.Connect()) {
        refused.fetch_add(1);
      } else if (client.Call("GET", "/api/v1/auth/check").status == 401) {
        answered.fetch_add(1);
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  std::this_thread::sleep_for(200ms);
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0) << first->Text();
  const int before = answered.load();
  Process second({}, env, nullptr, 0, fd);
  for (auto until = std::chrono::steady_clock::now() + 60s;
       answered.load() < before + 20 && std::chrono::steady_clock::now() < until &&
       !second.Exited();
       std::this_thread::sleep_for(10ms)) {
  }
  stop.store(true);
  probe.join();
  close(fd);
  EXPECT_GT(before, 0);
  EXPECT_GE(answered.load(), before + 20) << second.Text();
  EXPECT_EQ(refused.load(), 0) << "connections were refused during the restart";
}

TEST(Startup, InstancesStartedTogetherOnAnEmptyDatabaseAllServeWithTheSchemaOfOneStart) {
  testing::ScratchDatabase single(false);
  ASSERT_EQ(run({"-h"}, {"DATABASE_URL=" + single.url()}).status, 0);
  auto singleConn = database::PgConn::Open(single.url());
  ASSERT_TRUE(singleConn);
  const std::string expected = testing::SchemaFingerprint(**singleConn);

  testing::ScratchDatabase db(false);
  constexpr int kInstances = 4;
  int held[kInstances];
  std::vector<std::string> ports;
  for (int& fd : held) ports.push_back(freePort(fd));
  int gate[2];
  ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
  std::vector<std::unique_ptr<Process>> servers;
  for (const auto& port : ports) {
    servers.push_back(std::make_unique<Process>(
        std::vector<std::string>{},
        std::vector<std::string>{"DATABASE_URL=" + db.url(), "PORT=" + port, "ATTACHMENTS_DIR=."},
        gate));
  }
  for (int fd : held) close(fd);
  close(gate[0]);
  close(gate[1]);  // all of them go

  for (int i = 0; i < kInstances; ++i) {
    SCOPED_TRACE("instance " + std::to_string(i));
    EXPECT_EQ(waitUntilServing(*servers[i], ports[i]), 401) << servers[i]->Text();
    const std::string version = "Version " + std::string(util::BuildVersion());
    auto lines = servers[i]->Lines();
    // The version line follows the port's opening, which the first check may overtake.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::find(lines.begin(), lines.end(), version) == lines.end() &&
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(5ms)) {
      lines = servers[i]->Lines();
    }
    ASSERT_GE(lines.size(), 5u) << servers[i]->Text();
    EXPECT_EQ(lines[0], "Initializing database...");
    EXPECT_EQ(lines[1], "Running AutoMigrate...");
    EXPECT_EQ(lines[2], "Initializing API routes...");
    EXPECT_EQ(lines[3], "Listening on port :" + ports[i]);
    // Then the version and the request lines of the checks, in either order.
    EXPECT_EQ(std::count(lines.begin() + 4, lines.end(), version), 1) << servers[i]->Text();
    for (std::size_t k = 4; k < lines.size(); ++k) {
      if (lines[k] != version) {
        EXPECT_EQ(lines[k], "GET /api/v1/auth/check, Content Length: 0");
      }
    }
  }
  auto conn = database::PgConn::Open(db.url());
  ASSERT_TRUE(conn);
  EXPECT_EQ(testing::SchemaFingerprint(**conn), expected);

  // One more, while the others serve, finds nothing to change.
  EXPECT_EQ(run({"-h"}, {"DATABASE_URL=" + db.url()}).status, 0);
  EXPECT_EQ(testing::SchemaFingerprint(**conn), expected);
  for (int i = 0; i < kInstances; ++i) EXPECT_EQ(checkStatus(ports[i]), 401) << i;
}

// Sends a request with a JSON body on the client's connection and returns the answer's status (0
// when none came).
int post(testing::HttpClient& client, const std::string& path, const std::string& body) {
  if (!client.Send(testing::FormatRequest("POST", path, "t", {}, body))) return 0;
  auto answer = client.Read();
  return answer ? answer->status : 0;
}

TEST(Startup, IdleConnectionsAtTheDescriptorLimitLeaveTheDatabaseReachable) {
  testing::ScratchDatabase db;
  int held;
  std::string port = freePort(held);
  close(held);
  // 256 descriptors: a reserve of 2 + 4 + cores + 130 stays for the pool, files and the operators'
  // listener, and a third of the rest is the connection cap (an events connection takes one of
  // the rest, an HTTP connection two).
  Process server({},
                 {"DATABASE_URL=" + db.url(), "PORT=" + port, "ATTACHMENTS_DIR=.", "BCRYPT_COST=4",
                  "DB_POOL_SIZE=2", "IO_THREADS=1", "MAX_CONNECTIONS_PER_ADDRESS=100000"},
                 nullptr, 256);
  ASSERT_EQ(waitUntilServing(server, port), 401) << server.Text();
  const std::string credentials = R"({"username":"fd","password":"pw")";
  auto client = testing::ConnectTo(portNumber(port));
  ASSERT_TRUE(client->connected()) << client->error();
  ASSERT_EQ(post(*client, "/api/v1/signup",
                 credentials + R"(,"confirm_password":"pw","asymmetric_private_key":"priv",)"
                               R"("asymmetric_public_key":"pub","symmetric_key":"sym"})"),
            204);

  // More idle connections than the process has descriptors; the ones beyond the cap wait.
  std::vector<std::unique_ptr<testing::HttpClient>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(testing::ConnectTo(portNumber(port)));
    ASSERT_TRUE(idle.back()->connected()) << idle.back()->error();
  }
  // The server's database connection goes away, so the next statements need a new one.
  auto admin = database::PgConn::Open(db.url());
  ASSERT_TRUE(admin);
  ASSERT_TRUE(
      (*admin)->Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                     "WHERE datname = current_database() AND pid <> pg_backend_pid()"));
  // The first statement on the dead connection fails; a login after it must go through.
  int status = 0;
  for (int attempt = 0; attempt < 3 && status != 200; ++attempt) {
    status = post(*client, "/api/v1/login", credentials + "}");
  }
  EXPECT_EQ(status, 200) << server.Text();
  idle.clear();
  client->Close();

  int capLines = 0;
  for (const auto& line : server.Lines()) {
    if (line.find("connections open, the most allowed") != std::string::npos) ++capLines;
  }
  // Once per time the cap is reached, not per connection refused: a slow run may see the count
  // fall to half and rise again.
  EXPECT_GE(capLines, 1) << server.Text();
  EXPECT_LE(capLines, 3) << server.Text();
}

TEST(Startup, EventsConnectionsUpToTheirBudgetLeaveLoginsChecksAndProbesAnswering) {
  testing::ScratchDatabase db;
  int held, adminHeld;
  std::string port = freePort(held);
  std::string admin = freePort(adminHeld);
  close(held);
  close(adminHeld);
  // 256 descriptors, one I/O thread, two pool connections: the events connections get about a
  // third of what the reserve leaves; no per-session or per-address cap gets in the way.
  Process server({},
                 {"DATABASE_URL=" + db.url(), "PORT=" + port, "ADMIN_ADDRESS=127.0.0.1:" + admin,
                  "ATTACHMENTS_DIR=.", "BCRYPT_COST=4", "DB_POOL_SIZE=2", "IO_THREADS=1",
                  "EVENTS_MAX_PER_SESSION=100000", "EVENTS_MAX_PER_ADDRESS=100000"},
                 nullptr, 256);
  ASSERT_EQ(waitUntilServing(server, port), 401) << server.Text();
  const std::string credentials = R"({"username":"fd","password":"pw")";
  testing::HttpClientOptions quick;
  quick.port = portNumber(port);
  // A server that answers, answers at once: what is waited for here is its failing to.
  quick.timeout = 2s;
  auto login = [&] {
    testing::HttpClient client(quick);
    auto r = client.Call("POST", "/api/v1/login", credentials + "}");
    std::string c = r.header("Set-Cookie");
    return r.status == 200 ? "Cookie: " + c.substr(0, c.find(';')) : std::string();
  };
  {
    testing::HttpClient client(quick);
    ASSERT_EQ(client
                  .Call("POST", "/api/v1/signup",
                        credentials + R"(,"confirm_password":"pw","asymmetric_private_key":"p",)"
                                      R"("asymmetric_public_key":"p","symmetric_key":"s"})")
                  .status,
              204);
  }
  const std::string cookie = login();
  ASSERT_FALSE(cookie.empty());

  // Upgrades until they are refused; every one refused is answered.
  std::vector<std::unique_ptr<testing::WsClient>> open;
  int refused = 0;
  for (int i = 0; i < 300 && refused < 20; ++i) {
    auto ws = std::make_unique<testing::WsClient>();
    int status = ws->Connect(portNumber(port), cookie);
    if (status == 101) {
      open.push_back(std::move(ws));
    } else {
      EXPECT_EQ(status, 503) << i;
      ++refused;
    }
  }
  EXPECT_EQ(refused, 20);
  EXPECT_GT(open.size(), 20u);
  EXPECT_LT(open.size(), 128u);

  // The events budget is full; the rest of the server is not.
  EXPECT_FALSE(login().empty());
  testing::HttpClient check(quick);
  const std::vector<std::string> session{cookie};
  EXPECT_EQ(check.Call("GET", "/api/v1/auth/check", "", session).status, 200);
  testing::HttpClientOptions probes = quick;
  probes.port = portNumber(admin);
  for (const char* path : {"/health", "/ready"}) {
    SCOPED_TRACE(path);
    testing::HttpClient probe(probes);
    EXPECT_EQ(probe.Call("GET", path).status, 200);
  }
}

// Sends one request with "Connection: close" and returns everything until the server closes,
// the Date field left out; "" when nothing accepts.
std::string exchange(const std::string& port, const std::string& method, const std::string& path,
                     const std::string& body = "") {
  testing::HttpClient client(portNumber(port));
  if (!client.Connect()) return "";
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  std::string answer = client.Send(request) ? client.ReadToEnd() : "";
  if (auto date = answer.find("\r\nDate: "); date != std::string::npos) {
    answer.erase(date, answer.find("\r\n", date + 2) - date);
  }
  return answer;
}

// A real server whose logins are slow (bcrypt cost 14, also for names nobody has), with the
// operators' listener on a port of its own.
class DrainingServerTest : public ::testing::Test {
 protected:
  void Start(const std::string& shutdownTimeout, std::vector<std::string> more = {}) {
    int publicFd, adminFd;
    port_ = freePort(publicFd);
    admin_ = freePort(adminFd);
    close(publicFd);
    close(adminFd);
    std::vector<std::string> env{"DATABASE_URL=" + db_.url(),
                                 "PORT=" + port_,
                                 "ADMIN_ADDRESS=127.0.0.1:" + admin_,
                                 "BCRYPT_COST=14",
                                 "SHUTDOWN_TIMEOUT_SECONDS=" + shutdownTimeout,
                                 "ATTACHMENTS_DIR=."};
    env.insert(env.end(), more.begin(), more.end());
    server_ = std::make_unique<Process>(std::vector<std::string>{}, std::move(env));
    ASSERT_EQ(waitUntilServing(*server_, port_), 401) << server_->Text();
    // The operators' listener opens right after the public one.
    for (auto until = std::chrono::steady_clock::now() + 30s;
         exchange(admin_, "GET", "/health").empty(); std::this_thread::sleep_for(10ms)) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << server_->Text();
    }
    // The probes' requests count as in flight until their answers are recorded, a moment after
    // the client has them: none may be mistaken for a test's own request.
    WaitForRequestsInFlight(0);
  }

  // Starts a login on its own thread; its answer lands in `answer`.
  std::thread Login(std::string& answer) {
    return std::thread([this, &answer] {
      answer = exchange(port_, "POST", "/api/v1/login", R"({"username":"nobody","password":"x"})");
    });
  }

  // Waits until `n` requests of the public port are in flight, as the metrics say (or a moment,
  // when they are compiled out).
  void WaitForRequestsInFlight(int n) {
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
      std::string metrics = exchange(admin_, "GET", "/metrics");
      if (metrics.starts_with("HTTP/1.1 404")) {
        std::this_thread::sleep_for(300ms);
        return;
      }
      if (metrics.find("\nmurvale_http_requests_in_flight " + std::to_string(n) + "\n") !=
          std::string::npos) {
        return;
      }
    }
    ADD_FAILURE() << "the requests never were in flight";
  }

  bool Logged(const std::string& line) const {
    auto lines = server_->Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  testing::ScratchDatabase db_;
  std::string port_, admin_;
  std::unique_ptr<Process> server_;
};

TEST_F(DrainingServerTest, RequestsInFlightAtTheSignalGetTheirAnswersAndNothingNewGetsIn) {
  Start("25");
  EXPECT_TRUE(exchange(admin_, "GET", "/health").ends_with("\r\n\r\nok\n"));
  EXPECT_TRUE(exchange(admin_, "GET", "/ready").ends_with("\r\n\r\nready\n"));
  // The answer a login for an unknown name gets when nothing is draining.
  std::string normal =
      exchange(port_, "POST", "/api/v1/login", R"({"username":"nobody","password":"x"})");
  ASSERT_FALSE(normal.empty());

  std::string first, second;
  std::thread a = Login(first), b = Login(second);
  WaitForRequestsInFlight(2);
  server_->Signal(SIGTERM);
  // The load balancer is told at once; new connections are refused.
  for (auto until = std::chrono::steady_clock::now() + 10s;; std::this_thread::sleep_for(5ms)) {
    std::string ready = exchange(admin_, "GET", "/ready");
    if (ready.ends_with("\r\n\r\ndraining\n")) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << ready;
  }
  for (auto until = std::chrono::steady_clock::now() + 10s;; std::this_thread::sleep_for(5ms)) {
    if (!testing::HttpClient(portNumber(port_)).Connect()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the public port still accepts";
  }
  a.join();
  b.join();
  EXPECT_EQ(first, normal);
  EXPECT_EQ(second, normal);
  EXPECT_EQ(server_->Wait(), 0) << server_->Text();
  EXPECT_TRUE(Logged("Received SIGTERM, draining for at most 25 s")) << server_->Text();
  EXPECT_TRUE(Logged("Drained: 2 requests finished, 0 cut")) << server_->Text();
}

// With a drain delay the balancer learns of the stop from /ready first, while kept connections
// and new ones are served exactly as before; only then does the drain close the port.
TEST_F(DrainingServerTest, ADrainDelayKeepsServingWhileReadyAnswersDraining) {
  Start("25", {"DRAIN_DELAY_SECONDS=3"});
  testing::HttpClient kept(portNumber(port_));
  ASSERT_TRUE(kept.Connect()) << kept.error();
  const std::string check = "GET /api/v1/auth/check HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_TRUE(kept.Send(check));
  std::optional<testing::HttpReply> before = kept.Read();
  ASSERT_TRUE(before) << kept.error();
  ASSERT_EQ(before->status, 401);
  ASSERT_FALSE(before->hasHeader("Connection"));

  const auto signalled = std::chrono::steady_clock::now();
  server_->Signal(SIGTERM);
  for (auto until = signalled + 10s;; std::this_thread::sleep_for(5ms)) {
    std::string ready = exchange(admin_, "GET", "/ready");
    if (ready.ends_with("\r\n\r\ndraining\n")) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << ready;
  }
  ASSERT_TRUE(kept.Send(check));
  std::optional<testing::HttpReply> during = kept.Read();
  ASSERT_TRUE(during) << "the kept connection is closed early: " << kept.error();
  EXPECT_EQ(during->status, 401);
  EXPECT_FALSE(during->hasHeader("Connection")) << "the kept connection is to close early";
  EXPECT_TRUE(exchange(port_, "GET", "/api/v1/auth/check").starts_with("HTTP/1.1 401"))
      << "a new connection is refused during the delay";
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s)
      << "too slow a machine to tell the delay from the drain";

  EXPECT_EQ(server_->Wait(), 0) << server_->Text();
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, 3s) << "the delay was not kept";
  EXPECT_TRUE(Logged("Serving on for 3 s (DRAIN_DELAY_SECONDS) before the drain"))
      << server_->Text();
}

// Log rotation and closed terminals send SIGHUP, whose default would end the process at once.
TEST_F(DrainingServerTest, AHangUpIsLoggedAndTheServerServesOnUntilItIsStopped) {
  Start("25");
  const std::string ignored =
      "Received SIGHUP: ignored, nothing to reopen (SIGTERM or SIGINT stops the server)";
  for (int i = 0; i < 2; ++i) {
    server_->Signal(SIGHUP);
    for (auto until = std::chrono::steady_clock::now() + 10s;; std::this_thread::sleep_for(5ms)) {
      auto lines = server_->Lines();
      if (std::count(lines.begin(), lines.end(), ignored) == i + 1) break;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << server_->Text();
    }
  }
  EXPECT_FALSE(server_->Exited());
  EXPECT_EQ(checkStatus(port_), 401);
  EXPECT_TRUE(exchange(admin_, "GET", "/ready").ends_with("\r\n\r\nready\n"));
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0) << server_->Text();
  EXPECT_TRUE(Logged("Drained: 0 requests finished, 0 cut")) << server_->Text();
}

TEST_F(DrainingServerTest, TheDeadlineCutsWhatIsLeftAndASecondSignalEndsAtOnce) {
  // A drain that had to cut still did what the stop asked (status 0, so that systemd does not
  // mark a restart under load failed); a second signal is the operator giving up on it.
  struct Case {
    std::string timeout;
    bool secondSignal;
    int status;
    std::string lastLine;
  } cases[] = {
      {"0", false, 0, "Drained: 0 requests finished, 1 cut"},
      {"25", true, 1, "Received SIGINT again, exiting now"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lastLine);
    Start(c.timeout, {"ACCESS_LOG=json"});
    std::string answer;
    std::thread login = Login(answer);
    WaitForRequestsInFlight(1);
    server_->Signal(SIGINT);
    if (c.secondSignal) {
      for (auto until = std::chrono::steady_clock::now() + 10s;
           !Logged("Received SIGINT, draining for at most 25 s");
           std::this_thread::sleep_for(5ms)) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << server_->Text();
      }
      server_->Signal(SIGINT);
    }
    EXPECT_EQ(server_->Wait(), c.status) << server_->Text();
    login.join();
    EXPECT_EQ(answer, "");  // cut: the connection closed unanswered
    auto lines = server_->Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.lastLine) << server_->Text();
    // The drain's deadline leaves the cut request in the access log, as given up; a second
    // signal ends the process before anything more is written.
    const bool logged =
        server_->Output().find(R"("route":"/api/v1/login","status":0,)") != std::string::npos &&
        server_->Output().find(R"("complete":false})") != std::string::npos;
    EXPECT_EQ(logged, !c.secondSignal) << server_->Output();
  }
}

TEST(Startup, TheRateLimitAndSignupSettingsReachTheRoutes) {
  testing::ScratchDatabase db;
  int held;
  std::string port = freePort(held);
  close(held);
  Process server({},
                 {"DATABASE_URL=" + db.url(), "PORT=" + port, "ATTACHMENTS_DIR=.", "BCRYPT_COST=4",
                  "RATE_LIMITS=on", "RATE_LIMIT_LOGIN_USER=1/1h,2", "SIGNUP=closed"});
  ASSERT_EQ(waitUntilServing(server, port), 401) << server.Text();
  auto client = testing::ConnectTo(portNumber(port));
  ASSERT_TRUE(client->connected()) << client->error();
  EXPECT_EQ(post(*client, "/api/v1/signup",
                 R"({"username":"u","password":"pw","confirm_password":"pw",)"
                 R"("asymmetric_private_key":"priv","asymmetric_public_key":"pub",)"
                 R"("symmetric_key":"sym"})"),
            403);
  const std::string login = R"({"username":"u","password":"pw"})";
  EXPECT_EQ(post(*client, "/api/v1/login", login), 401);
  EXPECT_EQ(post(*client, "/api/v1/login", login), 401);
  EXPECT_EQ(post(*client, "/api/v1/login", login), 429);
}

// The warning lines of a server started with `dir` as its attachment directory, once it serves.
std::vector<std::string> startupWarnings(const std::string& url, const std::string& dir) {
  int fd;
  std::string port = freePort(fd);
  close(fd);
  Process server({}, {"DATABASE_URL=" + url, "PORT=" + port, "ATTACHMENTS_DIR=" + dir});
  EXPECT_EQ(waitUntilServing(server, port), 401) << server.Text();
  std::vector<std::string> warnings;
  for (const auto& line : server.Lines()) {
    if (line.starts_with("Warning")) warnings.push_back(line);
  }
  return warnings;
}

class AttachmentDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char base[] = "/tmp/murvale-attachdir-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    base_ = base;
  }
  void TearDown() override {
    if (mounted_) umount(mounted_->c_str());
    std::filesystem::remove_all(base_);
  }
  std::string base_;
  std::optional<std::string> mounted_;
  testing::ScratchDatabase db_;
};

TEST_F(AttachmentDirTest, AMissingDirectoryOrAFileInItsPlaceIsWarnedAboutAndTheServerServes) {
  std::ofstream(base_ + "/file") << "x";
  struct Case {
    std::string dir;
    std::vector<std::string> warnings;
  } cases[] = {
      {base_ + "/missing",
       {"Warning: attachment directory " + base_ +
        "/missing cannot take uploads: No such file or directory"}},
      {base_ + "/file",
       {"Warning: attachment directory " + base_ + "/file cannot take uploads: Not a directory"}},
      {base_, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(startupWarnings(db_.url(), c.dir), c.warnings);
  }
}

TEST_F(AttachmentDirTest, AReadOnlyDirectoryIsWarnedAboutAndTheServerServes) {
  std::string dir = base_ + "/ro";
  ASSERT_EQ(mkdir(dir.c_str(), 0555), 0);
  std::string reason = "Permission denied";
  if (access(dir.c_str(), W_OK) == 0) {
    // Mode bits do not stop root; a read-only file system does.
    if (mount("murvale-ro", dir.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) {
      GTEST_SKIP() << "the mode bits do not stop this user and mounting is not allowed";
    }
    mounted_ = dir;
    reason = "Read-only file system";
  }
  EXPECT_EQ(startupWarnings(db_.url(), dir),
            std::vector<std::string>{"Warning: attachment directory " + dir +
                                     " cannot take uploads: " + reason});
}

}  // namespace
}  // namespace murvale
