#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "database/pg/pg.h"
#include "database/pg/pool.h"

namespace murvale::testing {

// The connection string of the test cluster's superuser (MURVALE_TEST_DATABASE_URL).
std::string AdminUrl();
// The same server with another database name.
std::string UrlForDatabase(const std::string& name);

// The first column of every row of `sql`, joined by commas (NULL as "NULL"), or "ERROR ..." when
// the statement fails.
std::string Column(database::Conn& conn, const std::string& sql);

// Everything about the public schema that a migration could change (columns with their types,
// nullability and defaults, constraints, indexes) as one comparable text.
std::string SchemaFingerprint(database::Conn& conn);

// Creates an empty database with a fresh name and drops it again; `migrated` copies it from a
// template that holds the current schema (made once per test run).
class ScratchDatabase {
 public:
  explicit ScratchDatabase(bool migrated = true);
  ~ScratchDatabase();
  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::string url_;
};

// A test with its own migrated database, a pool over it and one connection for direct use.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  database::Pool& pool() { return *pool_; }
  database::Conn& conn() { return *conn_; }
  const std::string& url() const { return db_->url(); }
  // Runs SQL on the test database and returns the first column of the first row as text.
  std::string Scalar(const std::string& sql);

 private:
  std::unique_ptr<ScratchDatabase> db_;
  std::unique_ptr<database::Pool> pool_;
  std::unique_ptr<database::PgConn> conn_;
};

}  // namespace murvale::testing
