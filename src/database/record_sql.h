#pragma once

// SQL forms of records, derived from their descriptions: column lists, bound values and the
// mapping of result rows back into records.

#include <string>
#include <string_view>
#include <vector>

#include "database/pg.h"
#include "models/fields.h"
#include "models/message_expiry.h"
#include "models/zero.h"

namespace murvale::database {

// ---- values to parameters --------------------------------------------------------------------

inline void Bind(Params& p, const std::string& v) { p.Add(v); }
inline void Bind(Params& p, const util::Uuid& v) { p.Add(v.ToString()); }
inline void Bind(Params& p, const util::Time& v) { p.Add(v.Rfc3339()); }
inline void Bind(Params& p, const models::MessageExpiry& v) { p.Add(v.value); }
inline void Bind(Params& p, const models::NullTime& v) {
  if (v.Valid) {
    p.Add(v.Time.Rfc3339());
  } else {
    p.AddNull();
  }
}
template <class T>
void Bind(Params& p, const std::optional<T>& v) {
  if (v) {
    Bind(p, *v);
  } else {
    p.AddNull();
  }
}

// ---- result text to values -------------------------------------------------------------------

inline Status Scan(const Rows& r, int row, int col, std::string& out) {
  out = r.IsNull(row, col) ? std::string() : std::string(r.Text(row, col));
  return {};
}
inline Status Scan(const Rows& r, int row, int col, util::Uuid& out) {
  if (r.IsNull(row, col)) {
    out = {};
    return {};
  }
  auto id = util::Uuid::Parse(r.Text(row, col));
  if (!id) return Fail("invalid uuid in column");
  out = *id;
  return {};
}
inline Status Scan(const Rows& r, int row, int col, util::Time& out) {
  if (r.IsNull(row, col)) {
    out = {};
    return {};
  }
  auto t = util::Time::ParsePostgres(r.Text(row, col));
  if (!t) return Fail("invalid timestamp in column");
  out = *t;
  return {};
}
inline Status Scan(const Rows& r, int row, int col, models::NullTime& out) {
  if (r.IsNull(row, col)) {
    out = {};
    return {};
  }
  out.Valid = true;
  return Scan(r, row, col, out.Time);
}
inline Status Scan(const Rows& r, int row, int col, models::MessageExpiry& out) {
  if (r.IsNull(row, col)) {
    out = {};
    return {};
  }
  auto v = models::MessageExpiry::Scan(r.Text(row, col));
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}
template <class T>
Status Scan(const Rows& r, int row, int col, std::optional<T>& out) {
  if (r.IsNull(row, col)) {
    out.reset();
    return {};
  }
  T v{};
  if (auto s = Scan(r, row, col, v); !s) return s;
  out = std::move(v);
  return {};
}

// ---- derived lists ---------------------------------------------------------------------------

// The stored columns of a record in table order.
template <class R>
const std::vector<std::string_view>& Columns() {
  static const std::vector<std::string_view> cols = [] {
    std::vector<std::string_view> out;
    models::ForEachColumn<R>([&](const auto& item) { out.push_back(item.column); });
    return out;
  }();
  return cols;
}

template <class R>
std::size_t ColumnCount() {
  return Columns<R>().size();
}

// "a.id, a.name, ..." with the given table alias (or none).
template <class R>
std::string SelectList(std::string_view alias = {}) {
  std::string out;
  for (auto c : Columns<R>()) {
    if (!out.empty()) out.append(", ");
    if (!alias.empty()) out.append(alias).append(".");
    out.append(c);
  }
  return out;
}

// Binds every stored column's value in table order.
template <class R>
void BindAll(Params& p, const R& record) {
  models::ForEachColumn<R>([&](const auto& item) { Bind(p, record.*(item.member)); });
}

// Fills the record's stored columns from a row whose columns start at `first` in table order.
template <class R>
Status ReadRow(const Rows& rows, int row, int first, R& out) {
  int col = first;
  Status result;
  models::ForEachColumn<R>([&](const auto& item) {
    if (result) result = Scan(rows, row, col, out.*(item.member));
    ++col;
  });
  return result;
}

template <class R>
Result<std::vector<R>> ReadRows(const Rows& rows) {
  std::vector<R> out(static_cast<std::size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    if (auto s = ReadRow(rows, i, 0, out[static_cast<std::size_t>(i)]); !s) {
      return std::unexpected(s.error());
    }
  }
  return out;
}

// "$1, $2, ..." for one value row starting after `already` bound values.
inline void AppendPlaceholders(std::string& sql, std::size_t count, std::size_t already) {
  sql.push_back('(');
  for (std::size_t i = 0; i < count; ++i) {
    if (i) sql.append(", ");
    sql.push_back('$');
    sql.append(std::to_string(already + i + 1));
  }
  sql.push_back(')');
}

}  // namespace murvale::database
