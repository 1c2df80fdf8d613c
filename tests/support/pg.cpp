/*
 * Gives each test a PostgreSQL database of its own on a shared cluster, cloned from a migrated
 * template so that the migrations need not run every time. A scratch database makes the template
 * if it is missing, copies it under a unique name and drops the copy when destroyed. The fixture
 * adds a pool and a separate connection for the test's queries. Failures while preparing databases
 * throw, whereas the query helpers return the error as text.
 */
#include "support/pg.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "database/migrate.h"

namespace murvale::testing {
namespace {

constexpr const char* kTemplate = "murvale_test_template";

std::unique_ptr<database::PgConn> connect(const std::string& url) {
  auto conn = database::PgConn::Open(url);
  if (!conn) throw std::runtime_error("cannot connect to the test cluster: " + conn.error().message);
  return std::move(*conn);
}

void exec(database::Conn& conn, const std::string& sql) {
  if (auto s = conn.ExecSimple(sql); !s) throw std::runtime_error(s.error().message);
}

// Makes the template once; concurrent test processes serialise on an advisory lock, and the
// template is published by a rename so nobody copies a half-migrated one.
void ensureTemplate(database::Conn& admin) {
  // The lock belongs to the session, so if a step below throws, closing the admin connection
  // releases it and other processes do not hang.
  exec(admin, "SELECT pg_advisory_lock(774411)");
  // Looked up under the lock, so a process that had to wait finds the finished template. A
  // template already there is used as it stands; nothing here migrates it again.
  auto rows = admin.Exec(std::string("SELECT 1 FROM pg_database WHERE datname = '") + kTemplate +
                         "'");
  if (rows && rows->size() == 0) {
    std::string building = std::string(kTemplate) + "_building";
    // Clears what an interrupted build left under this fixed name.
    exec(admin, "DROP DATABASE IF EXISTS " + building);
    exec(admin, "CREATE DATABASE " + building);
    {
      // Scoped so that the connection closes before the rename, which PostgreSQL refuses while a
      // session is connected to the database.
      auto conn = connect(UrlForDatabase(building));
      if (auto s = database::Migrate(*conn); !s) {
        throw std::runtime_error("migration of the test template failed: " + s.error().message);
      }
    }
    exec(admin, "ALTER DATABASE " + building + " RENAME TO " + kTemplate);
  }
  exec(admin, "SELECT pg_advisory_unlock(774411)");
}

}  // namespace

std::string AdminUrl() {
  const char* url = std::getenv("MURVALE_TEST_DATABASE_URL");
  if (url == nullptr || *url == '\0') {
    throw std::runtime_error("MURVALE_TEST_DATABASE_URL is not set; run the tests with scripts/test");
  }
  return url;
}

std::string UrlForDatabase(const std::string& name) {
  std::string admin = AdminUrl();
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(admin.c_str(), &err);
  if (opts == nullptr) {
    std::string msg = err ? err : "bad connection string";
    PQfreemem(err);
    throw std::runtime_error(msg);
  }
  // Quotes a value by libpq's rules, with a backslash before each quote and backslash: it's
  // becomes 'it\'s'.
  auto quote = [](const std::string& v) {
    std::string out = "'";
    for (char c : v) {
      if (c == '\'' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out + "'";
  };
  std::string out;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    // Skips options that are not set, and the old dbname, which is replaced at the end: "host=h
    // dbname=a" with the name b gives "host='h' dbname='b'". The result is in keyword/value form
    // even for a URL, as FrozenProxy::Through needs in order to append to it.
    if (std::string(o->keyword) == "dbname" || o->val == nullptr) continue;
    out += std::string(o->keyword) + "=" + quote(o->val) + " ";
  }
  PQconninfoFree(opts);
  return out + "dbname=" + quote(name);
}

std::string Column(database::Conn& conn, const std::string& sql) {
  auto rows = conn.Exec(sql);
  // Returned rather than thrown, so a failed query shows its message in the comparison that used
  // it.
  if (!rows) return "ERROR " + rows.error().message;
  std::string out;
  // Joins the first column of each row: a, null and b give "a,NULL,b".
  for (int i = 0; i < rows->size(); ++i) {
    if (i) out += ",";
    out += rows->IsNull(i, 0) ? "NULL" : std::string(rows->Text(i, 0));
  }
  return out;
}

std::string SchemaFingerprint(database::Conn& conn) {
  // Each query is sorted, so two databases with the same schema give the same text whatever order
  // their catalogs hold it in.
  return Column(conn,
                "SELECT table_name || '.' || column_name || ':' || data_type || ':' || is_nullable "
                "|| ':' || coalesce(column_default, '') FROM information_schema.columns WHERE "
                "table_schema = 'public' ORDER BY 1") +
         "|" +
         Column(conn,
                "SELECT conrelid::regclass || ':' || conname || ':' || pg_get_constraintdef(oid) "
                "FROM pg_constraint WHERE connamespace = 'public'::regnamespace ORDER BY 1") +
         "|" +
         Column(conn, "SELECT indexdef FROM pg_indexes WHERE schemaname = 'public' ORDER BY 1");
}

ScratchDatabase::ScratchDatabase(bool migrated) {
  static std::atomic<int> counter{0};
  // The process id keeps parallel test processes apart, the counter the databases within one
  // process.
  name_ = "murvale_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  auto admin = connect(AdminUrl());
  if (migrated) ensureTemplate(*admin);
  // A process that died may have left a database behind, and process ids are reused.
  exec(*admin, "DROP DATABASE IF EXISTS " + name_);
  exec(*admin, "CREATE DATABASE " + name_ + (migrated ? std::string(" TEMPLATE ") + kTemplate : ""));
  url_ = UrlForDatabase(name_);
}

ScratchDatabase::~ScratchDatabase() {
  // An exception must not leave a destructor, so a cluster that is out of reach just leaves the
  // database behind. FORCE ends sessions still connected, which would otherwise block the drop.
  try {
    auto admin = connect(AdminUrl());
    (void)admin->ExecSimple("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (const std::exception&) {
  }
}

void PgTest::SetUp() {
  db_ = std::make_unique<ScratchDatabase>();
  auto pool = database::Pool::Open(db_->url(), 8);
  ASSERT_TRUE(pool) << pool.error().message;
  pool_ = std::move(*pool);
  // Kept apart from the pool, so the test's own queries do not take one of its 8 connections.
  conn_ = connect(db_->url());
}

void PgTest::TearDown() {
  // Both are closed before the database they use is dropped.
  conn_.reset();
  pool_.reset();
  db_.reset();
}

std::string PgTest::Scalar(const std::string& sql) {
  auto rows = conn_->Exec(sql);
  if (!rows) return "ERROR: " + rows.error().message;
  // No row gives "", while a null in the first row gives "NULL", so a test can tell them apart.
  if (rows->size() == 0) return "";
  if (rows->IsNull(0, 0)) return "NULL";
  return std::string(rows->Text(0, 0));
}

}  // namespace murvale::testing
