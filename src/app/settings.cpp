/*
 * Turns the process environment and an optional dotenv file into a checked Settings value.
 * FromProcess collects both sources into an Environment, whose lookups prefer the process and can
 * take a value from a file named by a "_FILE" setting. LoadSettings passes that Environment to
 * small readers, which write a field only once its text has proved valid, so unset settings keep
 * the defaults of Settings. Failures come back as messages that name the setting or the line at
 * fault, and a failed load returns no settings at all.
 */
#include "app/settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace murvale::app {
namespace {

// Setting files hold a URL, a key or a password; anything this large is a wrong path.
constexpr std::size_t kMaxSettingFile = std::size_t{1} << 20;

// The carriage return counts as blank so that files with CRLF line ends parse like others. The
// newline does not, because callers cut lines at it first.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The result is a view into the same buffer, never a copy. ParseDotEnv relies on this when it
// turns an entry's address back into an offset in the whole text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Accepts letters, digits and underscores, with no digit in front: "DB_2" passes, while "2DB",
// "A-B" and the empty name do not.
bool validName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Reads a whole file; the errno of the failure otherwise (EFBIG when it is too large).
std::expected<std::string, int> readFile(const std::string& path) {
  // Close-on-exec keeps the descriptor of a file that may hold a secret out of any program the
  // process starts.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  // A directory opens fine but fails only at the first read, with a less telling error.
  struct stat st;
  // Becomes the errno of a failed fstat, EISDIR for a directory, or 0 when reading can go on.
  int statError = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (statError != 0) {
    ::close(fd);
    return std::unexpected(statError);
  }
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may set errno itself.
      int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    // Checked before appending, so the content never outgrows the limit and an endless source such
    // as a device is given up. A file of exactly 1048576 bytes still passes.
    if (content.size() + static_cast<std::size_t>(n) > kMaxSettingFile) {
      ::close(fd);
      return std::unexpected(EFBIG);
    }
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// Reads the value that a "_FILE" setting points to. An empty path, or a file with nothing but one
// line end, counts as unset. Errors name the setting and leave out both the path and the content.
Result<std::optional<std::string>> fromFile(std::string_view fileSetting, const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto content = readFile(path);
  if (!content) {
    std::string text = "cannot read ";
    text += fileSetting;
    text += ": ";
    text += content.error() == EFBIG ? "file is larger than 1 MiB" : std::strerror(content.error());
    return Fail(std::move(text));
  }
  std::string value = std::move(*content);
  // Editors end a file with a newline that is not part of the secret. At most one line end goes:
  // "key\r\n" gives "key", but "key\n\n" keeps one newline.
  if (value.ends_with('\n')) value.pop_back();
  if (value.ends_with('\r')) value.pop_back();
  if (value.empty()) return std::nullopt;
  return value;
}

// Reads a whole number from min to max; `field` keeps its default when the setting is unset.
template <class T>
Status readNumber(const Environment& env, std::string_view name, std::uint64_t min,
                  std::uint64_t max, T& field) {
  // The lookup has three outcomes, told apart in this order here and in the readers below: an
  // error, no value, and a value.
  auto found = env.Find(name);
  if (!found) return Fail(found.error());
  if (!*found) return {};
  const std::string& text = **found;
  // The largest 64-bit number has 20 digits, so longer text is refused outright, even when it only
  // has leading zeros.
  bool ok = !text.empty() && text.size() <= 20;
  std::uint64_t value = 0;
  for (std::size_t i = 0; ok && i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') {
      ok = false;
    } else {
      unsigned digit = static_cast<unsigned>(c - '0');
      // Tests whether value * 10 + digit would pass the maximum, without computing it. After
      // 1844674407370955161 a 5 still fits, because (max - 5) / 10 is that same number; for a 6
      // the quotient is one lower and the text is refused.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        ok = false;
      } else {
        value = value * 10 + digit;
      }
    }
  }
  // The range is checked in 64 bits, before the cast to T. Callers must therefore pass a `max`
  // that T can hold, or the cast would cut the number.
  if (!ok || value < min || value > max) {
    return Fail(std::string(name) + " must be a whole number from " + std::to_string(min) + " to " +
                std::to_string(max));
  }
  field = static_cast<T>(value);
  return {};
}

