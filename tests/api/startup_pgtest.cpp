#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "support/pg.h"

namespace murvale {
namespace {

struct Outcome {
  int status = -1;
  std::vector<std::string> lines;  // standard error, without the date and time prefix
};

// Runs the server binary in an empty working directory with only the given environment.
Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  char dir[] = "/tmp/murvale-start-XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  int err[2];
  EXPECT_EQ(pipe(err), 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir) != 0) _exit(127);
    dup2(err[1], 2);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    close(err[0]);
    std::vector<char*> argv{const_cast<char*>(MURVALE_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execve(MURVALE_BINARY, argv.data(), envp.data());
    _exit(127);
  }
  close(err[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(err[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::filesystem::remove_all(dir);
  Outcome out;
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Log lines start "YYYY/MM/DD HH:MM:SS "; other output (usage, errors) does not.
    bool logged = line.size() > 20 && line[4] == '/' && line[7] == '/' && line[13] == ':';
    out.lines.push_back(logged ? line.substr(20) : line);
  }
  return out;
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
    auto conn = database::Conn::Open(db.url());
    ASSERT_TRUE(conn);
    auto rows = (*conn)->Exec("SELECT count(*) FROM information_schema.tables WHERE table_schema = "
                              "'public'");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->Text(0, 0), "9");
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
  auto out = run({"run", "-seed"}, {"DATABASE_URL=" + db.url(), "PORT=" + port});
  close(fd);
  EXPECT_EQ(out.status, 2);
  ASSERT_EQ(out.lines.size(), 5u);
  EXPECT_EQ(out.lines[2], "Initializing API routes...");
  EXPECT_EQ(out.lines[3], "Listening on port :" + port);
  EXPECT_NE(out.lines[4].find(":" + port), std::string::npos);
}

}  // namespace
}  // namespace murvale
