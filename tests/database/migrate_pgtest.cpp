/*
 * Runs the schema migration on scratch databases and reads the system catalogs to see what it
 * left. Each migration test has a database of its own, empty or holding an older users table, and
 * looks at tables, keys, columns, the recorded version or the locks through an ordinary
 * connection. The last test needs no server, as it checks only the error of a connection that
 * cannot be opened.
 */
#include <gtest/gtest.h>

#include "database/migrate.h"
#include "database/users.h"
#include "support/faults.h"
#include "support/pg.h"
#include "util/version.h"

namespace murvale::database {
namespace {

using testing::Column;
using testing::SchemaFingerprint;
using testing::ScratchDatabase;

// Callers declare the connection after its database, so it is closed before the database object is
// destroyed.
std::unique_ptr<PgConn> open(const ScratchDatabase& db) {
  auto conn = PgConn::Open(db.url());
  EXPECT_TRUE(conn) << (conn ? "" : conn.error().message);
  return std::move(*conn);
}

TEST(Migrate, CreatesTheTablesWithTheirForeignKeysAndIsIdempotent) {
  ScratchDatabase db(false);
  auto conn = open(db);
  ASSERT_TRUE(Migrate(*conn));
  // Column gives the rows as one text joined by commas, so the query needs its ORDER BY to compare
  // equal on every run.
  EXPECT_EQ(Column(*conn,
                   "SELECT table_name FROM information_schema.tables WHERE table_schema = "
                   "'public' ORDER BY 1"),
            "attachment_chunks,attachment_files,attachments,conversation_detail_users,"
            "conversation_details,friend_requests,invitations,message_data,messages,"
            "schema_versions,session_details,sessions,user_conversations,user_details,users");
  // Each entry reads constraint>referenced table. Only a cascading delete is marked; a key with
  // any other delete action shows without a suffix.
  EXPECT_EQ(Column(*conn,
                   "SELECT conname || '>' || confrelid::regclass || "
                   "CASE confdeltype WHEN 'c' THEN ' cascade' ELSE '' END FROM pg_constraint "
                   "WHERE contype = 'f' ORDER BY 1"),
            "fk_attachment_chunks_file>attachment_files cascade,"
            "fk_conversation_details_attachment>attachments,"
            "fk_conversation_details_users>conversation_details,"
            "fk_friend_requests_user>users,fk_message_data_attachment>attachments,"
            "fk_messages_message_data>message_data,"
            "fk_session_details_session>sessions cascade,fk_sessions_user>users,"
            "fk_user_conversations_user>users,fk_user_details_user>users cascade,"
            "fk_users_attachment>attachments");
  // Joining text with NULL gives NULL in SQL, so without coalesce a column that has no default
  // would lose its whole entry.
  EXPECT_EQ(Column(*conn,
                   "SELECT column_name || ' ' || data_type || ' ' || is_nullable || ' ' || "
                   "coalesce(column_default, '-') FROM information_schema.columns WHERE "
                   "table_name = 'users' ORDER BY ordinal_position"),
            "id uuid NO -,username text NO -,password text NO -,asymmetric_private_key text NO -,"
            "asymmetric_public_key text NO -,symmetric_key text NO -,attachment_id uuid YES -,"
            "message_expiry_default text YES 'no_expiry'::text");
  // The primary key has contype 'p' and is not counted here, so the one found is a unique
  // constraint besides it.
  EXPECT_EQ(Column(*conn,
                   "SELECT count(*) FROM pg_constraint WHERE contype = 'u' AND conrelid = "
                   "'users'::regclass"),
            "1");

  // The second run meets tables that already exist and must leave the schema's fingerprint
  // unchanged.
  std::string before = SchemaFingerprint(*conn);
  ASSERT_TRUE(Migrate(*conn));
  EXPECT_EQ(SchemaFingerprint(*conn), before);
  // The version is recorded once for this release, however often it migrates.
  EXPECT_EQ(Column(*conn,
                   "SELECT version || ' ' || release || ' ' || (migrated_at <= now()) "
                   "FROM schema_versions"),
            std::string(kSchemaVersion) + " " + std::string(util::BuildVersion()) + " true");
}

TEST(Migrate, BringsAnOlderUsersTableUpToDateAndKeepsItsRows) {
  ScratchDatabase db(false);
  auto conn = open(db);
  // Here username may be null and is not unique, the message_expiry_default column is missing, and
  // legacy is a column that a newly created table does not have.
  ASSERT_TRUE(conn->ExecSimple(
      "CREATE TABLE attachments (id uuid PRIMARY KEY, file_path text NOT NULL, mimetype text NOT "
      "NULL, extension text NOT NULL);"
      "CREATE TABLE users (id uuid PRIMARY KEY, username text, password text NOT NULL, "
      "asymmetric_private_key text NOT NULL, asymmetric_public_key text NOT NULL, symmetric_key "
      "text NOT NULL, attachment_id uuid, legacy text);"
      "INSERT INTO users VALUES ('6f8f5bd1-3c52-4c1f-9c5e-8f0b8b0c1a01', 'old', 'h', 'a', 'b', "
      "'c', NULL, 'kept')"));
  ASSERT_TRUE(Migrate(*conn));

  // The row was stored before the expiry column existed, so reading no_expiry shows that adding
  // the column also gave old rows its default.
  auto user = GetUserByUsername(*conn, "old");
  ASSERT_TRUE(user) << user.error().message;
  EXPECT_EQ(user->MessageExpiryDefault, models::MessageExpiry::kNoExpiry);
  EXPECT_EQ(Column(*conn, "SELECT legacy FROM users"), "kept");
  EXPECT_EQ(Column(*conn,
                   "SELECT is_nullable FROM information_schema.columns WHERE table_name = "
                   "'users' AND column_name = 'username'"),
            "NO");
  // users_pkey comes from the CREATE TABLE above; the migration has to add the other two to a
  // table that already holds rows.
  EXPECT_EQ(Column(*conn,
                   "SELECT conname FROM pg_constraint WHERE conrelid = 'users'::regclass "
                   "ORDER BY 1"),
            "fk_users_attachment,idx_users_username,users_pkey");
}

TEST(Migrate, ReleasesItsLockAfterAFailureAndAfterSuccess) {
  ScratchDatabase db(false);
  auto conn = open(db);
  // A session can take an advisory lock again while it holds it, so migrating twice on one
  // connection would not reveal a lock left behind. A second session does.
  auto other = open(db);
  // Advisory locks of this test's own database; other tests' are in theirs.
  const std::string held =
      "SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database WHERE "
      "l.locktype = 'advisory' AND d.datname = current_database()";
  // The statement after taking the lock fails: the connection stays usable, so only the
  // migration itself can let go of the lock.
  EXPECT_TRUE(testing::RunFailingStatement(1, [&] { EXPECT_FALSE(Migrate(*conn)); }));
  EXPECT_EQ(Column(*other, held), "0");
  ASSERT_TRUE(Migrate(*conn));
  // Asserted: with the lock still held the next migration would wait for ever.
  ASSERT_EQ(Column(*other, held), "0");
  // Which the other session can now take for its own migration.
  EXPECT_TRUE(Migrate(*other));
}

TEST(Migrate, FailsOnAnUnreachableServerWithOneLine) {
  // A host that starts with a slash is a Unix socket directory. This one does not exist, so
  // opening fails without a server or network.
  auto conn = PgConn::Open("postgresql://nobody@/none?host=/nonexistent-socket-dir&port=1");
  ASSERT_FALSE(conn);
  // A newline at the end counts as well, so the message can go into a log line as it is.
  EXPECT_EQ(conn.error().message.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace murvale::database