// ADMIN_ADDRESS: "" (off), "A.B.C.D:PORT" or "[IPV6]:PORT", each address a numeric literal.
Status readListenAddress(const Environment& env, std::string_view name, std::string& host,
                         std::uint16_t& port) {
  // Find would report an empty value as unset, and "off" could not be told from "keep the
  // default".
  auto found = env.FindKeepingEmpty(name);
  if (!found) return Fail(found.error());
  if (!*found) return {};
  const std::string& text = **found;
  if (text.empty()) {
    // The empty host is what marks the listener as off; LoadSettings tests it before it compares
    // ports. The port is left alone.
    host.clear();
    return {};
  }
  auto invalid = [name] {
    return Fail(std::string(name) +
                " must be an IP address and port, like 127.0.0.1:9464 or [::1]:9464");
  };
  // The last colon is the separator, since an IPv6 address has colons of its own.
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size() || text.size() - colon > 6) {
    return invalid();
  }
  std::string address = text.substr(0, colon);
  // Only a bracketed address is tried as IPv6. "::1:9464" has no brackets, so "::1" is parsed as
  // IPv4 and refused.
  bool v6 = address.size() > 2 && address.front() == '[' && address.back() == ']';
  if (v6) address = address.substr(1, address.size() - 2);
  unsigned char binary[sizeof(in6_addr)];
  // Used purely as a syntax check, which also rules out host names. The binary form is dropped,
  // and the buffer has the size of the larger IPv6 address.
  if (inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), binary) != 1) return invalid();
  std::uint32_t value = 0;
  for (char c : std::string_view(text).substr(colon + 1)) {
    if (c < '0' || c > '9') return invalid();
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return invalid();
  // Both outputs are written only after every check has passed. The host is stored without its
  // brackets.
  host = std::move(address);
  port = static_cast<std::uint16_t>(value);
  return {};
}

Status readAccessLog(const Environment& env, bool& json) {
  auto found = env.Find("ACCESS_LOG");
  if (!found) return Fail(found.error());
  // Neither unset nor "off" touches the flag; "json" alone writes it.
  if (!*found || **found == "off") return {};
  if (**found != "json") return Fail("ACCESS_LOG must be off or json");
  json = true;
  return {};
}

// Reads a rate limit; `field` keeps its default when the setting is unset.
Status readRate(const Environment& env, std::string_view name, std::optional<util::Rate>& field) {
  auto found = env.Find(name);
  if (!found) return Fail(found.error());
  if (!*found) return {};
  auto rate = util::ParseRate(**found);
  // The parser's message follows the name directly, so it has to read on from it as one sentence.
  if (!rate) return Fail(std::string(name) + " " + rate.error().message);
  field = *rate;
  return {};
}

// Reads a setting that takes one of two words; `field` keeps its default when it is unset.
Status readChoice(const Environment& env, std::string_view name, std::string_view yes,
                  std::string_view no, bool& field) {
  auto found = env.Find(name);
  if (!found) return Fail(found.error());
  if (!*found) return {};
  // The comparison is exact, so "ON" or "true" is an error where "on" is expected.
  if (**found != yes && **found != no) {
    return Fail(std::string(name) + " must be " + std::string(yes) + " or " + std::string(no));
  }
  field = **found == yes;
  return {};
}

// Reads a length of time as util::ParseDuration does; `field` keeps its default when unset.
Status readDuration(const Environment& env, std::string_view name, std::chrono::seconds& field) {
  auto found = env.Find(name);
  if (!found) return Fail(found.error());
  if (!*found) return {};
  auto duration = util::ParseDuration(**found);
  if (!duration) {
    return Fail(std::string(name) +
                " must be a whole number followed by s, m, h or d (as in 30m), at most 366d");
  }
  field = *duration;
  return {};
}

