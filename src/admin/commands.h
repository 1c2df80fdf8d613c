#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"
#include "util/error.h"

namespace murvale::admin {

// The exit statuses of the admin program.
inline constexpr int kDone = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsageError = 2;

// Sessions that expired longer ago than this are swept. The server itself deletes an expired
// session when its cookie comes back; the sweep clears those nobody came back for.
inline constexpr std::int64_t kSweepGraceSeconds = 24 * 60 * 60;
// How long an invitation (user invite) lets its name sign up.
inline constexpr std::int64_t kInvitationSeconds = 7 * 24 * 60 * 60;
// Rows deleted per statement by the sweep.
inline constexpr int kSweepBatch = 1000;

// One command line of the admin program.
struct Command {
  enum class Kind {
    kHelp,
    kVersion,
    kMigrate,
    kListUsers,
    kShowUser,
    kLockUser,
    kUnlockUser,
    kInviteUser,
    kDeleteUser,
    kRevokeSessions,
    kSweepSessions,
    kShowLimits,
    kLiftLimits,
    kCopyAttachments
  };
  Kind kind = Kind::kHelp;
  std::string username;  // for the commands that take a NAME
  // --env FILE: the settings file read where the environment lacks a setting, in place of .env
  // in the working directory; the server's unit reads the same one (EnvironmentFile=).
  std::string envFile;
  // --instance HOST:PORT, repeatable: the operators' listeners the limits commands ask; none
  // means this host's own (ADMIN_ADDRESS of the settings).
  std::vector<std::string> instances;
  // --to STORE of attachments copy: the store the files go to.
  app::AttachmentsStore copyTo = app::AttachmentsStore::kDirectory;
};

// Reads the arguments after the program name. "-h" or "--help" before a "--" asks for the
// usage; "--env FILE" (or "--env=FILE") names the settings file; "--" ends the options, so
// that a username may start with "-". The error is the one line to print before the usage.
Result<Command> ParseCommand(std::span<const std::string_view> args);

// The usage text, ending in a newline.
std::string Usage();

// Runs a parsed command other than help. The settings are read from `env` as the server reads
// them (version needs none). Results go to `out`, errors to `err`, one line each; returns
// kDone or kFailed.
int Execute(const Command& command, const app::Environment& env, std::ostream& out,
            std::ostream& err);

// The whole program: parses `args`, prints the usage for help (to `out`) and after a usage
// error (to `err`, kUsageError), reads the process's settings only for commands that need
// them (a --env file that cannot be read fails the command), and executes.
int Main(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace murvale::admin
