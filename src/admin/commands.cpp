/*
 * Turns the arguments of the administration program into one Command and carries it out, writing
 * results to one stream and failures to another, with the exit status as the return value. Main
 * parses, loads the environment and hands both to Execute, which answers help, version and the
 * limits commands first and opens a database connection only for the rest. The limits commands
 * talk HTTP to running servers instead. Each handler checks its Result values and reports failures
 * itself. Commands that delete stored files first check that the attachment store in hand is the
 * one the database rows refer to.
 */
#include "admin/commands.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "attachments/store.h"
#include "database/attachments.h"
#include "database/message_sweep.h"
#include "database/migrate.h"
#include "database/pg/pg.h"
#include "database/sessions.h"
#include "database/user_details.h"
#include "database/users.h"
#include "util/time.h"
#include "util/version.h"

namespace murvale::admin {

namespace {

constexpr std::string_view kProgram = "murvale-admin";
// What a copy between stores holds of a file at once.
constexpr std::uint64_t kCopyPiece = 1 << 20;

// Lets ParseCommand return a message where a Command is expected. Main treats a failed parse the
// same way whether it came through here or through Fail: the message, the usage text, then
// kUsageError.
Result<Command> usageError(std::string message) { return Fail(std::move(message)); }

// The space goes in front of a word once something has been written, so there is none at either
// end: "user" and "show" give "user show". ParseCommand uses it to name a command in its error
// messages.
std::string joined(std::span<const std::string_view> words) {
  std::string out;
  for (auto w : words) out.append(out.empty() ? "" : " ").append(w);
  return out;
}

// A failure line: the program's name, then what went wrong.
std::ostream& failure(std::ostream& err) { return err << kProgram << ": "; }

int migrate(database::Conn& conn, const app::Settings& settings, std::ostream& out,
            std::ostream& err) {
  // The setting that sweepMessages insists on also decides whether the indexes for the sweep are
  // asked for, so turning expiry on calls for another migrate run with the new settings.
  if (auto s = database::Migrate(conn, {.messageSweepIndexes = settings.messageExpiryEnforced});
      !s) {
    failure(err) << "migration failed: " << s.error().message << "\n";
    return kFailed;
  }
  out << "schema is up to date\n";
  return kDone;
}

// Handlers come here when a database call fails with a not-found error, so a mistyped name reads
// as such and not as a database error. Both end in kFailed.
int noSuchUser(std::string_view username, std::ostream& err) {
  failure(err) << "no user named \"" << username << "\"\n";
  return kFailed;
}

int databaseError(const Error& error, std::ostream& err) {
  failure(err) << "database error: " << error.message << "\n";
  return kFailed;
}

// The advice of a refusal that comes from the settings this program read.
std::string settingsAdvice(const app::Settings& settings) {
  // The text ends with "nothing was deleted", so it may only be printed before a command has
  // deleted anything. serversStore keeps to that because its callers run it ahead of their first
  // deletion.
  return std::string("(") +
         (settings.attachmentsDir.empty() ? "ATTACHMENTS_DIR is not set" : "ATTACHMENTS_DIR") +
         "; give the server's settings, as with --env /etc/murvale/murvale.env); nothing was "
         "deleted\n";
}

// Whether `store` is the server's, telling `err` why not. Only a store that does not write in
// transactions can be another than the server's: a directory that is not there (the built-in
// /app/attachments on a host whose server writes elsewhere, say), or one that holds none of the
// files the rows name (the server's is elsewhere and this one happens to exist). Deleting rows
// with the wrong one would strand their files where their links still serve them.
bool serversStore(database::Conn& conn, const app::Settings& settings, attachments::Store& store,
                  std::ostream& err) {
  if (store.WritesInTransaction()) return true;
  if (auto usable = store.Usable(); !usable) {
    failure(err) << store.Name() << ": " << usable.error().message << " "
                 << settingsAdvice(settings);
    return false;
  }
  // A sample of up to 32 names is enough, since the question is whether this is the right store at
  // all, not whether each file is present.
  auto sample = database::SampleStoredFileNames(conn, 32);
  if (!sample) {
    databaseError(sample.error(), err);
    return false;
  }
  // With no stored names there is nothing to compare and nothing to strand, so an empty sample
  // passes. Otherwise a single hit decides: if 31 of 32 names are missing and one opens, the store
  // is accepted, because single files may be gone for other reasons. An error other than not-found
  // also counts as a hit, as the file is then there but cannot be read.
  const bool serversFiles =
      sample->empty() || std::any_of(sample->begin(), sample->end(), [&](const std::string& name) {
        auto file = store.Open(conn, name);
        return file || !file.error().IsNotFound();  // there, if not readable
      });
  if (!serversFiles) {
    failure(err) << store.Name()
                 << " holds none of the files the database names, so it is not the server's "
                 << settingsAdvice(settings);
    return false;
  }
  return true;
}

// The order is check, transaction, report, then the file of a store outside the database. Once the
// transaction has committed, the deletion cannot be undone, so a later failure is reported as a
// leftover file and not as a failed deletion.
int deleteUser(database::Conn& conn, const app::Settings& settings, attachments::Store& store,
               std::string_view username, std::ostream& out, std::ostream& err) {
  // Checked before anything is deleted.
  if (!serversStore(conn, settings, store, err)) return kFailed;
  // A store in the database loses the file in the transaction that deletes the rows; another
  // only once they are gone, since a file removed before a failed commit would leave a row
  // naming nothing.
  database::DeletedUser deleted;
  // Filled in one of two places, inside the transaction or after it, depending on the store. The
  // outcome is true for a file that was removed and false for one that was already gone. The
  // starting value is not reported, since a user without an image returns before it is read.
  Result<bool> removed = false;
  auto done = database::InTransaction(conn, [&]() -> Status {
    auto rows = database::DeleteUserByUsername(conn, username);
    if (!rows) return Forward(rows);
    deleted = std::move(*rows);
    if (store.WritesInTransaction() && !deleted.imageFile.empty()) {
      removed = store.Remove(conn, deleted.imageFile);
      // Passing the error on makes the whole transaction fail, so the rows are not deleted while
      // their file stays behind in the database.
      if (!removed) return Forward(removed);
    }
    return {};
  });
  if (!done) {
    if (done.error().IsNotFound()) return noSuchUser(username, err);
    return databaseError(done.error(), err);
  }
  out << "deleted user \"" << username << "\" (" << deleted.id.ToString() << ")";
  // The first table follows a colon and later ones a comma, so two tables a and b print as ": a 2,
  // b 5". With no tables nothing is added after the id.
  const char* separator = ": ";
  for (const auto& [table, count] : deleted.rows) {
    out << separator << table << " " << count;
    separator = ", ";
  }
  out << "\n";
  if (deleted.imageFile.empty()) return kDone;
  if (!store.WritesInTransaction()) removed = store.Remove(conn, deleted.imageFile);
  const std::string where = store.Where(deleted.imageFile);
  // Only a store outside the database can get here with a failure, as one inside it has already
  // failed the transaction. The exit status is kFailed although the user is gone, so that a script
  // notices the file left to be removed by hand.
  if (!removed) {
    failure(err) << "the user is deleted, but its profile image file stays: "
                 << removed.error().message << "\n";
    return kFailed;
  }
  if (*removed) {
    out << "removed profile image file " << where << "\n";
  } else {
    out << "profile image file " << where << " was already gone\n";
  }
  return kDone;
}

// Copies every file of `from` that `to` lacks, or holds with another size or time, a piece at
// a time; a file that is there already is left alone, so a second run after a cut one (or
// after more uploads) copies only what is still missing.
int copyAttachments(database::Conn& conn, attachments::Store& from, attachments::Store& to,
                    std::ostream& out, std::ostream& err) {
  // The list is taken once at the start. Files added to the source during the run are left for the
  // next one, and files removed in the meantime are skipped below.
  auto names = from.Names(conn);
  if (!names) {
    failure(err) << from.Name() << ": " << names.error().message << "\n";
    return kFailed;
  }
  std::uint64_t copied = 0, present = 0, bytes = 0;
  // One bad file does not stop the run: its error is printed, the status becomes kFailed for good,
  // and the loop goes on with the next name.
  int status = kDone;
  for (const std::string& name : *names) {
    auto source = from.Open(conn, name);
    if (!source) {
      if (source.error().IsNotFound()) continue;  // removed since it was listed
      failure(err) << from.Where(name) << ": " << source.error().message << "\n";
      status = kFailed;
      continue;
    }
    // A reference into what source holds, so it is valid for this turn of the loop only. The
    // reading callback given to Put uses it as well.
    attachments::OpenedFile& file = **source;
    // Closed again before the copy, which may replace it.
    const bool there = [&] {
      auto existing = to.Open(conn, name);
      // Content is not compared: equal size and equal modification time count as the same file.
      // Any failure to open the target's file counts as absent, whatever the reason, and leads to
      // an attempt to write it, where a lasting problem is reported.
      return existing && (*existing)->Size() == file.Size() &&
             (*existing)->Modified() == file.Modified();
    }();
    if (there) {
      ++present;
      continue;
    }
    // The source's own modification time is handed over with the content, because a later run
    // compares that time to decide whether the file is there already. With the time of copying
    // instead, each run would copy everything again.
    auto put = to.Put(conn, name, file.Modified(), file.Size(),
                      [&](std::uint64_t offset, std::uint64_t most) {
                        // Caps each read at kCopyPiece, 1048576 bytes, however much Put asks for,
                        // so a large file is not held in memory whole. A file of 2621440 bytes
                        // takes at least three reads.
                        return file.Read(conn, offset, std::min(most, kCopyPiece));
                      });
    if (!put) {
      failure(err) << to.Where(name) << ": " << put.error().message << "\n";
      status = kFailed;
      continue;
    }
    ++copied;
    bytes += file.Size();
  }
  out << "copied " << copied << " file" << (copied == 1 ? "" : "s") << " (" << bytes
      << " bytes) from the " << from.Name() << " to the " << to.Name() << "; " << present
      << " were there already\n";
  return status;
}

// A time of the detail row, or "-" when it is not known (a user from before they were kept,
// no login yet).
std::string when(const models::NullTime& t) { return t.Valid ? t.Time.Rfc3339() : "-"; }

int listUsers(database::Conn& conn, std::ostream& out, std::ostream& err) {
  // Without a name the query covers all users, and showUser uses the same function with one. An
  // empty result is no failure: the header line is still printed, so a script can skip the first
  // line in either case.
  auto users = database::GetUserSummaries(conn);
  if (!users) return databaseError(users.error(), err);
  // Tab-separated, one user a line, for reading and for scripts alike.
  out << "username\tsigned_up\tlast_login\tsessions\tlocked\n";
  for (const auto& u : *users) {
    out << u.username << "\t" << when(u.detail.SignedUpAt) << "\t" << when(u.detail.LastLoginAt)
        << "\t" << u.liveSessions << "\t" << (u.detail.LockedAt.Valid ? "yes" : "no") << "\n";
  }
  return kDone;
}

int showUser(database::Conn& conn, std::string_view username, std::ostream& out,
             std::ostream& err) {
  auto found = database::GetUserSummaries(conn, username);
  if (!found) {
    if (found.error().IsNotFound()) return noSuchUser(username, err);
    return databaseError(found.error(), err);
  }
  // Taking the first element needs a list that is not empty. This relies on GetUserSummaries
  // answering an unknown name with the not-found error handled above, and not with an empty list.
  const database::UserSummary& u = found->front();
  // Looked up by the id just read and not by name. No transaction is opened here around the two
  // queries, so a login or logout between them can show up in one and not in the other.
  auto sessions = database::GetLiveSessionsOfUser(conn, u.id);
  if (!sessions) return databaseError(sessions.error(), err);
  out << "user \"" << u.username << "\" (" << u.id.ToString() << ")\n"
      << "signed up: " << when(u.detail.SignedUpAt) << "\n"
      << "last login: " << when(u.detail.LastLoginAt) << "\n"
      << "locked: "
      << (u.detail.LockedAt.Valid ? "since " + u.detail.LockedAt.Time.Rfc3339() : "no") << "\n"
      << "live sessions: " << sessions->size() << "\n";
  for (const auto& s : *sessions) {
    const auto& d = s.detail;
    out << "  " << s.session.ID.ToString() << " opened "
        << (d.CreatedAt.IsZero() ? std::string("-") : d.CreatedAt.Rfc3339()) << " from "
        << (d.ClientAddress.empty() ? "-" : d.ClientAddress) << ", expires "
        << s.session.Expiry.Rfc3339() << ", " << (d.UserAgent.empty() ? "-" : d.UserAgent) << "\n";
  }
  return kDone;
}

// Serves both directions. The count that LockUser returns is reported only when locking, where it
// is the number of sessions ended; zero is a normal outcome for a user who was not logged in.
int lockUser(database::Conn& conn, std::string_view username, bool lock, std::ostream& out,
             std::ostream& err) {
  auto ended = database::LockUser(conn, username, lock);
  if (!ended) {
    if (ended.error().IsNotFound()) return noSuchUser(username, err);
    return databaseError(ended.error(), err);
  }
  if (lock) {
    out << "locked \"" << username << "\": its logins are refused; ended " << *ended << " session"
        << (*ended == 1 ? "" : "s") << "\n";
  } else {
    out << "unlocked \"" << username << "\": it may log in again\n";
  }
  return kDone;
}

int inviteUser(database::Conn& conn, const app::Settings& settings, std::string_view username,
               std::ostream& out, std::ostream& err) {
  // Computed once, so the time printed at the end is exactly the one handed to the database.
  const util::Time expiry = util::Time::Now().AddSeconds(kInvitationSeconds);
  if (auto s = database::InviteUser(conn, username, expiry); !s) {
    // A name that is already taken shows up as a violated unique constraint on insertion. Relying
    // on that, and not on a lookup beforehand, leaves no gap in which someone else could take the
    // name.
    if (s.error().Is(Error::Kind::kUniqueViolation)) {
      failure(err) << "a user named \"" << username << "\" exists already\n";
      return kFailed;
    }
    return databaseError(s.error(), err);
  }
  out << "invited \"" << username << "\": a sign-up under this name is accepted once, until "
      << expiry.Rfc3339() << "\n";
  // Only a note, with the exit status unchanged: the invitation is stored by now, and the settings
  // read here may differ from those the server runs with.
  if (!settings.signupByInvitation) {
    out << "note: these settings do not say SIGNUP=invite; the server's must, for the "
           "invitation to count\n";
  }
  return kDone;
}

// "HOST:PORT" or "[V6]:PORT" into its host and port.
std::optional<std::pair<std::string, std::string>> splitAddress(std::string_view address) {
  // The last colon separates the port, because an IPv6 host contains colons itself: "[::1]:9464"
  // gives the host "[::1]" and the port "9464". A missing colon or nothing after it is refused.
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  // The brackets belong to the notation and not to the address, and getaddrinfo expects "::1"
  // without them. The check for an empty host comes after this, so both ":9464" and "[]:9464" are
  // refused.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

// Keeps letters, digits and the four marks that a URL leaves unreserved, and writes each other
// byte as a percent sign and two hex digits. "@" is 0x40, so its halves 4 and 0 give "%40"; a
// space gives "%20". This keeps a "&" or a line break in WHO from altering the request line.
std::string queryEscaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would be an invalid argument to isalnum and a
  // negative index into kHex. Text in UTF-8 is escaped byte by byte.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// One request to an operators' listener, answered whole (the listener closes after it): the
// status and the body. Plain HTTP on a loopback or private address, as the listener serves.
Result<std::pair<int, std::string>> ask(const std::string& address, std::string_view method,
                                        const std::string& target) {
  auto parts = splitAddress(address);
  if (!parts) return Fail("not HOST:PORT");
  // The family stays unspecified, so both IPv4 and IPv6 addresses are returned. AI_NUMERICSERV
  // accepts only a number as the port, so a service name such as "http" fails here without a
  // lookup.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int e = ::getaddrinfo(parts->first.c_str(), parts->second.c_str(), &hints, &found); e != 0) {
    return Fail(::gai_strerror(e));
  }
  int fd = -1;
  int error = 0;
  // Tries the addresses in the order given until one connects; a name like "localhost" may have
  // several. A socket that failed to connect is closed and fd set back to -1, which is what keeps
  // the loop going.
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      // Saved before close, which may overwrite errno. The last failed connect is the one reported
      // if no address works.
      error = errno;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) return Fail(std::strerror(error != 0 ? error : ECONNREFUSED));
  // Limits each wait for data to ten seconds, not the whole exchange, so a server that accepts the
  // connection and then stays silent does not hang the program.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // "Connection: close" is what makes reading until the end of the stream work, since the length
  // of the answer is not looked at. The zero Content-Length tells the server that a POST has no
  // body to wait for.
  const std::string request = std::string(method) + " " + target +
                              " HTTP/1.1\r\nHost: murvale-admin\r\nContent-Length: 0\r\n"
                              "Connection: close\r\n\r\n";
  std::string_view rest = request;
  while (!rest.empty()) {
    // send may take only part of the data, so the loop drops what was sent and repeats.
    // MSG_NOSIGNAL turns a connection closed by the other side into an error return; otherwise
    // SIGPIPE would end the program.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return Fail(std::strerror(errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const std::size_t head = answer.find("\r\n\r\n");
  // Twelve characters are the least that hold a status code: in "HTTP/1.1 200" the digits sit at
  // offsets 9 to 11. The blank line must have arrived too, or there is no telling where the body
  // starts.
  if (!answer.starts_with("HTTP/1.") || answer.size() < 12 || head == std::string::npos) {
    return Fail("no HTTP answer");
  }
  // atoi reads from offset 9 and stops at the space after the code, so "200 OK" becomes 200. The
  // four characters of the blank line are skipped to reach the body.
  return std::pair{std::atoi(answer.c_str() + 9), answer.substr(head + 4)};
}

// limits show|lift WHO on every instance named, each line of each answer after its address.
int limits(const Command& command, const app::Environment& env, std::ostream& out,
           std::ostream& err) {
  std::vector<std::string> instances = command.instances;
  if (instances.empty()) {
    // The server's own default when the settings do not name it.
    auto address = env.FindKeepingEmpty("ADMIN_ADDRESS");
    if (!address) {
      failure(err) << address.error().message << "\n";
      return kFailed;
    }
    // Three cases are kept apart: a setting that is present but empty means the listener is off,
    // an absent one means the default address, and anything else is used as it stands. Instances
    // given on the command line bypass all three.
    if (*address && (*address)->empty()) {
      failure(err) << "ADMIN_ADDRESS is off and no --instance given\n";
      return kFailed;
    }
    instances.push_back(*address ? **address : std::string("127.0.0.1:9464"));
  }
  const bool lift = command.kind == Command::Kind::kLiftLimits;
  // The same query serves both requests; what differs is the path and, below, the method, with
  // POST for the one that changes something.
  const std::string target =
      std::string(lift ? "/limits/lift" : "/limits") + "?who=" + queryEscaped(command.username);
  int status = kDone;
  for (const std::string& instance : instances) {
    auto answer = ask(instance, lift ? "POST" : "GET", target);
    // An unreachable instance and one that answers with another status are both reported, and the
    // remaining instances are still asked. An answer's body is printed with its own line ending,
    // while an error message needs one added.
    if (!answer || answer->first != 200) {
      failure(err) << instance << ": "
                   << (answer ? "answered " + std::to_string(answer->first) + ": " + answer->second
                              : answer.error().message + "\n");
      status = kFailed;
      continue;
    }
    std::string_view body = answer->second;
    // Prefixes each line with its instance. "a\nb" and "a\nb\n" both give two lines, as a final
    // line break leaves an empty rest and ends the loop.
    while (!body.empty()) {
      std::size_t end = body.find('\n');
      out << instance << ": " << body.substr(0, end) << "\n";
      body.remove_prefix(end == std::string_view::npos ? body.size() : end + 1);
    }
  }
  return status;
}

int revokeSessions(database::Conn& conn, std::string_view username, std::ostream& out,
                   std::ostream& err) {
  // A known user without sessions is a success with a count of 0; only an unknown name is a
  // failure.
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
  // Sessions that expired within the grace period are kept. With the grace of one day that the
  // usage text gives, a run at noon on Tuesday deletes those that expired before noon on Monday.
  const util::Time before = util::Time::Now().AddSeconds(-kSweepGraceSeconds);
  auto count = database::DeleteExpiredSessions(conn, before, kSweepBatch);
  if (!count) return databaseError(count.error(), err);
  out << "deleted " << *count << " session" << (*count == 1 ? "" : "s") << " that expired before "
      << before.Rfc3339() << "\n";
  return kDone;
}

// The value of the option `name` when args[i] is it, as "NAME VALUE" (i then moves past the
// value) or "NAME=VALUE"; nothing when args[i] is another argument. A missing or empty value is
// a usage error that names `what` the option takes.
std::optional<Result<std::string_view>> optionValue(std::span<const std::string_view> args,
                                                    std::size_t& i, std::string_view name,
                                                    std::string_view what) {
  const std::string_view arg = args[i];
  std::string_view value;
  if (arg == name) {
    // Moves to the next argument and takes it as the value whatever it looks like, so "--env --to"
    // names a file called "--to". With no argument left, i is at the end of args, and the caller
    // must return without reading on.
    if (++i == args.size()) return Fail(std::string(name) + ": missing " + std::string(what));
    value = args[i];
  } else if (arg.starts_with(name) && arg.substr(name.size()).starts_with('=')) {
    value = arg.substr(name.size() + 1);
  } else {
    return std::nullopt;
  }
  if (value.empty()) return Fail(std::string(name) + ": empty " + std::string(what));
  return value;
}

// One message sweep as the server's runs it, under the same lock, with the settings' grace.
int sweepMessages(database::Conn& conn, const app::Settings& settings, attachments::Store& store,
                  std::ostream& out, std::ostream& err) {
  // Deleting is final: only where the operator has opted in.
  if (!settings.messageExpiryEnforced) {
    failure(err) << "MESSAGE_EXPIRY is not enforced in these settings (kept is the default); "
                    "nothing was deleted\n";
    return kFailed;
  }
  if (!serversStore(conn, settings, store, err)) return kFailed;
  // One reading of the clock serves both values, so the cutoff lies exactly the grace period
  // before now. With a grace of 3600 seconds, a message that expired half an hour ago stays for a
  // later run.
  const util::Time now = util::Time::Now();
  const util::Time cutoff = now.AddSeconds(-settings.messageSweepGrace.count());
  // Filled through a reference and not returned, so the counts of a sweep that fails midway are
  // still available and can be printed ahead of the error.
  database::MessageSweepOutcome outcome;
  // Collects the sweep's log lines as copies, since the callback receives only a view. They are
  // printed after the summary, each with the program's name in front.
  std::vector<std::string> logged;
  const auto status = database::SweepExpiredMessages(
      conn, now, cutoff,
      {.removeFile = [&store](database::Conn& c,
                              std::string_view name) { return store.Remove(c, name); },
       .log = [&logged](std::string_view line) { logged.emplace_back(line); },
       .pace = database::RestBetweenBatches([](std::chrono::nanoseconds pause) {
         std::this_thread::sleep_for(pause);
         return true;
       })},
      outcome);
  // Not swept and yet no error means that the lock was taken, which is a normal outcome. If there
  // was an error, control goes on to the summary and the error line below.
  if (!outcome.swept && status) {
    out << "another sweep holds the lock (a server's, or another murvale-admin): nothing done\n";
    return kDone;
  }
  out << "deleted " << outcome.rows << " message rows that expired before " << cutoff.Rfc3339()
      << ", " << outcome.payloads << " payloads, " << outcome.attachments << " attachment rows and "
      << outcome.files << " files; " << outcome.backlog
      << " expired rows are left (within MESSAGE_SWEEP_GRACE)\n";
  for (const std::string& line : logged) failure(err) << line << "\n";
  if (!status) return databaseError(status.error(), err);
  // Files that could not be removed make the run a failure even though the database part
  // succeeded.
  return outcome.fileFailures > 0 ? kFailed : kDone;
}

}  // namespace

// Works in two passes. The first sorts the arguments into options and plain words, which may be
// mixed in any order; the second matches the words against the table of commands. Options may
// therefore come before, between or after the words of a command.
Result<Command> ParseCommand(std::span<const std::string_view> args) {
  std::vector<std::string_view> words;
  std::string envFile;
  std::vector<std::string> instances;
  std::string_view to;
  bool options = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (options && arg == "--") {
      options = false;
      continue;
    }
    // A lone "-" and an empty argument count as words, not options, which is why an empty NAME has
    // to be caught further down. After "--" everything is a word, so a user called "-x" can be
    // named.
    if (!options || arg.size() <= 1 || !arg.starts_with('-')) {
      words.push_back(arg);
      continue;
    }
    // Returns at once, so help is given even if later arguments are wrong; a mistake in an earlier
    // one is still reported first.
    if (arg == "-h" || arg == "--help") return Command{};
    // Each attempt is made only if the one before did not recognise the argument, so i advances at
    // most once. --instance adds to a list, while a repeated --to or --env replaces the earlier
    // value.
    if (auto value = optionValue(args, i, "--instance", "HOST:PORT")) {
      if (!*value) return Fail(value->error());
      instances.emplace_back(**value);
    } else if (auto value = optionValue(args, i, "--to", "STORE")) {
      if (!*value) return Fail(value->error());
      to = **value;
      if (to != "postgres" && to != "directory") {
        return usageError("--to: STORE must be postgres or directory");
      }
    } else if (auto value = optionValue(args, i, "--env", "FILE")) {
      if (!*value) return Fail(value->error());
      envFile = **value;
    } else {
      return usageError("unknown option " + std::string(arg));
    }
  }
  if (words.empty()) return usageError("no command given");
  struct Form {
    std::vector<std::string_view> words;  // the command's own words
    bool takesName;
    Command::Kind kind;
  };
  // No entry's words are the beginning of another's, so at most one can match and their order does
  // not matter. A new entry that breaks this would have to stand after the longer one.
  static const Form forms[] = {
      {{"help"}, false, Command::Kind::kHelp},
      {{"version"}, false, Command::Kind::kVersion},
      {{"migrate"}, false, Command::Kind::kMigrate},
      {{"user", "list"}, false, Command::Kind::kListUsers},
      {{"user", "show"}, true, Command::Kind::kShowUser},
      {{"user", "lock"}, true, Command::Kind::kLockUser},
      {{"user", "unlock"}, true, Command::Kind::kUnlockUser},
      {{"user", "invite"}, true, Command::Kind::kInviteUser},
      {{"user", "delete"}, true, Command::Kind::kDeleteUser},
      {{"sessions", "revoke"}, true, Command::Kind::kRevokeSessions},
      {{"sessions", "sweep"}, false, Command::Kind::kSweepSessions},
      {{"messages", "sweep"}, false, Command::Kind::kSweepMessages},
      {{"limits", "show"}, true, Command::Kind::kShowLimits},
      {{"limits", "lift"}, true, Command::Kind::kLiftLimits},
      {{"attachments", "copy"}, false, Command::Kind::kCopyAttachments},
  };
  for (const Form& form : forms) {
    const std::size_t n = form.words.size();
    // The length is checked first because equal reads as many words as the form has. A partial
    // command such as "user" alone matches nothing and is reported as unknown.
    if (words.size() < n || !std::equal(form.words.begin(), form.words.end(), words.begin())) {
      continue;
    }
    // For "user show" n is 2 and wanted is 3: two words mean a missing NAME, and a fourth is
    // reported as unexpected. The NAME itself is therefore at words[n].
    const std::size_t wanted = n + (form.takesName ? 1 : 0);
    const std::string name = joined(form.words);
    if (words.size() < wanted) return usageError(name + ": missing NAME");
    if (words.size() > wanted) {
      return usageError(name + ": unexpected argument " + std::string(words[wanted]));
    }
    Command command{form.kind, form.takesName ? std::string(words[n]) : std::string(), envFile,
                    instances};
    if (form.takesName && command.username.empty()) return usageError(name + ": empty NAME");
    if (form.kind == Command::Kind::kCopyAttachments) {
      if (to.empty()) return usageError(name + ": missing --to STORE");
      command.copyTo =
          to == "postgres" ? app::AttachmentsStore::kPostgres : app::AttachmentsStore::kDirectory;
    } else if (!to.empty()) {
      return usageError("--to: only for attachments copy");
    }
    return command;
  }
  return usageError("unknown command " + joined(words));
}

