/*
 * Derives the database schema from the record descriptions and renders it as SQL. build() runs
 * describe over each type in models::AllRecords, gathering columns, foreign keys and referred-to
 * tables in a map by table name, then emits the tables with the referred-to ones first. Schema()
 * keeps that result for the life of the process, and CreateTableSql turns one table of it into a
 * statement. The statements must run in Schema() order, since PostgreSQL rejects a reference to a
 * table that does not exist yet. The index lists are written by hand, apart from the descriptions.
 */
#include "database/records/schema.h"

#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <type_traits>

#include "database/records/record_sql.h"
#include "models/records.h"

namespace murvale::database {
namespace {

struct Described {
  TableSchema table;
  std::vector<std::string_view> refersTo;
};

template <class R>
void describe(std::map<std::string_view, Described>& out, std::vector<std::string_view>& order) {
  // The entry may already exist: a record listed earlier that owns R has then put its foreign key
  // here, so this adds to the entry and must not reset it.
  Described& d = out[models::Describe<R>::table];
  d.table.name = models::Describe<R>::table;
  order.push_back(d.table.name);
  models::ForEachField<R>([&](const auto& item) {
    using Item = std::decay_t<decltype(item)>;
    if constexpr (models::IsCol<Item>::value) {
      if (item.column.empty()) return;
      d.table.columns.push_back(ColumnSchema{
          item.column, SqlType<typename Item::Type>(), (item.flags & models::kPrimaryKey) != 0,
          (item.flags & models::kNotNull) != 0, (item.flags & models::kUnique) != 0,
          item.defaultLiteral});
    } else if constexpr (models::IsRef<Item>::value) {
      // A reference without a constraint name gives neither a foreign key nor an ordering
      // dependency.
      if (item.fkName.empty()) return;
      using T = typename Item::Type;
      std::string_view column;
      models::ForEachField<R>([&](const auto& col) {
        using C = std::decay_t<decltype(col)>;
        if constexpr (models::IsCol<C>::value) {
          // Pointers to members of different types cannot be compared, so the type test has to be
          // an if constexpr that keeps such a pair from being compiled.
          if constexpr (std::is_same_v<typename C::Type, typename Item::Key>) {
            if (col.member == item.fk) column = col.column;
          }
        }
      });
      d.table.foreignKeys.push_back(
          {item.fkName, column, models::Describe<T>::table, item.cascade});
      d.refersTo.push_back(models::Describe<T>::table);
    } else if constexpr (models::IsOwns<Item>::value) {
      // Declared here, stored on the owned table.
      using T = typename Item::Type;
      std::string_view column;
      models::ForEachField<T>([&](const auto& col) {
        using C = std::decay_t<decltype(col)>;
        if constexpr (models::IsCol<C>::value) {
          if constexpr (std::is_same_v<typename C::Type, util::Uuid>) {
            if (col.member == item.back) column = col.column;
          }
        }
      });
      // d is used again for later fields; an insertion here leaves it valid because std::map does
      // not move its elements.
      Described& owned = out[models::Describe<T>::table];
      owned.table.foreignKeys.push_back({item.fkName, column, models::Describe<R>::table});
      owned.refersTo.push_back(models::Describe<R>::table);
    }
  });
}

std::vector<TableSchema> build() {
  std::map<std::string_view, Described> byName;
  std::vector<std::string_view> listed;
  std::apply([&](auto... r) { (describe<decltype(r)>(byName, listed), ...); },
             models::AllRecords{});
  // Each table after the tables it refers to, otherwise in list order.
  std::vector<TableSchema> out;
  std::map<std::string_view, bool> placed;
  std::function<void(std::string_view)> place = [&](std::string_view name) {
    if (placed[name]) return;
    // Marked before the recursion, so tables that refer to each other end it instead of looping.
    // With A listed before B and referring to it, place(A) emits B, then A, and the later place(B)
    // returns at once.
    placed[name] = true;
    for (auto dep : byName[name].refersTo) {
      if (dep != name) place(dep);
    }
    out.push_back(byName[name].table);
  };
  for (auto name : listed) place(name);
  return out;
}

}  // namespace

const std::vector<TableSchema>& Schema() {
  static const std::vector<TableSchema> schema = build();
  return schema;
}

std::string CreateTableSql(const TableSchema& t) {
  std::string sql = "CREATE TABLE ";
  sql.append(t.name).append(" (");
  bool first = true;
  for (const auto& c : t.columns) {
    if (!first) sql.append(", ");
    first = false;
    sql.append(c.name).append(" ").append(c.sqlType);
    if (c.notNull) sql.append(" NOT NULL");
    if (c.unique) sql.append(" UNIQUE");
    // The default is pasted in as SQL text, so the literal must carry its own quotes where SQL
    // needs them.
    if (!c.defaultLiteral.empty()) sql.append(" DEFAULT ").append(c.defaultLiteral);
  }
  for (const auto& c : t.columns) {
    if (c.primaryKey) sql.append(", PRIMARY KEY (").append(c.name).append(")");
  }
  for (const auto& fk : t.foreignKeys) {
    sql.append(", CONSTRAINT ").append(fk.name).append(" FOREIGN KEY ").append(ForeignKeySql(fk));
  }
  sql.append(")");
  return sql;
}

// The target is always the id column of the referred-to table, which PostgreSQL requires to be
// unique or a primary key there.
std::string ForeignKeySql(const ForeignKeySchema& fk) {
  std::string sql = "(";
  sql.append(fk.column).append(") REFERENCES ").append(fk.refTable).append("(id)");
  if (fk.cascade) sql.append(" ON DELETE CASCADE");
  return sql;
}

// The names spell out the key columns, so an index that gained the id has a different name from
// its predecessor in RetiredIndexes and both can exist during the migration.
const std::vector<IndexSchema>& Indexes() {
  static const std::vector<IndexSchema> indexes = {
      // The pages, in their order: newest first, ties broken by the id.
      {"idx_messages_association_key_created_at_id", "messages",
       "association_key, created_at DESC, id DESC"},
      {"idx_friend_requests_user_id_created_at_id", "friend_requests",
       "user_id, created_at DESC, id DESC"},
      {"idx_user_conversations_user_id_created_at_id", "user_conversations",
       "user_id, created_at DESC, id DESC"},
      {"idx_conversation_detail_users_conversation_detail_id", "conversation_detail_users",
       "conversation_detail_id"},
      {"idx_sessions_user_id", "sessions", "user_id"},
      // The sweep of long-expired sessions reads by expiry.
      {"idx_sessions_expiry", "sessions", "expiry"},
      // A stored file's chunks in order, each once; a range reads the ones it covers.
      {"idx_attachment_chunks_file_id_seq", "attachment_chunks", "file_id, seq", true},
  };
  return indexes;
}

const std::vector<std::string_view>& RetiredIndexes() {
  // Replaced by the pages' indexes with the id as tie-breaker.
  static const std::vector<std::string_view> retired = {
      "idx_messages_association_key_created_at",
      "idx_friend_requests_user_id_created_at",
      "idx_user_conversations_user_id_created_at",
  };
  return retired;
}

}  // namespace murvale::database
