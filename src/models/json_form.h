/*
 * Turns records into JSON text and JSON bodies into records by walking the field lists in
 * Describe<R>. ToJson starts the writing: WriteValue picks an overload by type, and records go
 * through WriteRecord, which calls WriteValue again for their fields. Reading runs through
 * decodeBody, which parses the body and then lets ReadValue and ReadRecord recurse in the same
 * way. One budget per body covers the parse and the decoded value. Errors come back as a Status,
 * and a failed read can leave the target partly filled.
 */
#pragma once

// The JSON form of records and request shapes, derived from their descriptions.

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "models/fields.h"
#include "models/message_expiry.h"
#include "task/blocking.h"

namespace murvale::models {

// ---- writing ---------------------------------------------------------------------------------

inline void WriteValue(json::Writer& w, const std::string& v) { w.String(v); }
inline void WriteValue(json::Writer& w, const util::Uuid& v) {
  // Goes straight into the writer's buffer instead of through String(), so AppendTo must produce
  // text that needs no JSON escaping.
  std::string& out = w.ValueBuffer();
  out.push_back('"');
  v.AppendTo(out);
  out.push_back('"');
}
inline void WriteValue(json::Writer& w, const util::Time& v) {
  std::string& out = w.ValueBuffer();
  out.push_back('"');
  v.AppendRfc3339(out);
  out.push_back('"');
}
inline void WriteValue(json::Writer& w, MessageExpiry v) { w.String(String(v)); }
inline void WriteValue(json::Writer& w, bool v) { w.Bool(v); }
inline void WriteValue(json::Writer& w, const NullTime& v) {
  w.BeginObject();
  w.Key("Time");
  WriteValue(w, v.Time);
  w.Key("Valid");
  w.Bool(v.Valid);
  w.EndObject();
}
template <class T>
void WriteValue(json::Writer& w, const std::optional<T>& v) {
  // For a has-many list this keeps "not loaded" apart from "empty": no value gives null, an empty
  // vector gives [].
  if (v) {
    WriteValue(w, *v);
  } else {
    w.Null();
  }
}

// Declared ahead of its body because WriteValue and WriteRecord call each other for nested
// records.
template <class R>
void WriteRecord(json::Writer& w, const R& record);

template <class R>
  requires requires { Describe<R>::fields; }
void WriteValue(json::Writer& w, const R& record) {
  WriteRecord(w, record);
}
template <class T>
void WriteValue(json::Writer& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const auto& e : list) WriteValue(w, e);
  w.EndArray();
}

template <class R>
void WriteRecord(json::Writer& w, const R& record) {
  w.BeginObject();
  ForEachField<R>([&](const auto& item) {
    // An empty JSON name keeps a field out of the output, as with Attachment's FilePath. The test
    // runs at run time, so the call below is compiled for unnamed fields too, and their types
    // still need a usable WriteValue overload.
    if (item.json.empty()) return;
    w.Key(item.json);
    WriteValue(w, record.*(item.member));
  });
  w.EndObject();
}

// A whole document: a record or a list of records.
template <class T>
std::string ToJson(const T& document) {
  std::string out;
  json::Writer w(out);
  WriteValue(w, document);
  return out;
}

// ---- reading ---------------------------------------------------------------------------------

// Decoding leaves a field untouched for JSON null; a value of the wrong JSON type is an error.
// Every overload takes what it keeps from the body's decoding budget.
inline Status ReadValue(const boost::json::value& v, std::string& out, json::DecodeBudget& budget) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail("json: cannot unmarshal into a string field");
  // Bad bytes become three-byte replacement characters, so a text can grow to three times its
  // size.
  if (!budget.Take(3 * v.get_string().size())) return Fail(std::string(json::kOverBudget));
  out = json::StringText(v.get_string());
  return {};
}
// Takes nothing from the budget: the id is stored in place, and for list elements the vector
// overload has already taken that room.
inline Status ReadValue(const boost::json::value& v, util::Uuid& out, json::DecodeBudget&) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail("json: cannot unmarshal into a UUID field");
  const auto& s = v.get_string();
  auto id = util::Uuid::Parse(std::string_view(s.data(), s.size()));
  if (!id) return Fail("invalid UUID");
  out = *id;
  return {};
}
inline Status ReadValue(const boost::json::value& v, util::Time& out, json::DecodeBudget&) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail("json: cannot unmarshal into a time field");
  const auto& s = v.get_string();
  auto t = util::Time::ParseRfc3339(std::string_view(s.data(), s.size()));
  if (!t) return Fail("invalid time");
  out = *t;
  return {};
}
inline Status ReadValue(const boost::json::value& v, bool& out, json::DecodeBudget&) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return Fail("json: cannot unmarshal into a bool field");
  out = v.get_bool();
  return {};
}
Status ReadValue(const boost::json::value& v, NullTime& out, json::DecodeBudget& budget);
inline Status ReadValue(const boost::json::value& v, MessageExpiry& out,
                        json::DecodeBudget& budget) {
  // Null leaves the text empty, so null and "" both end as kUnset here. ParseMessageExpiry gives
  // nothing for an empty text, so without the test below they would be errors.
  std::string text;
  if (auto s = ReadValue(v, text, budget); !s) return s;
  if (text.empty()) {
    out = MessageExpiry::kUnset;
    return {};
  }
  auto value = ParseMessageExpiry(text);
  if (!value) return Fail("json: not a message expiry: " + text);
  out = *value;
  return {};
}
template <class T>
Status ReadValue(const boost::json::value& v, std::optional<T>& out, json::DecodeBudget& budget) {
  if (v.is_null()) return {};
  // Reads into a copy of the current value, so members absent from a nested object keep what they
  // had, and a failed read leaves the optional as it was.
  T inner{};
  if (out) inner = *out;
  if (auto s = ReadValue(v, inner, budget); !s) return s;
  out = std::move(inner);
  return {};
}

