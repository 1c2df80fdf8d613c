// The admin program run as operators run it: the real binary, its settings in the environment,
// its output and exit status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "database/sessions.h"
#include "support/pg.h"
#include "support/users.h"

namespace murvale {
namespace {

namespace fs = std::filesystem;

struct Ran {
  int status = -1;  // -1 after a signal
  std::string out, err;
};

// The whole file as bytes, NULs included. A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the admin binary in `dir` (its working directory, where it would find a .env) with only
// `env` as its environment.
Ran admin(const std::vector<std::string>& args, const std::vector<std::string>& env,
          const fs::path& dir) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // File actions run in the order they were added, so the change of directory has to come first:
  // the relative names "stdout" and "stderr" then land in `dir`. A relative binary path would be
  // looked up from there too.
  posix_spawn_file_actions_addchdir_np(&files, dir.c_str());
  // Several runs of one test share `dir`; O_TRUNC keeps the output of an earlier run out of this
  // one's.
  posix_spawn_file_actions_addopen(&files, 1, "stdout", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, "stderr", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The pointers refer to the strings in `args` and `env`, which outlive the spawn. posix_spawn
  // wants `char* const[]`, hence the casts, and a null pointer at the end of both lists.
  std::vector<char*> argv{const_cast<char*>(MURVALE_ADMIN_BINARY)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  Ran ran;
  // When the spawn fails the status stays -1, which matches none of the statuses the tests expect.
  if (posix_spawn(&pid, MURVALE_ADMIN_BINARY, &files, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    // The output files are read back after this wait, when the program has finished writing them.
    waitpid(pid, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&files);
  ran.out = slurp(dir / "stdout");
  ran.err = slurp(dir / "stderr");
  return ran;
}

// A migrated database with alice (a profile image whose file is in the attachment directory,
// two sessions) and bob (one session), and the admin program's settings for it.
class AdminTest : public testing::PgTest {
 protected:
  // The base class goes first because the users and sessions are stored through its connection.
  void SetUp() override {
    PgTest::SetUp();
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/murvale-admin-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    fs::create_directory(Attachments());
    alice_ = testing::StoreUser(conn(), "alice", "aliceimagefile");
    // The temporary stream closes at the end of the statement, so the three bytes are on disk
    // before a command runs. The copy test counts them in its totals.
    std::ofstream(Attachments() / "aliceimagefile") << "png";
    bob_ = testing::StoreUser(conn(), "bob");
    // Alice is listed twice to get her two sessions; they last an hour, so they count as live
    // throughout a test.
    for (const auto* u : {&alice_, &alice_, &bob_}) {
      models::Session s;
      s.UserID = u->ID;
      s.Expiry = util::Time::Now().AddSeconds(3600);
      ASSERT_TRUE(database::CreateSession(conn(), s));
    }
  }
  void TearDown() override {
    fs::remove_all(dir_);
    PgTest::TearDown();
  }

  fs::path Attachments() const { return dir_ / "attachments"; }
  // The complete environment of an ordinary run. Tests that need a setting missing, changed or
  // added call admin() with a list of their own instead.
  std::vector<std::string> Settings() const {
    return {"DATABASE_URL=" + url(), "ATTACHMENTS_DIR=" + Attachments().string()};
  }
  Ran Run(const std::vector<std::string>& args) { return admin(args, Settings(), dir_); }
  // Counts rows whether or not they have expired, and gives the count as text, as Scalar does.
  std::string SessionsOf(const models::User& u) {
    return Scalar("SELECT count(*) FROM sessions WHERE user_id = '" + u.ID.ToString() + "'");
  }

  // The working directory of the runs: it holds their captured output, any .env a test writes, and
  // the attachment directory.
  fs::path dir_;
  models::User alice_, bob_;
};

TEST_F(AdminTest, UserDeleteRemovesTheUserItsRowsAndItsImageFileAfterwardsOnlyOnce) {
  // The counts follow from SetUp: one profile image, two sessions and one details row for alice,
  // and nothing in the other tables.
  auto ran = Run({"user", "delete", "alice"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "deleted user \"alice\" (" + alice_.ID.ToString() +
                         "): attachments 1, conversation_detail_users 0, friend_requests 0, "
                         "sessions 2, user_conversations 0, user_details 1\n"
                         "removed profile image file " +
                         Attachments().string() + "/aliceimagefile\n");
  EXPECT_EQ(ran.err, "");
  EXPECT_FALSE(fs::exists(Attachments() / "aliceimagefile"));
  // The aggregate lists all names left, so it shows both that alice went and that bob stayed.
  EXPECT_EQ(Scalar("SELECT string_agg(username, ',') FROM users"), "bob");
  EXPECT_EQ(SessionsOf(bob_), "1");

  // With the user gone, a repeat is an error and prints nothing to standard output, so a script
  // can tell it from a deletion.
  auto again = Run({"user", "delete", "alice"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "murvale-admin: no user named \"alice\"\n");
}

// What it says is what happened to the files; a directory that is not there (the built-in one,
// when the settings were not given), or that holds none of the files the rows name, is refused
// before anything is deleted.
TEST_F(AdminTest, UserDeleteSaysWhichFilesWereGoneAndRefusesADirectoryNotTheServers) {
  // Another user's image, whose file is there: the directory is the server's.
  testing::StoreUser(conn(), "dora", "doraimagefile");
  std::ofstream(Attachments() / "doraimagefile") << "png";
  // Alice's row still names this file. Dora's file keeps the directory recognisable as the
  // server's, so the deletion goes ahead and reports the missing image instead of refusing.
  fs::remove(Attachments() / "aliceimagefile");
  auto ran = Run({"user", "delete", "alice"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(ran.out.ends_with("\nprofile image file " + Attachments().string() +
                                "/aliceimagefile was already gone\n"))
      << ran.out;

  // Carol's image file is deliberately not written. Her deletion is tried below with three wrong
  // directories, and she must survive each attempt.
  const models::User carol = testing::StoreUser(conn(), "carol", "carolimagefile");
  struct Case {
    std::string setting, dir, why;
  } cases[] = {
      {"", "/app/attachments", "ATTACHMENTS_DIR is not set"},
      {"ATTACHMENTS_DIR=" + (dir_ / "elsewhere").string(), (dir_ / "elsewhere").string(),
       "ATTACHMENTS_DIR"},
  };
  // This directory exists but holds neither dora's nor carol's file, which gives a different
  // refusal from that of a directory that is absent.
  fs::create_directory(dir_ / "empty");
  auto empty =
      admin({"user", "delete", "carol"},
            {"DATABASE_URL=" + url(), "ATTACHMENTS_DIR=" + (dir_ / "empty").string()}, dir_);
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "murvale-admin: attachment directory " + (dir_ / "empty").string() +
                           " holds none of the files the database names, so it is not the "
                           "server's (ATTACHMENTS_DIR; give the server's settings, as with --env "
                           "/etc/murvale/murvale.env); nothing was deleted\n");
  // GTEST_SKIP returns from the test here, so what needs no absent /app/attachments is checked
  // above. The first case below relies on that path not existing.
  if (fs::exists("/app/attachments")) GTEST_SKIP() << "this machine has /app/attachments";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    std::vector<std::string> env{"DATABASE_URL=" + url()};
    // The case with no setting leaves ATTACHMENTS_DIR out altogether, so the built-in path is used
    // and the message says that the variable is not set.
    if (!c.setting.empty()) env.push_back(c.setting);
    auto refused = admin({"user", "delete", "carol"}, env, dir_);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "murvale-admin: attachment directory " + c.dir +
                               ": No such file or directory (" + c.why +
                               "; give the server's settings, as with --env "
                               "/etc/murvale/murvale.env); nothing was deleted\n");
  }
  // One check after the loop covers all the refusals: had one of them deleted carol, the count
  // would be 0.
  EXPECT_EQ(Scalar("SELECT count(*) FROM users WHERE username = 'carol'"), "1");
}

// The file the server's unit reads (EnvironmentFile=) serves the admin program as it is; it
// may lack the connection string, which then comes from the environment.
TEST_F(AdminTest, SettingsComeFromTheFileNamedByEnvInPlaceOfDotEnv) {
  // A decoy: a run that took its directory from here would be refused, so the success below shows
  // that --env took the place of .env.
  std::ofstream(dir_ / ".env") << "ATTACHMENTS_DIR=/nonexistent\n";
  std::ofstream(dir_ / "murvale.env")
      << "# as for the unit\nATTACHMENTS_DIR=" << Attachments().string() << "\nREQUEST_LOG=off\n";
  auto ran = admin({"--env", (dir_ / "murvale.env").string(), "user", "delete", "alice"},
                   {"DATABASE_URL=" + url()}, dir_);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_FALSE(fs::exists(Attachments() / "aliceimagefile"));

  // A file named explicitly must exist. The .env written above is still in the working directory,
  // and the command fails rather than fall back to it.
  auto missing = admin({"--env", (dir_ / "absent.env").string(), "sessions", "sweep"},
                       {"DATABASE_URL=" + url()}, dir_);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "murvale-admin: cannot read " + (dir_ / "absent.env").string() +
                             ": No such file or directory\n");
}

// The user is deleted before the file is removed, so a failure at the file cannot bring the user
// back. The command reports both facts: the deletion on standard output, the leftover file on
// standard error with status 1.
TEST_F(AdminTest, AnImageFileThatCannotBeRemovedFailsTheCommandAfterTheUserIsGone) {
  // A directory in the file's place: unlink(2) refuses it even to root.
  fs::remove(Attachments() / "aliceimagefile");
  fs::create_directory(Attachments() / "aliceimagefile");
  auto ran = Run({"user", "delete", "alice"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(ran.out.starts_with("deleted user \"alice\"")) << ran.out;
  EXPECT_EQ(ran.err,
            "murvale-admin: the user is deleted, but its profile image file stays: cannot remove " +
                Attachments().string() + "/aliceimagefile: Is a directory\n");
  EXPECT_EQ(Scalar("SELECT count(*) FROM users WHERE username = 'alice'"), "0");
}

// Every file goes over whole with its time, in either direction; what is there already is
// left alone, so a second run copies only what came since.
TEST_F(AdminTest, AttachmentsCopyMovesEveryFileBetweenTheStoresAndSkipsWhatIsThere) {
  // 614405 bytes, not a multiple of 1024. The pattern repeats after 253 bytes, which shares no
  // factor with powers of two, so pieces of such a size that were swapped or repeated would show
  // in the comparison. It also contains NULs and bytes above 127.
  std::string large(600 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i % 253);
  std::ofstream(Attachments() / "largefile", std::ios::binary) << large;
  // Two days back, so a copy that stamped the file with the time of copying would be noticed.
  fs::last_write_time(Attachments() / "largefile",
                      fs::file_time_type::clock::now() - std::chrono::hours(48));
  // A copy into the directory that was cut short: never copied anywhere.
  std::ofstream(Attachments() / ".aliceimagefile.partial") << "p";
  // Modification times in whole seconds, in name order, each followed by a space, as in
  // "1700172800 1700000000 ". The SQL check below cuts this string apart, so the order and the
  // spaces matter.
  auto mtimes = [&] {
    std::string out;
    for (const char* name : {"aliceimagefile", "largefile"}) {
      struct stat st;
      ::stat((Attachments() / name).c_str(), &st);
      out += std::to_string(st.st_mtim.tv_sec) + " ";
    }
    return out;
  };
  // Taken before the first copy, because the files are later removed and written anew, and their
  // times must come back the same.
  const std::string times = mtimes();
  const std::string table = "attachment table attachment_files";
  const std::string directory = "attachment directory " + Attachments().string();

  auto first = Run({"attachments", "copy", "--to", "postgres"});
  EXPECT_EQ(first.status, 0) << first.err;
  // 614405 + 3 = 614408 bytes in two files; the partial file is in neither number.
  EXPECT_EQ(first.out, "copied 2 files (" + std::to_string(large.size() + 3) + " bytes) from the " +
                           directory + " to the " + table + "; 0 were there already\n");
  // Each row gives "name size seconds " and the rows are joined by name. In the expected text the
  // part of `times` before its first space belongs to aliceimagefile; the rest, with its closing
  // space, belongs to largefile.
  EXPECT_EQ(Scalar("SELECT string_agg(name || ' ' || size || ' ' || "
                   "extract(epoch FROM modified_at)::bigint || ' ', '' ORDER BY name) FROM "
                   "attachment_files"),
            "aliceimagefile 3 " + times.substr(0, times.find(' ')) + " largefile " +
                std::to_string(large.size()) + " " + times.substr(times.find(' ') + 1));
  // More chunks than files, so at least one file is stored in several pieces, and the way back has
  // to join them in order.
  EXPECT_EQ(Scalar("SELECT count(*) FROM attachment_chunks"), "4");
  auto again = Run({"attachments", "copy", "--to", "postgres"});
  EXPECT_EQ(again.out, "copied 0 files (0 bytes) from the " + directory + " to the " + table +
                           "; 2 were there already\n");

  // With both files gone the copy back must write them afresh; otherwise it would skip them as
  // already there.
  fs::remove(Attachments() / "aliceimagefile");
  fs::remove(Attachments() / "largefile");
  auto back = Run({"attachments", "copy", "--to", "directory"});
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.out, "copied 2 files (" + std::to_string(large.size() + 3) + " bytes) from the " +
                          table + " to the " + directory + "; 0 were there already\n");
  EXPECT_EQ(slurp(Attachments() / "aliceimagefile"), "png");
  // A plain comparison, so that a mismatch does not print both 600 KB strings as EXPECT_EQ would.
  EXPECT_TRUE(slurp(Attachments() / "largefile") == large);
  EXPECT_EQ(mtimes(), times);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(Attachments())) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator gives entries in no set order. Sorted, the name with the leading dot comes
  // first.
  std::sort(names.begin(), names.end());
  // The full list shows that the old partial file was left alone and that the copy left no partial
  // file of its own.
  EXPECT_EQ(names,
            (std::vector<std::string>{".aliceimagefile.partial", "aliceimagefile", "largefile"}));
}

// In the database the image goes in the transaction that deletes the user; no directory is
// looked at.
TEST_F(AdminTest, UserDeleteWithTheDatabaseStoreRemovesTheImageRowWithTheUser) {
  // The fixture's image is a file, so it is first copied into the table that this store reads.
  ASSERT_EQ(Run({"attachments", "copy", "--to", "postgres"}).status, 0);
  // ATTACHMENTS_DIR still names this directory in the run below; since it is gone, a command that
  // insisted on it would fail.
  fs::remove_all(Attachments());
  auto ran = admin({"user", "delete", "alice"},
                   {"DATABASE_URL=" + url(), "ATTACHMENTS_STORE=postgres",
                    "ATTACHMENTS_DIR=" + Attachments().string()},
                   dir_);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(
      ran.out.ends_with("\nremoved profile image file aliceimagefile in attachment_files\n"))
      << ran.out;
  // The row for alice's image was the sole one copied, so the table must now be empty.
  EXPECT_EQ(Scalar("SELECT count(*) FROM attachment_files"), "0");
}

TEST_F(AdminTest, UserListShowLockAndUnlockSayWhatTheAccountIsAndDoes) {
  auto list = Run({"user", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  // regex_match has to cover the whole output, so an extra row, a missing header or another order
  // of the users fails. The session counts 2 and 1 are those of SetUp.
  const std::regex listed(
      "username\tsigned_up\tlast_login\tsessions\tlocked\n"
      "alice\t\\d{4}-\\d\\d-\\d\\dT[^\t]+Z\t[^\t]+Z\t2\tno\n"
      "bob\t[^\t]+Z\t[^\t]+Z\t1\tno\n");
  EXPECT_TRUE(std::regex_match(list.out, listed)) << list.out;

  // A user from before the details were kept shows what is not known as "-".
  ASSERT_EQ(Scalar("DELETE FROM user_details WHERE id = '" + bob_.ID.ToString() + "' RETURNING 1"),
            "1");
  // The session count and the lock state are still known without the details row; just the two
  // times turn into "-".
  EXPECT_NE(Run({"user", "list"}).out.find("\nbob\t-\t-\t1\tno\n"), std::string::npos);

  // Locking also ends the sessions the user has, so an open login does not outlast it. Bob's
  // session must stay.
  auto lock = Run({"user", "lock", "alice"});
  EXPECT_EQ(lock.status, 0) << lock.err;
  EXPECT_EQ(lock.out, "locked \"alice\": its logins are refused; ended 2 sessions\n");
  EXPECT_EQ(SessionsOf(alice_), "0");
  EXPECT_EQ(SessionsOf(bob_), "1");

  // Bob's details row was deleted above, so both times read "-" here as well.
  auto show = Run({"user", "show", "bob"});
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_TRUE(show.out.starts_with("user \"bob\" (" + bob_.ID.ToString() + ")\n")) << show.out;
  EXPECT_NE(show.out.find("\nsigned up: -\nlast login: -\nlocked: no\nlive sessions: 1\n  "),
            std::string::npos)
      << show.out;
  // Shown while the lock is in force; the zero agrees with the two sessions that locking ended.
  auto locked = Run({"user", "show", "alice"});
  EXPECT_NE(locked.out.find("\nlocked: since "), std::string::npos) << locked.out;
  EXPECT_NE(locked.out.find("\nlive sessions: 0\n"), std::string::npos) << locked.out;

  auto unlock = Run({"user", "unlock", "alice"});
  EXPECT_EQ(unlock.out, "unlocked \"alice\": it may log in again\n");
  EXPECT_NE(Run({"user", "show", "alice"}).out.find("\nlocked: no\n"), std::string::npos);
  // No carol is stored in this test, so each command that takes a name must fail in the same way.
  for (const char* verb : {"show", "lock", "unlock"}) {
    SCOPED_TRACE(verb);
    auto missing = Run({"user", verb, "carol"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "murvale-admin: no user named \"carol\"\n");
  }
}

TEST_F(AdminTest, UserInviteRecordsAnInvitationForAFreeName) {
  // ATTACHMENTS_DIR is left out, so this also shows that inviting works without it.
  auto ran = admin({"user", "invite", "carol"}, {"DATABASE_URL=" + url(), "SIGNUP=invite"}, dir_);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(std::regex_match(
      ran.out, std::regex("invited \"carol\": a sign-up under this name is accepted once, "
                          "until [0-9T:.-]+Z\n")))
      << ran.out;
  // A lower bound instead of an exact time: the invitation must last more than six days, however
  // long the run took.
  EXPECT_EQ(Scalar("SELECT count(*) FROM invitations WHERE username = 'carol' AND "
                   "expiry > now() + interval '6 days'"),
            "1");
  // Without SIGNUP=invite in the settings it says so; a name in use is refused.
  EXPECT_NE(Run({"user", "invite", "dave"}).out.find("\nnote: these settings do not say "),
            std::string::npos);
  auto taken = Run({"user", "invite", "bob"});
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(taken.err, "murvale-admin: a user named \"bob\" exists already\n");
}

TEST_F(AdminTest, SessionsRevokeEndsEverySessionOfOneUser) {
  // The order matters: the first revocation leaves nothing for the second, which still succeeds
  // with a count of 0. A name without a user is an error instead.
  struct Case {
    std::string name;
    int status;
    std::string out, err;
  } cases[] = {
      {"alice", 0, "revoked 2 sessions of \"alice\"\n", ""},
      {"alice", 0, "revoked 0 sessions of \"alice\"\n", ""},
      {"carol", 1, "", "murvale-admin: no user named \"carol\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.out);
    auto ran = Run({"sessions", "revoke", c.name});
    EXPECT_EQ(ran.status, c.status);
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.err, c.err);
  }
  // Bob's session is untouched, so the deletion was limited to the user named.
  EXPECT_EQ(SessionsOf(alice_), "0");
  EXPECT_EQ(SessionsOf(bob_), "1");
}

TEST_F(AdminTest, SessionsSweepDeletesOnlySessionsExpiredMoreThanADayAgo) {
  // One session on each side of the one-day limit: 25 hours past its expiry goes, 23 hours stays.
  for (std::int64_t expiredFor : {25 * 3600, 23 * 3600}) {
    models::Session s;
    s.UserID = bob_.ID;
    s.Expiry = util::Time::Now().AddSeconds(-expiredFor);
    ASSERT_TRUE(database::CreateSession(conn(), s));
  }
  auto ran = Run({"sessions", "sweep"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(ran.out.starts_with("deleted 1 session that expired before ")) << ran.out;
  EXPECT_EQ(ran.err, "");
  // Bob had one live session and got two expired ones: 3 - 1 = 2 remain. Alice's two live ones are
  // not affected.
  EXPECT_EQ(SessionsOf(bob_), "2");
  EXPECT_EQ(SessionsOf(alice_), "2");
}

TEST_F(AdminTest, MigrateCreatesTheSchemaOnAnEmptyDatabaseAndFindsNothingToDoThen) {
  testing::ScratchDatabase empty(false);
  // The first round creates the schema, the second meets it already in place; both must end with
  // the same output and status.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto ran = admin({"migrate"}, {"DATABASE_URL=" + empty.url()}, dir_);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "schema is up to date\n");
    EXPECT_EQ(ran.err, "");
  }
  // The local `conn` hides the fixture's member of that name, hence `this->conn()` below. The
  // comparison shows that the program builds the same schema as the test support does.
  auto conn = database::PgConn::Open(empty.url());
  ASSERT_TRUE(conn);
  EXPECT_EQ(testing::SchemaFingerprint(**conn), testing::SchemaFingerprint(this->conn()));
}

TEST_F(AdminTest, SettingsAndDatabaseFailuresEndWithStatusOneAndNeverShowTheUrl) {
  // libpq takes a host that starts with a slash as a socket directory. This one does not exist, so
  // the connection fails at once without a network, and the password is there to be searched for
  // in the messages.
  const std::string unreachable =
      "DATABASE_URL=postgresql://u:secretpw@/x?host=/nonexistent-dir&port=1";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string errStart;
  } cases[] = {
      {{"migrate"}, {}, "murvale-admin: DATABASE_URL is not set\n"},
      {{"sessions", "sweep"}, {unreachable}, "murvale-admin: cannot connect to the database: "},
      {{"user", "delete", "alice"}, {"DATABASE_URL=" + url(), "PORT=x"}, "murvale-admin: PORT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errStart);
    auto ran = admin(c.args, c.env, dir_);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    // Just the start is compared, because what follows may be the library's or the system's own
    // wording.
    EXPECT_TRUE(ran.err.starts_with(c.errStart)) << ran.err;
    EXPECT_EQ(ran.err.find("secretpw"), std::string::npos) << ran.err;
  }
  // The last case had a working database and asked to delete alice. Both users are still there, so
  // the bad PORT stopped the command before it changed anything.
  EXPECT_EQ(Scalar("SELECT count(*) FROM users"), "2");
}

TEST_F(AdminTest, SettingsComeFromDotEnvInTheWorkingDirectoryAsForTheServer) {
  // The test cluster's URL is in keyword form with single-quoted values.
  std::ofstream(dir_ / ".env") << "DATABASE_URL=\"" << url() << "\"\n";
  // The environment is empty, so the connection string can come from the .env file alone.
  auto ran = admin({"sessions", "revoke", "bob"}, {}, dir_);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "revoked 1 session of \"bob\"\n");
}

TEST_F(AdminTest, UsageErrorsEndWithStatusTwoBeforeAnySettingIsRead) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"user", "delete"}, {"sessions", "purge"}, {"--force"}}) {
    // The first list is empty and has no args[0] to show.
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    // With no settings at all, a command that got as far as reading them would end with status 1,
    // as "migrate" does without DATABASE_URL. Status 2 shows that the arguments are checked first.
    auto ran = admin(args, {}, dir_);
    EXPECT_EQ(ran.status, 2);
    EXPECT_EQ(ran.out, "");
    // The newline before "Usage" requires a line above it, so the usage text does not stand alone.
    EXPECT_NE(
        ran.err.find("\nUsage: murvale-admin [--env FILE] [--instance HOST:PORT]... COMMAND\n"),
        std::string::npos)
        << ran.err;
  }
  // These two need no settings either, and they answer on standard output with status 0, unlike a
  // usage error.
  for (const char* ok : {"--help", "version"}) {
    SCOPED_TRACE(ok);
    auto ran = admin({ok}, {}, dir_);
    EXPECT_EQ(ran.status, 0);
    EXPECT_FALSE(ran.out.empty());
    EXPECT_EQ(ran.err, "");
  }
}

}  // namespace
}  // namespace murvale
