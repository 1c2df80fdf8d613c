#pragma once

// The JSON form of a record written straight from a result row: the text models::WriteRecord
// writes for the record that ReadRow would fill from the same row, without filling one. Strings
// and ids go from the result to the output with no copy between; other values are scanned and
// written as WriteValue writes them.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "database/pg/pg.h"
#include "database/records/record_sql.h"
#include "json/writer.h"
#include "models/fields.h"
#include "models/json_form.h"
#include "util/uuid.h"

namespace murvale::database {

// Writes the field of type T that Scan reads from column `col`.
template <class T>
Status WriteColumn(json::Writer& w, const Rows& r, int row, int col) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(r.IsNull(row, col) ? std::string_view() : r.Text(row, col));
  } else if constexpr (std::is_same_v<T, util::Uuid> ||
                       std::is_same_v<T, std::optional<util::Uuid>>) {
    if (r.IsNull(row, col)) {
      if constexpr (std::is_same_v<T, util::Uuid>) {
        models::WriteValue(w, util::Uuid{});
      } else {
        w.Null();
      }
      return {};
    }
    // A uuid column's text is the form Uuid::AppendTo writes (lowercase hex digits, hyphens
    // after the 8th, 12th, 16th and 20th); its shape tells a column of another type.
    const std::string_view text = r.Text(row, col);
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
        text[23] != '-') {
      return Fail("invalid uuid in column");
    }
    std::string& out = w.ValueBuffer();
    out.push_back('"');
    out.append(text);
    out.push_back('"');
  } else {
    T value{};
    if (auto s = Scan(r, row, col, value); !s) return s;
    models::WriteValue(w, value);
  }
  return {};
}

// Writes R's JSON form from row `row`, whose columns of R start at `first` in table order.
// A field with no column is written as a record R{} holds it; `nested(w, item)` writes the
// record of each other field (a Ref's, an Owns'), which needs columns this function does not
// know of.
template <class R, class Nested>
Status WriteRowRecord(json::Writer& w, const Rows& r, int row, int first, Nested&& nested) {
  static const R kEmpty{};
  Status result;
  int col = first;
  w.BeginObject();
  models::ForEachField<R>([&](const auto& item) {
    using Item = std::decay_t<decltype(item)>;
    if constexpr (models::IsCol<Item>::value) {
      const bool stored = !item.column.empty();
      const int at = col;
      if (stored) ++col;
      if (item.json.empty() || !result) return;
      w.Key(item.json);
      if (stored) {
        result = WriteColumn<typename Item::Type>(w, r, row, at);
      } else {
        models::WriteValue(w, kEmpty.*(item.member));
      }
    } else {
      if (item.json.empty() || !result) return;
      w.Key(item.json);
      result = nested(w, item);
    }
  });
  w.EndObject();
  return result;
}

}  // namespace murvale::database