template <class R>
Status ReadRecord(const boost::json::value& v, R& out, json::DecodeBudget& budget);

template <class R>
  requires requires { Describe<R>::fields; }
  Status ReadValue(const boost::json::value& v, R& out, json::DecodeBudget& budget) {
    return ReadRecord(v, out, budget);
  }

  // Whether a JSON value has the kind a field of type T reads (null always does), so that a list
  // is checked whole before any room is made for its elements.
  template <class T>
  struct JsonKind {
    // Null is let through by the caller, not here. Types that are neither bool nor object-shaped,
    // such as ids, times and expiries, are read from strings.
    static bool Fits(const boost::json::value& v) {
      if constexpr (std::is_same_v<T, bool>) {
        return v.is_bool();
      } else if constexpr (requires { Describe<T>::fields; } || std::is_same_v<T, NullTime>) {
        return v.is_object();
      } else {
        return v.is_string();
      }
    }
  };
  template <class T>
  struct JsonKind<std::optional<T>> : JsonKind<T> {};
  template <class T>
  struct JsonKind<std::vector<T>> {
    static bool Fits(const boost::json::value& v) { return v.is_array(); }
  };

  template <class T>
  Status ReadValue(const boost::json::value& v, std::vector<T>& out, json::DecodeBudget& budget) {
    if (v.is_null()) return {};
    if (!v.is_array()) return Fail("json: cannot unmarshal into a list");
    const auto& arr = v.get_array();
    // Checks the kind of each element before taking budget or memory; what is inside the elements
    // is checked as they are read.
    for (const auto& e : arr) {
      if (!e.is_null() && !JsonKind<T>::Fits(e)) return Fail("json: cannot unmarshal into a list");
    }
    // The division comes first so that the product cannot wrap round and take too little. For
    // example, 1000 elements of 200 bytes take 200000 from the budget before the resize.
    if (arr.size() > SIZE_MAX / sizeof(T) || !budget.Take(arr.size() * sizeof(T))) {
      return Fail(std::string(json::kOverBudget));
    }
    // Clearing first makes the elements start from their defaults rather than from old contents,
    // so a null element yields a default one.
    out.clear();
    out.resize(arr.size());
    for (std::size_t i = 0; i < arr.size(); ++i) {
      if (auto s = ReadValue(arr[i], out[i], budget); !s) return s;
    }
    return {};
  }

  // Fills the fields the object names: unknown keys are ignored, and fields without a key keep
  // their value.
  template <class R>
  Status ReadRecord(const boost::json::value& v, R& out, json::DecodeBudget& budget) {
    if (v.is_null()) return {};
    if (!v.is_object()) return Fail("json: cannot unmarshal into a record");
    Status result;
    for (const auto& kv : v.get_object()) {
      std::string_view key(kv.key().data(), kv.key().size());
      bool matched = false;
      // Takes at most one field per key. Fields with an empty JSON name never match, so a body
      // cannot set them.
      auto tryItem = [&](const auto& item, bool exact) {
        if (matched || item.json.empty()) return;
        if (exact ? item.json != key : !json::EqualFold(item.json, key)) return;
        matched = true;
        if (auto s = ReadValue(kv.value(), out.*(item.member), budget); !s && result) result = s;
      };
      // The exact pass runs over the whole list first, so an exact name wins over an earlier field
      // that matches only under EqualFold.
      ForEachField<R>([&](const auto& item) { tryItem(item, true); });
      ForEachField<R>([&](const auto& item) { tryItem(item, false); });
      // Stops at the first key whose value fails; fields filled by earlier keys stay filled.
      if (!result) return result;
    }
    return result;
  }

  template <class Decode>
  Status decodeBody(std::string_view body, const Decode& decode) {
    Status result;
    // Captures locals by reference, so OffLoopIfLarge must not return while this is still running.
    // Its own failure comes back in ran, the decoding's in result.
    auto run = [&] {
      json::DecodeBudget budget(body.size());
      result = decode(budget);
    };
    // Large bodies are parsed on the blocking pool.
    if (auto ran = task::OffLoopIfLarge(body.size(), run); !ran) return ran;
    return result;
  }

  // First-value decoding: the body's first JSON value fills `out`; what follows is ignored. The
  // parse and the decoded value together stay within the body's DecodeBudget.
  template <class T>
  Status DecodeFirstValue(std::string_view body, T& out) {
    return decodeBody(body, [&](json::DecodeBudget& budget) -> Status {
      auto v = json::ParseFirstValue(body, &budget);
      // A parse error returns before out is touched.
      if (!v) return Forward(v);
      return ReadValue(*v, out, budget);
    });
  }

// Whole-body decoding: the body must be one JSON value and nothing but white space after it.
template <class T>
Status DecodeWholeBody(std::string_view body, T& out) {
  return decodeBody(body, [&](json::DecodeBudget& budget) -> Status {
    auto v = json::ParseWholeBody(body, &budget);
    if (!v) return Forward(v);
    // For a record, a body of null succeeds and changes nothing, so success does not prove that
    // any field was given.
    return ReadValue(*v, out, budget);
  });
}

}  // namespace murvale::models
