#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/fields.h"
#include "models/message_expiry.h"

namespace murvale::models {

// Whether a field value counts as unset: empty text, all-zero id, absent optional, zero time.
// An engaged optional holding a zero value is set, and an empty list is set while an absent one
// is not.
inline bool IsZeroValue(const std::string& v) { return v.empty(); }
inline bool IsZeroValue(const util::Uuid& v) { return v.IsNil(); }
inline bool IsZeroValue(const util::Time& v) { return v.IsZero() && v.offset == 0; }
inline bool IsZeroValue(const NullTime& v) { return !v.Valid && IsZeroValue(v.Time); }
inline bool IsZeroValue(MessageExpiry v) { return v == MessageExpiry::kUnset; }
inline bool IsZeroValue(std::int64_t v) { return v == 0; }
inline bool IsZeroValue(const Bytes& v) { return v.data.empty(); }
template <class T>
bool IsZeroValue(const std::optional<T>& v) {
  return !v.has_value();
}

template <class R>
bool IsZero(const R& record);

template <class T>
  requires requires { Describe<T>::fields; }
bool IsZeroValue(const T& v) {
  return IsZero(v);
}

template <class T>
bool IsZeroValue(const std::vector<T>& v) {
  return v.empty();
}

// True when every field of the record, stored or not, nested ones included, is unset.
template <class R>
bool IsZero(const R& record) {
  bool zero = true;
  ForEachField<R>([&](const auto& item) {
    if (zero && !IsZeroValue(record.*(item.member))) zero = false;
  });
  return zero;
}

// Whether a field counts as set for an UPDATE from a record.
template <class T>
bool IsSetForUpdate(const T& v) {
  return !IsZeroValue(v);
}

}  // namespace murvale::models