Status readSignup(const Environment& env, Settings& s) {
  auto found = env.Find("SIGNUP");
  if (!found) return Fail(found.error());
  if (!*found) return {};
  if (**found != "open" && **found != "closed" && **found != "invite") {
    return Fail("SIGNUP must be open, closed or invite");
  }
  // Three words map to two flags: open gives true and false, closed gives false and false, invite
  // gives true and true. Invitation thus always comes with signupOpen set, and code that tests
  // signupOpen alone would treat invite as open.
  s.signupOpen = **found != "closed";
  s.signupByInvitation = **found == "invite";
  return {};
}

// A quarter of the physical memory; 1 GiB when the system does not say.
std::uint64_t quarterOfMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return std::uint64_t{1} << 30;
  // Dividing first keeps the product small, at the cost of up to three pages: 1000003 pages count
  // as 250000.
  return static_cast<std::uint64_t>(pages) / 4 * static_cast<std::uint64_t>(pageSize);
}

}  // namespace

Environment::Environment(Variables primary, Variables fallback)
    : primary_(std::move(primary)), fallback_(std::move(fallback)) {}

// Takes a snapshot, so later changes to the process environment are not seen. A missing dotenv
// file is normal, but one that exists and cannot be read or parsed is a failure, as its settings
// would otherwise vanish silently.
Result<Environment> Environment::FromProcess(const std::string& dotEnvPath) {
  Variables process;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view pair(*entry);
    std::size_t eq = pair.find('=');
    // Splits at the first "=", so "A=b=c" gives A the value "b=c". Entries without a name are
    // skipped, because no lookup could ask for them.
    if (eq == std::string_view::npos || eq == 0) continue;
    // getenv answers with the first of duplicate entries, and so does this.
    process.emplace(pair.substr(0, eq), pair.substr(eq + 1));
  }
  Variables dotEnv;
  auto text = readFile(dotEnvPath);
  if (text) {
    auto parsed = ParseDotEnv(*text);
    if (!parsed) return Fail(dotEnvPath + " " + parsed.error().message);
    dotEnv = std::move(*parsed);
  } else if (text.error() != ENOENT) {
    return Fail(
        "cannot read " + dotEnvPath + ": " +
        (text.error() == EFBIG ? "file is larger than 1 MiB" : std::strerror(text.error())));
  }
  return Environment(std::move(process), std::move(dotEnv));
}

Result<std::optional<std::string>> Environment::Find(std::string_view name) const {
  auto found = FindKeepingEmpty(name);
  // An empty value ends the search before it becomes unset. "PORT=" in the process therefore hides
  // "PORT=8080" in the dotenv file and brings back the default.
  if (found && *found && (*found)->empty()) return std::nullopt;
  return found;
}

Result<std::optional<std::string>> Environment::FindKeepingEmpty(std::string_view name) const {
  std::string fileName(name);
  fileName += "_FILE";
  // The source counts before the form: NAME_FILE in the process beats NAME in the dotenv file,
  // while within one source NAME beats NAME_FILE. The file is read at each lookup, and if it is
  // empty the result is unset, with no fall back to the second source.
  for (const Variables* source : {&primary_, &fallback_}) {
    if (auto it = source->find(name); it != source->end()) return it->second;
    if (auto it = source->find(fileName); it != source->end()) {
      return fromFile(fileName, it->second);
    }
  }
  return std::nullopt;
}

