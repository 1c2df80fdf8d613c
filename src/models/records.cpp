/*
 * Tests a session's expiry against the clock and reads the two-member JSON form of an optional
 * time.
 */
#include "models/records.h"

#include "models/json_form.h"

namespace murvale::models {

bool Session::IsExpired() const { return Expiry.Before(Time::Now()); }

Status ReadValue(const boost::json::value& v, NullTime& out, json::DecodeBudget& budget) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail("json: cannot unmarshal into an optional time");
  for (const auto& kv : v.get_object()) {
    std::string_view key(kv.key().data(), kv.key().size());
    Status s;
    if (json::EqualFold(key, "Time")) {
      s = ReadValue(kv.value(), out.Time, budget);
    } else if (json::EqualFold(key, "Valid")) {
      s = ReadValue(kv.value(), out.Valid, budget);
    }
    // A key that is neither leaves s successful, so unknown members are skipped; an absent member
    // keeps its earlier value.
    if (!s) return s;
  }
  return {};
}

}  // namespace murvale::models
