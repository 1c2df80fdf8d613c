#pragma once

// Writing records together with the records nested in them, and loading related records after
// a read. Every store operation is built from these; none writes its own column lists.

#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "database/pg/pg.h"
#include "database/records/record_sql.h"
#include "models/records.h"
#include "models/zero.h"

namespace murvale::database {

// The refusals of the layer's own checks, made before any statement is sent: a write of an
// empty list, and a delete that names no row (which would otherwise match every row).
inline std::unexpected<Error> RefuseEmptyList() {
  return Fail(Error::Of(Error::Kind::kInvalidInput, "no records to write"));
}
inline std::unexpected<Error> RefuseNoCondition() {
  return Fail(Error::Of(Error::Kind::kInvalidInput, "a delete must name the rows it removes"));
}

// How the records nested in a saved record are written.
enum class Mode {
  // A nested record overwrites the row its id names.
  kUpsert,
  // A nested row that collides is skipped; member entries only move to the header.
  kInsertIfAbsent,
  // For records that arrive in request bodies: a nested record whose id names an existing row
  // is only linked, never rewritten; nested users are only linked, never written; a member
  // entry is rewritten only when it already belongs to the header being written.
  kClient,
};

// The conflict clause of one INSERT.
struct Conflict {
  enum class Kind { kNone, kDoNothing, kUpdateAll, kUpdateColumns, kUpdateSameParent };
  Kind kind = Kind::kNone;
  std::vector<std::string_view> columns;  // for kUpdateColumns
  std::string_view parentColumn;          // for kUpdateSameParent

  static Conflict None() { return {}; }
  static Conflict DoNothing() { return {Kind::kDoNothing, {}, {}}; }
  static Conflict UpdateAll() { return {Kind::kUpdateAll, {}, {}}; }
  static Conflict UpdateColumns(std::vector<std::string_view> cols) {
    return {Kind::kUpdateColumns, std::move(cols), {}};
  }
  static Conflict UpdateSameParent(std::string_view parent) {
    return {Kind::kUpdateSameParent, {}, parent};
  }
};

inline Conflict NestedConflict(Mode mode) {
  return mode == Mode::kUpsert ? Conflict::UpdateAll() : Conflict::DoNothing();
}

template <class T>
Conflict OwnedConflict(Mode mode, std::string_view backColumn) {
  switch (mode) {
    case Mode::kUpsert:
      return Conflict::UpdateAll();
    case Mode::kInsertIfAbsent:
      return Conflict::UpdateColumns({backColumn});
    case Mode::kClient:
      return Conflict::UpdateSameParent(backColumn);
  }
  return Conflict::None();
}

// The column name of a record's member, looked up in its description.
template <class T, class M>
std::string_view ColumnOf(M T::*member) {
  std::string_view name;
  models::ForEachField<T>([&](const auto& item) {
    if constexpr (models::IsCol<std::decay_t<decltype(item)>>::value) {
      if constexpr (std::is_same_v<typename std::decay_t<decltype(item)>::Type, M>) {
        if (item.member == member) name = item.column;
      }
    }
  });
  return name;
}

template <class R>
void AppendConflict(std::string& sql, const Conflict& conflict) {
  using K = Conflict::Kind;
  auto setAll = [&](auto&& keep) {
    bool first = true;
    for (auto c : Columns<R>()) {
      if (!keep(c)) continue;
      sql.append(first ? " " : ", ").append(c).append(" = excluded.").append(c);
      first = false;
    }
  };
  switch (conflict.kind) {
    case K::kNone:
      return;
    case K::kDoNothing:
      sql.append(" ON CONFLICT DO NOTHING");
      return;
    case K::kUpdateAll:
    case K::kUpdateSameParent:
      sql.append(" ON CONFLICT (id) DO UPDATE SET");
      setAll([](std::string_view c) { return c != "id" && c != "created_at"; });
      if (conflict.kind == K::kUpdateSameParent) {
        sql.append(" WHERE ").append(models::Describe<R>::table).append(".");
        sql.append(conflict.parentColumn).append(" = excluded.").append(conflict.parentColumn);
      }
      return;
    case K::kUpdateColumns:
      sql.append(" ON CONFLICT (id) DO UPDATE SET");
      setAll([&](std::string_view c) {
        for (auto want : conflict.columns) {
          if (want == c) return true;
        }
        return false;
      });
      return;
  }
}

// Inserts the records with one statement in list order, after their nested records
// and before the records they own, as `mode` says. Ids, creation times and links are written
// back into the caller's records. An empty list is refused. Runs on the caller's connection;
// the caller provides the transaction.
template <class R>
Status InsertRecords(Conn& conn, std::span<R* const> records, Mode mode, const Conflict& conflict);

template <class R>
Status InsertRecord(Conn& conn, R& record, Mode mode, const Conflict& conflict = {}) {
  R* one[] = {&record};
  return InsertRecords<R>(conn, std::span<R* const>(one), mode, conflict);
}

namespace detail {

template <class R, class Item>
Status saveReferred(Conn& conn, std::span<R* const> records, Mode mode, const Item& item) {
  using T = typename Item::Type;
  std::vector<T*> nested;
  std::vector<R*> owners;
  for (R* r : records) {
    if (!models::IsZero(r->*(item.member))) {
      nested.push_back(&(r->*(item.member)));
      owners.push_back(r);
    }
  }
  if (nested.empty()) return {};
  bool linkOnly = mode == Mode::kClient && std::is_same_v<T, models::User>;
  if (!linkOnly) {
    auto s = InsertRecords<T>(conn, std::span<T* const>(nested), mode, NestedConflict(mode));
    if (!s) return s;
  }
  for (std::size_t i = 0; i < nested.size(); ++i) owners[i]->*(item.fk) = nested[i]->ID;
  return {};
}

template <class R, class Item>
Status saveOwned(Conn& conn, std::span<R* const> records, Mode mode, const Item& item) {
  using T = typename Item::Type;
  std::vector<T*> members;
  std::unordered_set<util::Uuid, util::UuidHash> seen;
  for (R* r : records) {
    auto& list = r->*(item.member);
    if (!list) continue;
    for (T& m : *list) {
      m.*(item.back) = r->ID;
      if (!m.ID.IsNil() && !seen.insert(m.ID).second) continue;
      members.push_back(&m);
    }
  }
  if (members.empty()) return {};
  std::string_view back = ColumnOf<T>(item.back);
  return InsertRecords<T>(conn, std::span<T* const>(members), mode, OwnedConflict<T>(mode, back));
}

}  // namespace detail

// Writes the records that these records refer to (their attachment, user, payload or header),
// as `mode` says, and links them; what goes before a record's own INSERT or UPDATE.
template <class R>
Status SaveReferred(Conn& conn, std::span<R* const> records, Mode mode) {
  Status result;
  models::ForEachField<R>([&](const auto& item) {
    if constexpr (models::IsRef<std::decay_t<decltype(item)>>::value) {
      if (result) result = detail::saveReferred<R>(conn, records, mode, item);
    }
  });
  return result;
}

// Writes the records that these records own (a header's member entries), as `mode` says; what
// goes after a record's own INSERT or UPDATE.
template <class R>
Status SaveOwned(Conn& conn, std::span<R* const> records, Mode mode) {
  Status result;
  models::ForEachField<R>([&](const auto& item) {
    if constexpr (models::IsOwns<std::decay_t<decltype(item)>>::value) {
      if (result) result = detail::saveOwned<R>(conn, records, mode, item);
    }
  });
  return result;
}

namespace detail {

// "INSERT INTO table (a, b, ...": the stored columns of R in table order.
template <class R>
std::string insertInto() {
  const auto& cols = Columns<R>();
  std::string sql = "INSERT INTO ";
  sql.append(models::Describe<R>::table).append(" (");
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (i) sql.append(", ");
    sql.append(cols[i]);
  }
  return sql;
}

// The INSERT of one record's value row, its values bound in `params`.
template <class R>
std::string insertOne(const R& record, Params& params) {
  // PostgreSQL runs a lone value row faster than unnest over one-element arrays (a quarter or
  // more inserts a second in pgbench), and this too is one text per table, made once.
  static const std::string text = [] {
    std::string sql = insertInto<R>();
    sql.append(") VALUES ");
    AppendPlaceholders(sql, ColumnCount<R>());
    return sql;
  }();
  BindAll(params, record);
  return text;
}

}  // namespace detail