// Reads entries of the form NAME=value, with an optional "export", comments, and values that are
// bare or quoted. `pos` stands at the start of a line on each round and `line` is its number. The
// first bad entry fails the whole text.
Result<Variables> ParseDotEnv(std::string_view text) {
  Variables vars;
  std::size_t pos = 0;
  int line = 1;
  auto failAt = [](int at, std::string_view what) {
    return Fail("line " + std::to_string(at) + ": " + std::string(what));
  };
  // Without a final newline this is the text's size, so the later eol + 1 lies past the end and
  // the loop stops.
  auto endOfLine = [&](std::size_t from) {
    std::size_t eol = text.find('\n', from);
    return eol == std::string_view::npos ? text.size() : eol;
  };

  while (pos < text.size()) {
    const int entryLine = line;
    std::size_t eol = endOfLine(pos);
    std::string_view entry = trim(text.substr(pos, eol - pos));
    if (entry.empty() || entry[0] == '#') {
      pos = eol + 1;
      ++line;
      continue;
    }
    // The blank is required so that a name which merely begins with the word, as in "exported=1",
    // stays whole.
    if (entry.starts_with("export") && entry.size() > 6 && isBlank(entry[6])) {
      entry = trim(entry.substr(6));
    }
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) return failAt(entryLine, "expected NAME=value");
    std::string_view name = trim(entry.substr(0, eq));
    if (!validName(name)) return failAt(entryLine, "invalid name");

    // The value may run past this line when quoted, so continue from its place in `text`.
    std::size_t at = static_cast<std::size_t>(entry.data() - text.data()) + eq + 1;
    // Remembered before the blanks are skipped, because a bare value needs them to recognise a
    // comment: "A= #x" is empty, while "A=#x" is "#x".
    std::size_t valueStart = at;
    while (at < eol && isBlank(text[at])) ++at;
    std::string value;
    if (at < eol && (text[at] == '\'' || text[at] == '"')) {
      const char quote = text[at++];
      bool closed = false;
      // Runs to the end of the text and not of the line, so a quoted value such as a PEM key may
      // span several lines.
      while (at < text.size()) {
        char c = text[at++];
        if (c == quote) {
          closed = true;
          break;
        }
        // Counted before escapes are decoded, so that only real line breaks advance the number and
        // a written \n does not.
        if (c == '\n') ++line;
        // Escapes exist only in double quotes. In single quotes a backslash is plain text, and the
        // value cannot contain a single quote.
        if (quote == '"' && c == '\\' && at < text.size()) {
          char next = text[at];
          switch (next) {
            case 'n':
              c = '\n';
              break;
            case 'r':
              c = '\r';
              break;
            case 't':
              c = '\t';
              break;
            case '"':
            case '\\':
            // A dollar sign may be escaped, yet an unescaped one is also kept as it is: nothing is
            // expanded.
            case '$':
              c = next;
              break;
            default:
              // An unknown escape keeps its backslash, and the next character is read on its own
              // round: "\d" stays "\d". A line break after a backslash is still counted that way.
              next = 0;
          }
          if (next != 0) ++at;
        }
        value += c;
      }
      // Reports the line where the entry began, since the scan has by now run to the end of the
      // text.
      if (!closed) return failAt(entryLine, "unterminated quoted value");
      // The value may have ended on a later line, so the end of line is found anew; otherwise
      // parsing would resume inside the value.
      eol = endOfLine(at);
      std::string_view rest = trim(text.substr(at, eol - at));
      if (!rest.empty() && rest[0] != '#') return failAt(line, "unexpected text after the value");
    } else {
      std::string_view bare = text.substr(valueStart, eol - valueStart);
      // Starts at 1 because a "#" needs a blank before it to open a comment: "a#b" stays whole and
      // "a #b" becomes "a".
      for (std::size_t i = 1; i < bare.size(); ++i) {
        if (bare[i] == '#' && isBlank(bare[i - 1])) {
          bare = bare.substr(0, i);
          break;
        }
      }
      value = trim(bare);
    }
    // The last of several entries with one name wins, unlike in the process environment, where
    // FromProcess keeps the first.
    vars.insert_or_assign(std::string(name), std::move(value));
    pos = eol + 1;
    ++line;
  }
  return vars;
}

