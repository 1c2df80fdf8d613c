#pragma once

// The one description of each record. Every record type R has a specialisation of
// `Describe<R>` that names its table and lists its fields in table order; the schema, the SQL
// column lists, row mapping, the "is zero" test and the JSON form are all derived from it.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "util/time.h"
#include "util/uuid.h"

namespace murvale::models {

enum ColumnFlags : unsigned {
  kPlain = 0,
  kPrimaryKey = 1,
  kNotNull = 2,
  kUnique = 4,
};

// An optional time in its two-member JSON form {"Time": ..., "Valid": ...}.
struct NullTime {
  util::Time Time;
  bool Valid = false;
  bool operator==(const NullTime&) const = default;
};

// Binary content, stored as bytea; never in JSON.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// A scalar field. `column` empty: not stored; `json` empty: not in JSON.
template <class R, class T>
struct Col {
  using Record = R;
  using Type = T;
  T R::*member;
  std::string_view column;
  std::string_view json;
  unsigned flags = kPlain;
  std::string_view defaultLiteral = {};  // SQL text of the column default, e.g. 'no_expiry'
};

// A nested record that this record refers to through `fk` (a relation), written in JSON as an
// object that is never null. `fkName` is the foreign key constraint's name; with `cascade` the
// row goes when the row it refers to is deleted.
template <class R, class T, class K>
struct Ref {
  using Record = R;
  using Type = T;
  using Key = K;
  T R::*member;
  K R::*fk;
  std::string_view json;
  std::string_view fkName;
  bool cascade = false;
};

// The records that point back at this one through `back` (a has-many relation). Null in JSON
// when not loaded, [] when loaded and empty.
template <class R, class T>
struct Owns {
  using Record = R;
  using Type = T;
  std::optional<std::vector<T>> R::*member;
  util::Uuid T::*back;
  std::string_view json;
  std::string_view fkName;
};

// Request-only shapes: a nested object or a list of records that is not a relation.
template <class R, class T>
struct Obj {
  using Record = R;
  using Type = T;
  T R::*member;
  std::string_view json;
};
template <class R, class T>
struct List {
  using Record = R;
  using Type = T;
  std::vector<T> R::*member;
  std::string_view json;
};

template <class R>
struct Describe;  // specialised per record: `table` (empty for request shapes) and `fields`

template <class T>
struct IsCol : std::false_type {};
template <class R, class T>
struct IsCol<Col<R, T>> : std::true_type {};
template <class T>
struct IsRef : std::false_type {};
template <class R, class T, class K>
struct IsRef<Ref<R, T, K>> : std::true_type {};
template <class T>
struct IsOwns : std::false_type {};
template <class R, class T>
struct IsOwns<Owns<R, T>> : std::true_type {};

template <class R, class F>
constexpr void ForEachField(F&& f) {
  std::apply([&](const auto&... item) { (f(item), ...); }, Describe<R>::fields);
}

// Calls f for every stored column (a Col with a column name), in table order.
template <class R, class F>
constexpr void ForEachColumn(F&& f) {
  ForEachField<R>([&](const auto& item) {
    if constexpr (IsCol<std::decay_t<decltype(item)>>::value) {
      if (!item.column.empty()) f(item);
    }
  });
}

}  // namespace murvale::models
