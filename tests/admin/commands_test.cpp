/*
 * Checks how the admin program reads its command line and what it prints, by running tables of
 * argument lists against expected results. Two tests call ParseCommand directly, one comparing the
 * fields of accepted commands and the other the exact message of refused ones. The third goes
 * through Main with string streams, so it also covers the exit status and which stream gets the
 * text.
 */
#include "admin/commands.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "util/version.h"

namespace murvale::admin {
namespace {

using Kind = Command::Kind;

TEST(AdminCommandLine, EachCommandTakesExactlyItsWords) {
  struct Case {
    std::vector<std::string_view> args;
    Kind kind;
    // Stays empty for commands that take no name, so those rows also check that no stray word
    // lands in it.
    std::string username;
    // Rows that leave this out still assert an empty envFile. With "--" before "--env", for
    // example, the word becomes the username and this must stay empty.
    std::string envFile = "";
  } cases[] = {
      {{"migrate"}, Kind::kMigrate, ""},
      {{"--env", "/etc/murvale/murvale.env", "user", "delete", "a"},
       Kind::kDeleteUser,
       "a",
       "/etc/murvale/murvale.env"},
      {{"sessions", "sweep", "--env=x.env"}, Kind::kSweepSessions, "", "x.env"},
      {{"user", "delete", "--", "--env"}, Kind::kDeleteUser, "--env"},
      {{"version"}, Kind::kVersion, ""},
      {{"help"}, Kind::kHelp, ""},
      {{"user", "delete", "alice"}, Kind::kDeleteUser, "alice"},
      {{"sessions", "revoke", "bob"}, Kind::kRevokeSessions, "bob"},
      {{"sessions", "sweep"}, Kind::kSweepSessions, ""},
      // Help wins wherever it stands before "--".
      {{"user", "delete", "alice", "--help"}, Kind::kHelp, ""},
      {{"-h", "migrate"}, Kind::kHelp, ""},
      // After "--" a name may look like an option, or be one of the commands' words.
      {{"user", "delete", "--", "--help"}, Kind::kDeleteUser, "--help"},
      {{"--", "sessions", "revoke", "-x"}, Kind::kRevokeSessions, "-x"},
      {{"user", "delete", "sweep"}, Kind::kDeleteUser, "sweep"},
      {{"user", "delete", "a b"}, Kind::kDeleteUser, "a b"},
      {{"user", "delete", "-"}, Kind::kDeleteUser, "-"},
  };
  // Case has no field for the store, so the copy command gets its own loop: once with the value as
  // a separate word after the command, once joined by "=" in front of it.
  for (const auto& [args, to] :
       {std::pair{std::vector<std::string_view>{"attachments", "copy", "--to", "postgres"},
                  app::AttachmentsStore::kPostgres},
        std::pair{std::vector<std::string_view>{"--to=directory", "attachments", "copy"},
                  app::AttachmentsStore::kDirectory}}) {
    auto command = ParseCommand(args);
    // Must stop the test on failure, because the lines below dereference the result.
    ASSERT_TRUE(command) << command.error().message;
    EXPECT_EQ(command->kind, Kind::kCopyAttachments);
    EXPECT_EQ(command->copyTo, to);
  }
  for (const auto& c : cases) {
    std::string line;
    for (auto a : c.args) line += std::string(a) + " ";
    SCOPED_TRACE(line);
    auto command = ParseCommand(c.args);
    ASSERT_TRUE(command) << command.error().message;
    EXPECT_EQ(command->kind, c.kind);
    EXPECT_EQ(command->username, c.username);
    EXPECT_EQ(command->envFile, c.envFile);
  }
}

// A missing value and an empty one give different messages: a final "--env" is a missing FILE,
// while "--env=" is an empty one.
TEST(AdminCommandLine, AnythingElseIsAUsageErrorThatSaysWhatIsWrong) {
  struct Case {
    std::vector<std::string_view> args;
    // The bare message, compared whole; Main puts "murvale-admin: " before it and the usage text
    // after it.
    std::string error;
  } cases[] = {
      {{}, "no command given"},
      {{"--"}, "no command given"},
      {{"drop"}, "unknown command drop"},
      {{"user"}, "unknown command user"},
      {{"user", "remove", "alice"}, "unknown command user remove alice"},
      {{"user", "delete"}, "user delete: missing NAME"},
      {{"user", "delete", ""}, "user delete: empty NAME"},
      {{"user", "delete", "alice", "bob"}, "user delete: unexpected argument bob"},
      {{"sessions", "revoke"}, "sessions revoke: missing NAME"},
      {{"sessions", "sweep", "now"}, "sessions sweep: unexpected argument now"},
      {{"migrate", "-v"}, "unknown option -v"},
      {{"--version"}, "unknown option --version"},
      {{"user", "delete", "-alice"}, "unknown option -alice"},
      {{"migrate", "--env"}, "--env: missing FILE"},
      {{"--env=", "migrate"}, "--env: empty FILE"},
      {{"attachments", "copy"}, "attachments copy: missing --to STORE"},
      {{"attachments", "copy", "--to", "s3"}, "--to: STORE must be postgres or directory"},
      {{"attachments", "copy", "--to"}, "--to: missing STORE"},
      {{"migrate", "--to=postgres"}, "--to: only for attachments copy"},
  };
  for (const auto& c : cases) {
    // Traced by message, since the first row has no arguments to show.
    SCOPED_TRACE(c.error);
    auto command = ParseCommand(c.args);
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error().message, c.error);
  }
}

TEST(AdminCommandLine, HelpGoesToStandardOutputAndAUsageErrorToStandardErrorWithStatusTwo) {
  struct Case {
    std::vector<std::string_view> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"--help"}, kDone, Usage(), ""},
      {{"version"}, kDone, "murvale-admin " + std::string(util::BuildVersion()) + "\n", ""},
      {{"frobnicate"}, kUsageError, "", "murvale-admin: unknown command frobnicate\n" + Usage()},
  };
  for (const auto& c : cases) {
    // Needs at least one argument in every row.
    SCOPED_TRACE(c.args[0]);
    std::ostringstream out, err;
    EXPECT_EQ(Main(c.args, out, err), c.status);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
  // The rows above compare the output with Usage() itself and would pass whatever it returned, so
  // its opening line is pinned here.
  EXPECT_TRUE(
      Usage().starts_with("Usage: murvale-admin [--env FILE] [--instance HOST:PORT]... COMMAND\n"));
}

}  // namespace
}  // namespace murvale::admin