// Inserts one record's own row, nothing nested, and waits for its answer: for rows so large
// that a transaction must not collect them to send at its end (the chunks of a stored file),
// which a caller sends one at a time. Fills in the id as InsertRecords does.
template <class R>
Status ExecInsertRecord(Conn& conn, R& record) {
  if (auto s = models::BeforeCreate(record); !s) return s;
  Params params;
  std::string sql = detail::insertOne(record, params);
  auto rows = conn.Exec(sql, params);
  if (!rows) return Forward(rows);
  return {};
}

template <class R>
Status InsertRecords(Conn& conn, std::span<R* const> records, Mode mode, const Conflict& conflict) {
  if (records.empty()) return RefuseEmptyList();
  if (auto s = SaveReferred<R>(conn, records, mode); !s) return s;

  for (R* r : records) {
    if (auto s = models::BeforeCreate(*r); !s) return s;
  }

  Params params;
  std::string sql;
  if (records.size() == 1) {
    sql = detail::insertOne(*records.front(), params);
  } else {
    sql = detail::insertInto<R>();
    // One array per column rather than one value row per record: the text is the same
    // whatever the list's length, so it is prepared once, and the parameter count stays
    // within libpq's limit for lists of any length.
    sql.append(") SELECT * FROM ");
    AppendUnnest<R>(sql);
    BindColumnArrays(params, records);
  }
  AppendConflict<R>(sql, conflict);
  if (conflict.kind == Conflict::Kind::kUpdateSameParent) {
    // The count tells whether a colliding row belonged to another parent, so this one waits.
    auto rows = conn.Exec(sql, params);
    if (!rows) return Forward(rows);
    if (rows->Affected() != static_cast<std::int64_t>(records.size())) {
      return Fail(
          Error::Of(Error::Kind::kInvalidInput, "a member entry belongs to another conversation"));
    }
  } else if (auto s = conn.Defer(sql, params); !s) {
    return s;
  }
  return SaveOwned<R>(conn, records, mode);
}

