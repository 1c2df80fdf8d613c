#pragma once

// The fixture of the stores' tests: a scratch database, a user to hang rows on, and the rows a
// table holds as written, to check what a store wrote beside what it reads back.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "database/records/record_sql.h"
#include "database/users.h"
#include "support/pg.h"

namespace murvale::database {

class StoresTest : public testing::PgTest {
 protected:
  models::User makeUser(const std::string& name) {
    models::User u;
    u.Username = name;
    u.Password = "hash";
    u.AsymmetricPrivateKey = "priv";
    u.AsymmetricPublicKey = "pub";
    u.SymmetricKey = "sym";
    EXPECT_TRUE(CreateUser(conn(), u));
    return u;
  }
  static util::Uuid id(const char* text) { return *util::Uuid::Parse(text); }
  std::uint64_t sent() const { return Conn::Hooks().sent.load(); }
  // Every row of a record's table, in the order the rows were written.
  template <class R>
  std::vector<R> stored() {
    auto rows = conn().Exec("SELECT " + SelectList<R>() + " FROM " +
                            std::string(models::Describe<R>::table) + " ORDER BY ctid");
    if (!rows) {
      ADD_FAILURE() << rows.error().message;
      return {};
    }
    auto records = ReadRows<R>(*rows);
    if (!records) {
      ADD_FAILURE() << records.error().message;
      return {};
    }
    return std::move(*records);
  }
};

}  // namespace murvale::database
