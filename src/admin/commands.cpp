#include "admin/commands.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "database/migrate.h"
#include "database/pg.h"
#include "database/stores.h"
#include "util/files.h"
#include "util/time.h"

namespace murvale::admin {

namespace {

constexpr std::string_view kProgram = "murvale-admin";

Result<Command> usageError(std::string message) { return Fail(std::move(message)); }

std::string joined(std::span<const std::string_view> words) {
  std::string out;
  for (auto w : words) out.append(out.empty() ? "" : " ").append(w);
  return out;
}

// A failure line: the program's name, then what went wrong.
std::ostream& failure(std::ostream& err) { return err << kProgram << ": "; }

int migrate(database::Conn& conn, std::ostream& out, std::ostream& err) {
  if (auto s = database::Migrate(conn); !s) {
    failure(err) << "migration failed: " << s.error().message << "\n";
    return kFailed;
  }
  out << "schema is up to date\n";
  return kDone;
}

int noSuchUser(std::string_view username, std::ostream& err) {
  failure(err) << "no user named \"" << username << "\"\n";
  return kFailed;
}

int databaseError(const Error& error, std::ostream& err) {
  failure(err) << "database error: " << error.message << "\n";
  return kFailed;
}

int deleteUser(database::Conn& conn, const app::Settings& settings, std::string_view username,
               std::ostream& out, std::ostream& err) {
  auto deleted = database::DeleteUserByUsername(conn, username);
  if (!deleted) {
    if (deleted.error().IsNotFound()) return noSuchUser(username, err);
    return databaseError(deleted.error(), err);
  }
  out << "deleted user \"" << username << "\" (" << deleted->id.ToString() << ")";
  const char* separator = ": ";
  for (const auto& [table, count] : deleted->rows) {
    out << separator << table << " " << count;
    separator = ", ";
  }
  out << "\n";
  if (deleted->imageFile.empty()) return kDone;
  // Only now that the rows are gone: a file removed before a failed commit would leave a row
  // naming nothing.
  const std::string dir = settings.WriteDir();
  if (auto s = util::RemoveStoredFile(dir, deleted->imageFile); !s) {
    failure(err) << "the user is deleted, but its profile image file stays: " << s.error().message
                 << "\n";
    return kFailed;
  }
  out << "removed profile image file " << dir << "/" << deleted->imageFile << "\n";
  return kDone;
}

int revokeSessions(database::Conn& conn, std::string_view username, std::ostream& out,
                   std::ostream& err) {
  auto count = database::DeleteSessionsOfUser(conn, username);
  if (!count) {
    if (count.error().IsNotFound()) return noSuchUser(username, err);
    return databaseError(count.error(), err);
  }
  out << "revoked " << *count << " session" << (*count == 1 ? "" : "s") << " of \"" << username
      << "\"\n";
  return kDone;
}

int sweepSessions(database::Conn& conn, std::ostream& out, std::ostream& err) {
  const util::Time before = util::Time::Now().AddSeconds(-kSweepGraceSeconds);
  auto count = database::DeleteExpiredSessions(conn, before, kSweepBatch);
  if (!count) return databaseError(count.error(), err);
  out << "deleted " << *count << " session" << (*count == 1 ? "" : "s") << " that expired before "
      << before.Rfc3339() << "\n";
  return kDone;
}

}  // namespace

Result<Command> ParseCommand(std::span<const std::string_view> args) {
  std::vector<std::string_view> words;
  bool options = true;
  for (auto arg : args) {
    if (options && arg == "--") {
      options = false;
    } else if (options && (arg == "-h" || arg == "--help")) {
      return Command{};
    } else if (options && arg.size() > 1 && arg.starts_with("-")) {
      return usageError("unknown option " + std::string(arg));
    } else {
      words.push_back(arg);
    }
  }
  if (words.empty()) return usageError("no command given");
  struct Form {
    std::vector<std::string_view> words;  // the command's own words
    bool takesName;
    Command::Kind kind;
  };
  static const Form forms[] = {
      {{"help"}, false, Command::Kind::kHelp},
      {{"version"}, false, Command::Kind::kVersion},
      {{"migrate"}, false, Command::Kind::kMigrate},
      {{"user", "delete"}, true, Command::Kind::kDeleteUser},
      {{"sessions", "revoke"}, true, Command::Kind::kRevokeSessions},
      {{"sessions", "sweep"}, false, Command::Kind::kSweepSessions},
  };
  for (const Form& form : forms) {
    const std::size_t n = form.words.size();
    if (words.size() < n || !std::equal(form.words.begin(), form.words.end(), words.begin())) {
      continue;
    }
    const std::size_t wanted = n + (form.takesName ? 1 : 0);
    const std::string name = joined(form.words);
    if (words.size() < wanted) return usageError(name + ": missing NAME");
    if (words.size() > wanted) {
      return usageError(name + ": unexpected argument " + std::string(words[wanted]));
    }
    Command command{form.kind, form.takesName ? std::string(words[n]) : std::string()};
    if (form.takesName && command.username.empty()) return usageError(name + ": empty NAME");
    return command;
  }
  return usageError("unknown command " + joined(words));
}

std::string Usage() {
  return std::string("Usage: ") + std::string(kProgram) +
         " COMMAND\n"
         "\n"
         "Commands:\n"
         "  migrate               bring the database schema up to date and exit\n"
         "  user delete NAME      delete the user NAME with every row that names it and its\n"
         "                        profile image file\n"
         "  sessions revoke NAME  delete every session of the user NAME\n"
         "  sessions sweep        delete the sessions that expired more than a day ago\n"
         "  version               print the version\n"
         "  help, -h, --help      print this text\n"
         "\n"
         "Settings are read as the server reads them: from the environment, then from .env in\n"
         "the working directory (DATABASE_URL or DATABASE_URL_FILE, ATTACHMENTS_DIR, ...).\n"
         "Put -- before a NAME that starts with \"-\".\n"
         "\n"
         "Exit status: 0 done, 1 failed (no such user, a database error), 2 usage error.\n";
}

int Execute(const Command& command, const app::Environment& env, std::ostream& out,
            std::ostream& err) {
  using Kind = Command::Kind;
  if (command.kind == Kind::kHelp) {
    out << Usage();
    return kDone;
  }
  if (command.kind == Kind::kVersion) {
    out << kProgram << " " << MURVALE_VERSION << "\n";
    return kDone;
  }
  auto settings = app::LoadSettings(env);
  if (!settings) {
    failure(err) << settings.error().message << "\n";
    return kFailed;
  }
  // The connection string goes to libpq as it is and never into an error line.
  auto conn = database::PgConn::Open(settings->databaseUrl);
  if (!conn) {
    failure(err) << "cannot connect to the database: " << conn.error().message << "\n";
    return kFailed;
  }
  switch (command.kind) {
    case Kind::kMigrate:
      return migrate(**conn, out, err);
    case Kind::kDeleteUser:
      return deleteUser(**conn, *settings, command.username, out, err);
    case Kind::kRevokeSessions:
      return revokeSessions(**conn, command.username, out, err);
    case Kind::kSweepSessions:
      return sweepSessions(**conn, out, err);
    case Kind::kHelp:
    case Kind::kVersion:
      break;
  }
  return kDone;
}

int Main(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  auto command = ParseCommand(args);
  if (!command) {
    failure(err) << command.error().message << "\n" << Usage();
    return kUsageError;
  }
  using Kind = Command::Kind;
  if (command->kind == Kind::kHelp || command->kind == Kind::kVersion) {
    return Execute(*command, app::Environment(), out, err);
  }
  auto env = app::Environment::FromProcess();
  if (!env) {
    failure(err) << env.error().message << "\n";
    return kFailed;
  }
  return Execute(*command, *env, out, err);
}

}  // namespace murvale::admin