// Sends one UPDATE setting each stored column whose field is set (never `id`, nor the columns
// in `skip`), then the WHERE text that `where` appends with its own parameters. Sends nothing
// when no field is set. Returns whether a statement was sent.
template <class R, class Where>
Result<bool> UpdateFromRecord(Conn& conn, const R& record,
                              std::initializer_list<std::string_view> skip, Where&& where) {
  std::string sql = "UPDATE ";
  sql.append(models::Describe<R>::table).append(" SET ");
  Params params;
  bool any = false;
  models::ForEachColumn<R>([&](const auto& item) {
    if (item.column == "id") return;
    for (auto s : skip) {
      if (s == item.column) return;
    }
    const auto& value = record.*(item.member);
    if (!models::IsSetForUpdate(value)) return;
    if (any) sql.append(", ");
    any = true;
    sql.append(item.column).append(" = $").append(std::to_string(params.size() + 1));
    Bind(params, value);
  });
  if (!any) return false;
  sql.append(" WHERE ");
  where(sql, params);
  if (auto s = conn.Defer(sql, params); !s) return Forward(s);
  return true;
}

// UpdateFromRecord for the row named by the record's own id.
template <class R>
Result<bool> UpdateRecordById(Conn& conn, const R& record) {
  return UpdateFromRecord(conn, record, {}, [&](std::string& sql, Params& p) {
    sql.append("id = $").append(std::to_string(p.size() + 1));
    p.Add(record.ID.ToString());
  });
}

// "id = $n" for one value or "id = ANY($n::uuid[])" for several, binding them.
void AppendIdMatch(std::string& sql, Params& params, std::string_view column,
                   const std::vector<util::Uuid>& ids);

// Loads a refers-to-one relation for all the records with one query over the distinct ids
// they refer to; nothing is queried when none refers to anything.
template <class R, class T, class K>
Status LoadReferred(Conn& conn, std::span<R* const> records, T R::*member, K R::*fk) {
  std::vector<util::Uuid> ids;
  std::unordered_set<util::Uuid, util::UuidHash> seen;
  auto idOf = [&](R* r) -> std::optional<util::Uuid> {
    const K& v = r->*fk;
    if constexpr (std::is_same_v<K, util::Uuid>) {
      if (v.IsNil()) return std::nullopt;
      return v;
    } else {
      if (!v || v->IsNil()) return std::nullopt;
      return *v;
    }
  };
  for (R* r : records) {
    if (auto id = idOf(r); id && seen.insert(*id).second) ids.push_back(*id);
  }
  if (ids.empty()) return {};
  std::string sql = "SELECT " + SelectList<T>() + " FROM ";
  sql.append(models::Describe<T>::table).append(" WHERE ");
  Params params;
  AppendIdMatch(sql, params, "id", ids);
  auto rows = conn.Read(sql, params);
  if (!rows) return Forward(rows);
  auto found = ReadRows<T>(*rows);
  if (!found) return Forward(found);
  std::unordered_map<util::Uuid, const T*, util::UuidHash> byId;
  for (const T& t : *found) byId.emplace(t.ID, &t);
  for (R* r : records) {
    auto id = idOf(r);
    if (!id) continue;
    if (auto it = byId.find(*id); it != byId.end()) r->*member = *it->second;
  }
  return {};
}

// Loads a has-many relation: each record's list is set to [] and then receives its rows in the
// order the database returns them.
template <class R, class T>
Status LoadOwned(Conn& conn, std::span<R* const> records, std::optional<std::vector<T>> R::*member,
                 util::Uuid T::*back) {
  if (records.empty()) return {};
  std::vector<util::Uuid> ids;
  std::unordered_map<util::Uuid, std::vector<R*>, util::UuidHash> byId;
  for (R* r : records) {
    r->*member = std::vector<T>{};
    auto& owners = byId[r->ID];
    if (owners.empty()) ids.push_back(r->ID);
    owners.push_back(r);
  }
  std::string_view backColumn = ColumnOf<T>(back);
  std::string sql = "SELECT " + SelectList<T>() + " FROM ";
  sql.append(models::Describe<T>::table).append(" WHERE ");
  Params params;
  AppendIdMatch(sql, params, backColumn, ids);
  auto rows = conn.Read(sql, params);
  if (!rows) return Forward(rows);
  auto found = ReadRows<T>(*rows);
  if (!found) return Forward(found);
  for (T& t : *found) {
    auto it = byId.find(t.*back);
    if (it == byId.end()) continue;
    for (R* r : it->second) (r->*member)->push_back(t);
  }
  return {};
}

}  // namespace murvale::database