// The periods "7 days" and "a day" are written out here, while the handlers use kInvitationSeconds
// and kSweepGraceSeconds; a change to either constant has to be repeated in this text. The same
// goes for the table of commands in ParseCommand.
std::string Usage() {
  return std::string("Usage: ") + std::string(kProgram) +
         " [--env FILE] [--instance HOST:PORT]... COMMAND\n"
         "\n"
         "Commands:\n"
         "  migrate               bring the database schema up to date and exit\n"
         "  user list             list every user: sign-up, last login, live sessions, lock\n"
         "  user show NAME        the user NAME and its live sessions\n"
         "  user lock NAME        refuse the user's logins and end its sessions\n"
         "  user unlock NAME      let the user log in again\n"
         "  user invite NAME      with SIGNUP=invite, let NAME sign up once within 7 days\n"
         "  user delete NAME      delete the user NAME with every row that names it and its\n"
         "                        profile image file\n"
         "  sessions revoke NAME  delete every session of the user NAME\n"
         "  sessions sweep        delete the sessions that expired more than a day ago\n"
         "  messages sweep        with MESSAGE_EXPIRY=enforced, delete the messages that expired\n"
         "                        more than MESSAGE_SWEEP_GRACE ago, their payloads and files\n"
         "  limits show WHO       the rate limits that hold WHO (a username or an address)\n"
         "  limits lift WHO       lift them: on each --instance, or on ADMIN_ADDRESS\n"
         "  attachments copy --to postgres|directory\n"
         "                        copy every uploaded file that the other store holds into\n"
         "                        this one (ATTACHMENTS_DIR names the directory); files there\n"
         "                        already are left alone, so it may be run again\n"
         "  version               print the version\n"
         "  help, -h, --help      print this text\n"
         "\n"
         "Settings are read as the server reads them: from the environment, then from .env in\n"
         "the working directory, or from FILE with --env (the file the server's unit reads,\n"
         "/etc/murvale/murvale.env): DATABASE_URL or DATABASE_URL_FILE, ATTACHMENTS_DIR, ...\n"
         "Put -- before a NAME that starts with \"-\".\n"
         "\n"
         "Exit status: 0 done, 1 failed (no such user, a database error, an attachment\n"
         "directory that is not there, a file that could not be copied), 2 usage error.\n";
}