Result<Settings> LoadSettings(const Environment& env) {
  Settings s;
  auto databaseUrl = env.Find("DATABASE_URL");
  if (!databaseUrl) return Fail(databaseUrl.error());
  // The one setting here without a default; an empty value counts as missing too.
  if (!*databaseUrl) return Fail("DATABASE_URL is not set");
  s.databaseUrl = std::move(**databaseUrl);

  auto attachments = env.Find("ATTACHMENTS_DIR");
  if (!attachments) return Fail(attachments.error());
  if (*attachments) s.attachmentsDir = std::move(**attachments);
  // readChoice works on a bool, so the default is turned into one first and an unset setting leads
  // back to the same store.
  bool directory = s.attachmentsStore == AttachmentsStore::kDirectory;
  if (auto status = readChoice(env, "ATTACHMENTS_STORE", "directory", "postgres", directory);
      !status) {
    return Fail(status.error());
  }
  s.attachmentsStore = directory ? AttachmentsStore::kDirectory : AttachmentsStore::kPostgres;
  auto listenAddress = env.Find("LISTEN_ADDRESS");
  if (!listenAddress) return Fail(listenAddress.error());
  if (*listenAddress) s.listenAddress = std::move(**listenAddress);

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kMaxThreads = 1024;
  // The sweep intervals below are bounded by 86400 / 60 * 7 = 10080 minutes, which is one week.
  constexpr std::uint64_t kDay = 86400;
  // Counts stay within 32 bits, which lets ResolveServingLimits compute 2 * HTTP + events in 64
  // bits without overflow.
  constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();
  for (Status status : {
           // All the readers run, in this order, while the list is being built and before the loop
           // body starts. When several settings are wrong, the first in the list is the one
           // reported. Each upper bound must fit the type of its field.
           readNumber(env, "PORT", 0, 65535, s.port),
           readNumber(env, "BCRYPT_COST", 4, 31, s.bcryptCost),
           readNumber(env, "DB_POOL_SIZE", 1, 65535, s.dbPoolSize),
           readNumber(env, "DB_STATEMENT_TIMEOUT_SECONDS", 1, kDay, s.dbStatementTimeoutSeconds),
           readNumber(env, "REQUEST_TIMEOUT_SECONDS", 1, kDay, s.requestTimeoutSeconds),
           readNumber(env, "MAX_BODY_BYTES", 1, kMax, s.maxBodyBytes),
           readNumber(env, "HEADER_TIMEOUT_SECONDS", 1, kDay, s.headerTimeoutSeconds),
           readNumber(env, "IDLE_TIMEOUT_SECONDS", 1, kDay, s.idleTimeoutSeconds),
           readNumber(env, "IO_THREADS", 0, kMaxThreads, s.ioThreads),
           readNumber(env, "MAX_CONNECTIONS", 0, kMaxCount, s.maxConnections),
           readNumber(env, "MAX_CONNECTIONS_PER_ADDRESS", 0, kMaxCount, s.maxConnectionsPerAddress),
           readNumber(env, "MAX_IN_FLIGHT", 0, kMaxCount, s.maxInFlight),
           readNumber(env, "MAX_ANSWERS_IN_FLIGHT_BYTES", 0,
                      std::numeric_limits<std::uint64_t>::max(), s.maxAnswersInFlightBytes),
           readNumber(env, "MAX_HEADER_FIELDS", 1, 65535, s.maxHeaderFields),
           readNumber(env, "MAX_BODIES_IN_FLIGHT_BYTES", 1, kMax, s.maxBodiesInFlightBytes),
           readNumber(env, "MIN_BODY_RATE_BYTES_PER_SECOND", 0, kMax, s.minBodyRateBytesPerSecond),
           readNumber(env, "SESSION_SWEEP_MINUTES", 0, kDay / 60 * 7, s.sessionSweepMinutes),
           readChoice(env, "MESSAGE_EXPIRY", "enforced", "kept", s.messageExpiryEnforced),
           readNumber(env, "MESSAGE_SWEEP_MINUTES", 0, kDay / 60 * 7, s.messageSweepMinutes),
           readDuration(env, "MESSAGE_SWEEP_GRACE", s.messageSweepGrace),
           readListenAddress(env, "ADMIN_ADDRESS", s.adminHost, s.adminPort),
           readNumber(env, "SHUTDOWN_TIMEOUT_SECONDS", 0, 3600, s.shutdownTimeoutSeconds),
           readNumber(env, "DRAIN_DELAY_SECONDS", 0, 3600, s.drainDelaySeconds),
           readAccessLog(env, s.accessLogJson),
           readNumber(env, "MAX_QUEUED_HASHES", 1, kMaxCount, s.maxQueuedHashes),
           readSignup(env, s),
           readChoice(env, "REQUEST_LOG", "plain", "off", s.requestLogPlain),
           readChoice(env, "EVENTS", "on", "off", s.events),
           readNumber(env, "EVENTS_MAX_CONNECTIONS", 0, kMaxCount, s.eventsMaxConnections),
           readNumber(env, "EVENTS_MAX_PER_SESSION", 1, kMaxCount, s.eventsMaxPerSession),
           readNumber(env, "EVENTS_MAX_PER_ADDRESS", 0, kMaxCount, s.eventsMaxPerAddress),
           readNumber(env, "EVENTS_MAX_KEYS", 1, kMaxCount, s.eventsMaxKeys),
           readNumber(env, "EVENTS_MAX_KEY_BYTES", 0, kMax, s.eventsMaxKeyBytes),
           readNumber(env, "EVENTS_MAX_TOTAL_KEY_BYTES", 0, kMax, s.eventsMaxTotalKeyBytes),
           readNumber(env, "EVENTS_MAX_PARTIAL_BYTES", 0, kMax, s.eventsMaxPartialBytes),
           readNumber(env, "EVENTS_QUEUE", 1, kMaxCount, s.eventsQueue),
       }) {
    if (!status) return Fail(status.error());
  }
  bool limitsOn = true;
  if (auto status = readChoice(env, "RATE_LIMITS", "on", "off", limitsOn); !status) {
    return Fail(status.error());
  }
  for (auto [name, field] : {
           std::pair{"RATE_LIMIT_LOGIN_USER", &s.rateLimitLoginUser},
           std::pair{"RATE_LIMIT_LOGIN_ADDRESS", &s.rateLimitLoginAddress},
           std::pair{"RATE_LIMIT_SIGNUP_ADDRESS", &s.rateLimitSignupAddress},
           std::pair{"RATE_LIMIT_SESSION", &s.rateLimitSession},
       }) {
    // Each is still read when all are off, so that a mistyped value is never left unnoticed.
    if (auto status = readRate(env, name, *field); !status) return Fail(status.error());
    // Cleared only after the reading, which would otherwise set the field again.
    if (!limitsOn) field->reset();
  }
  // Operators' routes must never be reachable where clients are.
  if (!s.adminHost.empty() && s.adminPort != 0 && s.adminPort == s.port) {
    // The hosts are not compared, so one port on two different addresses is refused as well. Port
    // 0 is exempt, as it names no particular port.
    return Fail("ADMIN_ADDRESS must not use the public port (PORT)");
  }
  // The reader accepts nothing below 1, so a 0 can only be the default of an unset setting.
  if (s.maxBodiesInFlightBytes == 0) s.maxBodiesInFlightBytes = quarterOfMemory();

  auto proxies = env.Find("TRUSTED_PROXIES");
  if (!proxies) return Fail(proxies.error());
  // Kept as text; its syntax is not checked here.
  if (*proxies) s.trustedProxies = std::move(**proxies);
  auto secure = env.Find("COOKIE_SECURE");
  if (!secure) return Fail(secure.error());
  if (*secure) {
    if (**secure == "on") {
      s.cookieSecure = CookieSecure::kOn;
    } else if (**secure == "off") {
      s.cookieSecure = CookieSecure::kOff;
    } else if (**secure != "auto") {
      // "auto" passes every test without an assignment and so leaves the default in place, as an
      // unset setting does.
      return Fail("COOKIE_SECURE must be auto, on or off");
    }
  }
  return s;
}

// Turns an absent value into an error for callers that cannot go on without it. It goes through
// Find, so an empty value is refused and a "_FILE" setting is honoured.
Result<std::string> RequireSetting(const Environment& env, std::string_view name) {
  auto found = env.Find(name);
  if (!found) return Fail(found.error());
  if (!*found) return Fail(std::string(name) + " is not set");
  return std::move(**found);
}

}  // namespace murvale::app
