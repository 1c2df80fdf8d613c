#pragma once

// SQL forms of records, derived from their descriptions: column lists, bound values and the
// mapping of result rows back into records.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "database/pg/pg.h"
#include "database/records/timestamp_text.h"
#include "models/fields.h"
#include "models/message_expiry.h"
#include "models/zero.h"

namespace murvale::database {

// ---- values to parameters --------------------------------------------------------------------

// The text PostgreSQL reads for a value, or nothing for NULL.
inline std::optional<std::string> SqlText(const std::string& v) { return v; }
inline std::optional<std::string> SqlText(const util::Uuid& v) { return v.ToString(); }
inline std::optional<std::string> SqlText(const util::Time& v) { return TimestampText(v); }
inline std::optional<std::string> SqlText(std::int64_t v) { return std::to_string(v); }
// bytea's hex input form, so that any byte, NUL too, travels in a text parameter.
std::optional<std::string> SqlText(const models::Bytes& v);
inline std::optional<std::string> SqlText(models::MessageExpiry v) {
  return std::string(models::String(v));
}
inline std::optional<std::string> SqlText(const models::NullTime& v) {
  if (!v.Valid) return std::nullopt;
  return TimestampText(v.Time);
}
template <class T>
std::optional<std::string> SqlText(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return SqlText(*v);
}

template <class T>
void Bind(Params& p, const T& v) {
  if (auto text = SqlText(v)) {
    p.Add(std::move(*text));
  } else {
    p.AddNull();
  }
}

// The SQL type of a stored field.
template <class T>
constexpr std::string_view SqlType() {
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, util::Uuid> || std::is_same_v<U, std::optional<util::Uuid>>) {
    return "uuid";
  } else if constexpr (std::is_same_v<U, util::Time> ||
                       std::is_same_v<U, std::optional<util::Time>> ||
                       std::is_same_v<U, models::NullTime>) {
    return "timestamptz";
  } else if constexpr (std::is_same_v<U, std::int64_t>) {
    return "bigint";
  } else if constexpr (std::is_same_v<U, models::Bytes>) {
    return "bytea";
  } else {
    return "text";
  }
}

// Appends one element to the text form of an array: NULL for nothing, otherwise the text in
// double quotes with `\` and `"` escaped, so that no client text reads as NULL, a separator
// or a nested array.
void AppendArrayElement(std::string& array, const std::optional<std::string>& text);

// ---- result text to values -------------------------------------------------------------------

inline Status Scan(const Rows& r, int row, int col, std::string& out) {
  out = r.IsNull(row, col) ? std::string() : std::string(r.Text(row, col));
  return {};
}
Status Scan(const Rows& r, int row, int col, std::int64_t& out);
// From bytea's hex output form, the server's default.
Status Scan(const Rows& r, int row, int col, models::Bytes& out);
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
  auto t = ParseTimestamp(r.Text(row, col));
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
    out = models::MessageExpiry::kUnset;
    return {};
  }
  auto v = models::ScanMessageExpiry(r.Text(row, col));
  if (!v) return Forward(v);
  out = *v;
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

// "($1, $2, ...)": one value row of `count` parameters.
inline void AppendPlaceholders(std::string& sql, std::size_t count) {
  sql.push_back('(');
  for (std::size_t i = 0; i < count; ++i) {
    if (i) sql.append(", ");
    sql.push_back('$');
    sql.append(std::to_string(i + 1));
  }
  sql.push_back(')');
}

// "unnest($1::uuid[], $2::text[], ...)": one array parameter for each stored column in table
// order, whose elements form the rows.
template <class R>
void AppendUnnest(std::string& sql) {
  sql.append("unnest(");
  std::size_t n = 0;
  models::ForEachColumn<R>([&](const auto& item) {
    if (n) sql.append(", ");
    sql.append("$").append(std::to_string(++n)).append("::");
    sql.append(SqlType<typename std::decay_t<decltype(item)>::Type>()).append("[]");
  });
  sql.push_back(')');
}

// Binds the parameters of AppendUnnest: each stored column of the records as one array, the
// records in list order.
template <class R>
void BindColumnArrays(Params& p, std::span<R* const> records) {
  models::ForEachColumn<R>([&](const auto& item) {
    std::string array = "{";
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (i) array.push_back(',');
      AppendArrayElement(array, SqlText(records[i]->*(item.member)));
    }
    array.push_back('}');
    p.Add(std::move(array));
  });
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
      return Forward(s);
    }
  }
  return out;
}

}  // namespace murvale::database
