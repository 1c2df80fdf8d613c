/*
 * Compares the tables Schema() describes with what the database's catalogue reports, and issues
 * the DDL for the differences. Tables come first, then the indexes on them, and last the row for
 * the schema version, which is therefore written only once the steps before it have succeeded. The
 * steps look at the current state or use IF NOT EXISTS, so a run that stopped halfway can be
 * repeated and carries on with what is left.
 */
#include "database/migrate.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "database/pg/advisory_lock.h"
#include "database/records/schema.h"
#include "database/records/writing.h"
#include "models/records.h"
#include "util/version.h"

namespace murvale::database {
namespace {

// The advisory lock that serialises migrations of one database ("murvale" in ASCII). Instances
// started together would otherwise migrate at the same time, and two CREATE TABLEs of one name
// do not wait for each other: the second fails on the catalogue's unique index.
constexpr std::int64_t kMigrationLockKey = 0x6d757276616c65;

// One row of information_schema.columns. An unset defaultText means the column has no default.
struct ExistingColumn {
  bool nullable = true;
  std::string dataType;
  std::optional<std::string> defaultText;
};

// PostgreSQL reports the long name, so a schema type of timestamptz would otherwise look different
// on every run.
std::string_view canonicalType(std::string_view t) {
  if (t == "timestamp with time zone") return "timestamptz";
  return t;
}

// The database's default text without its type cast ("'no_expiry'::text" → "'no_expiry'").
std::string withoutCast(std::string text) {
  // A :: with a quote somewhere after it lies inside the literal and stays: 'a::b' comes back
  // whole, while 'a::b'::text becomes 'a::b'.
  auto pos = text.rfind("::");
  if (pos != std::string::npos && text.find('\'', pos) == std::string::npos) text.resize(pos);
  return text;
}

// Expects a query that gives one boolean, which arrives as the text t or f. The args are bound in
// order as $1, $2.
Result<bool> exists(Conn& conn, std::string_view sql, std::initializer_list<std::string_view> args) {
  Params p;
  for (auto a : args) p.Add(std::string(a));
  auto rows = conn.Exec(sql, p);
  if (!rows) return Forward(rows);
  return rows->size() > 0 && rows->Text(0, 0) == "t";
}

// Reads the table's columns once, then walks the schema's columns and corrects each against that
// snapshot. Columns the schema does not list are left alone, as the loop never visits them.
Status migrateExisting(Conn& conn, const TableSchema& t) {
  Params p;
  p.Add(std::string(t.name));
  auto rows = conn.Exec(
      "SELECT column_name, is_nullable, data_type, column_default FROM information_schema.columns "
      "WHERE table_schema = current_schema() AND table_name = $1",
      p);
  if (!rows) return Forward(rows);
  std::map<std::string, ExistingColumn, std::less<>> existing;
  for (int i = 0; i < rows->size(); ++i) {
    ExistingColumn c;
    c.nullable = rows->Text(i, 1) == "YES";
    c.dataType = std::string(rows->Text(i, 2));
    if (!rows->IsNull(i, 3)) c.defaultText = std::string(rows->Text(i, 3));
    existing.emplace(std::string(rows->Text(i, 0)), std::move(c));
  }

  std::string table(t.name);
  for (const auto& col : t.columns) {
    auto it = existing.find(col.name);
    if (it == existing.end()) {
      // Column and default go in one statement, so PostgreSQL fills the existing rows from the
      // default. With NOT NULL and no default it refuses the column on a table that has rows.
      std::string sql = "ALTER TABLE " + table + " ADD " + std::string(col.name) + " " +
                        std::string(col.sqlType);
      if (col.notNull) sql += " NOT NULL";
      if (col.unique) sql += " UNIQUE";
      if (!col.defaultLiteral.empty()) sql += " DEFAULT " + std::string(col.defaultLiteral);
      if (auto s = conn.ExecSimple(sql); !s) return s;
      continue;
    }
    if (col.primaryKey) continue;
    const ExistingColumn& have = it->second;
    std::string name(col.name);
    bool typeDiffers = canonicalType(have.dataType) != col.sqlType;
    bool corrected = false;
    // Converts the type ahead of another correction to the same column, at most once; a type
    // difference alone issues nothing. When both NOT NULL and the default need correcting, the
    // first call converts and the second finds corrected set.
    auto alterType = [&]() -> Status {
      if (!typeDiffers || corrected) return {};
      corrected = true;
      return conn.ExecSimple("ALTER TABLE " + table + " ALTER COLUMN " + name + " TYPE " +
                             std::string(col.sqlType) + " USING " + name + "::" +
                             std::string(col.sqlType));
    };
    // PostgreSQL refuses SET NOT NULL while a row holds NULL, and that error then ends the
    // migration.
    if (col.notNull && have.nullable) {
      if (auto s = alterType(); !s) return s;
      if (auto s = conn.ExecSimple("ALTER TABLE " + table + " ALTER COLUMN " + name +
                                   " SET NOT NULL");
          !s)
        return s;
    }
    if (col.unique) {
      // Only an index over this single column counts, unique or primary: a unique index over two
      // columns does not make either of them unique by itself.
      auto has = exists(conn,
                        "SELECT count(*) > 0 FROM pg_index i JOIN pg_attribute a ON "
                        "a.attrelid = i.indrelid AND a.attnum = i.indkey[0] WHERE i.indrelid = "
                        "to_regclass(quote_ident(current_schema()) || '.' || quote_ident($1)) "
                        "AND (i.indisunique OR i.indisprimary) AND i.indnatts = 1 AND "
                        "a.attname = $2",
                        {t.name, col.name});
      if (!has) return Forward(has);
      if (!*has) {
        if (auto s = alterType(); !s) return s;
        if (auto s = conn.ExecSimple("ALTER TABLE " + table + " ADD CONSTRAINT idx_" + table +
                                     "_" + name + " UNIQUE (" + name + ")");
            !s)
          return s;
      }
    }
    // Compared without the cast, since a stored 'no_expiry'::text would otherwise never match and
    // be set again on every run. Where the schema has no default, one found in the database stays.
    if (!col.defaultLiteral.empty() &&
        (!have.defaultText || withoutCast(*have.defaultText) != col.defaultLiteral)) {
      if (auto s = alterType(); !s) return s;
      if (auto s = conn.ExecSimple("ALTER TABLE " + table + " ALTER COLUMN " + name +
                                   " SET DEFAULT " + std::string(col.defaultLiteral));
          !s)
        return s;
    }
  }
  return {};
}

// Foreign keys are matched by name alone, so a changed definition under an existing name is not
// applied.
Status addForeignKeys(Conn& conn, const TableSchema& t) {
  for (const auto& fk : t.foreignKeys) {
    auto has = exists(conn,
                      "SELECT count(*) > 0 FROM information_schema.table_constraints WHERE "
                      "table_schema = current_schema() AND table_name = $1 AND "
                      "constraint_name = $2 AND constraint_type = 'FOREIGN KEY'",
                      {t.name, fk.name});
    if (!has) return Forward(has);
    if (*has) continue;
    std::string sql = "ALTER TABLE " + std::string(t.name) + " ADD CONSTRAINT " +
                      std::string(fk.name) + " FOREIGN KEY " + ForeignKeySql(fk);
    if (auto s = conn.ExecSimple(sql); !s) return s;
  }
  for (std::string_view name : RetiredIndexes()) {
    if (auto s = conn.ExecSimple("DROP INDEX IF EXISTS " + std::string(name)); !s) return s;
  }
  return {};
}

Status migrateUnlocked(Conn& conn) {
  for (const auto& t : Schema()) {
    auto has = exists(conn,
                      "SELECT count(*) > 0 FROM information_schema.tables WHERE table_schema = "
                      "current_schema() AND table_name = $1 AND table_type = 'BASE TABLE'",
                      {t.name});
    if (!has) return Forward(has);
    // A table just created needs no comparison, so only those found already there go through the
    // column and foreign key checks.
    if (!*has) {
      if (auto s = conn.ExecSimple(CreateTableSql(t)); !s) return s;
      continue;
    }
    if (auto s = migrateExisting(conn, t); !s) return s;
    if (auto s = addForeignKeys(conn, t); !s) return s;
  }
  // Runs after the tables because an index may cover a column added above. IF NOT EXISTS also goes
  // by name, so changed columns need a new index name.
  for (const auto& idx : Indexes()) {
    std::string sql = std::string(idx.unique ? "CREATE UNIQUE" : "CREATE") +
                      " INDEX IF NOT EXISTS " + std::string(idx.name) + " ON " +
                      std::string(idx.table) + " (" + std::string(idx.columns) + ")";
    if (auto s = conn.ExecSimple(sql); !s) return s;
  }
  for (std::string_view name : RetiredIndexes()) {
    if (auto s = conn.ExecSimple("DROP INDEX IF EXISTS " + std::string(name)); !s) return s;
  }
  return {};
}

// Counting and inserting are separate statements, so this relies on the lock Migrate still holds:
// without it two instances could both count 0 and both insert.
Status recordVersion(Conn& conn) {
  const std::string release(util::BuildVersion());
  Params p;
  p.Add(std::string(kSchemaVersion));
  p.Add(release);
  auto rows = conn.Exec("SELECT count(*) FROM " +
                            std::string(models::Describe<models::SchemaVersion>::table) +
                            " WHERE version = $1 AND release = $2",
                        p);
  if (!rows) return Forward(rows);
  // count(*) without grouping yields exactly one row, so row 0 needs no size check.
  if (rows->Text(0, 0) != "0") return {};
  models::SchemaVersion version{.ID = {},
                                .Version = std::string(kSchemaVersion),
                                .MigratedAt = util::Time::Now(),
                                .Release = release};
  return InsertRecord(conn, version, Mode::kClient);
}

}  // namespace

Status Migrate(Conn& conn) {
  auto lock = AdvisoryLock::Take(conn, kMigrationLockKey);
  if (!lock) return Forward(lock);
  if (auto s = migrateUnlocked(conn); !s) return s;
  return recordVersion(conn);
}

}  // namespace murvale::database