// Each step needs more than the one before: first commands that need nothing, then those that need
// only the environment, then the settings, and last the connection. A command placed too far down
// would fail for want of something it does not use.
int Execute(const Command& command, const app::Environment& env, std::ostream& out,
            std::ostream& err) {
  using Kind = Command::Kind;
  if (command.kind == Kind::kHelp) {
    out << Usage();
    return kDone;
  }
  if (command.kind == Kind::kVersion) {
    out << kProgram << " " << util::BuildVersion() << "\n";
    return kDone;
  }
  // These ask the servers, not the database: they need no connection string.
  if (command.kind == Kind::kShowLimits || command.kind == Kind::kLiftLimits) {
    return limits(command, env, out, err);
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
  // There is no default case, so a compiler that warns about unhandled enumerators will point here
  // when a kind is added.
  switch (command.kind) {
    case Kind::kMigrate:
      return migrate(**conn, *settings, out, err);
    case Kind::kListUsers:
      return listUsers(**conn, out, err);
    case Kind::kShowUser:
      return showUser(**conn, command.username, out, err);
    case Kind::kLockUser:
    case Kind::kUnlockUser:
      return lockUser(**conn, command.username, command.kind == Kind::kLockUser, out, err);
    case Kind::kInviteUser:
      return inviteUser(**conn, *settings, command.username, out, err);
    case Kind::kDeleteUser:
      return deleteUser(**conn, *settings, *attachments::FromSettings(*settings), command.username,
                        out, err);
    case Kind::kCopyAttachments: {
      // Both stores are built whatever store the settings select, because a copy needs the two of
      // them. The target comes from --to and the source is the other one.
      auto directory = attachments::DirectoryStore(settings->WriteDir(), settings->ServeDir());
      auto database = attachments::PostgresStore();
      const bool toDatabase = command.copyTo == app::AttachmentsStore::kPostgres;
      return copyAttachments(**conn, toDatabase ? *directory : *database,
                             toDatabase ? *database : *directory, out, err);
    }
    case Kind::kRevokeSessions:
      return revokeSessions(**conn, command.username, out, err);
    case Kind::kSweepSessions:
      return sweepSessions(**conn, out, err);
    case Kind::kSweepMessages:
      return sweepMessages(**conn, *settings, *attachments::FromSettings(*settings), out, err);
    // Answered above, without a connection.
    case Kind::kShowLimits:
    case Kind::kLiftLimits:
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
    // An empty environment is enough for these two, and a broken .env file cannot keep the help
    // text from being shown.
    return Execute(*command, app::Environment(), out, err);
  }
  // .env in the working directory may be missing; a file asked for by name may not.
  if (!command->envFile.empty() && ::access(command->envFile.c_str(), R_OK) != 0) {
    failure(err) << "cannot read " << command->envFile << ": " << std::strerror(errno) << "\n";
    return kFailed;
  }
  auto env = app::Environment::FromProcess(command->envFile.empty() ? ".env" : command->envFile);
  if (!env) {
    failure(err) << env.error().message << "\n";
    return kFailed;
  }
  return Execute(*command, *env, out, err);
}

}  // namespace murvale::admin
