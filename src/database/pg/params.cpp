/*
 * Turns a statement's bound values into the pointer array libpq takes, refuses values it could not
 * carry, and reads a result's row count.
 */
#include "database/pg/params.h"

#include <cstdlib>

#include "database/pg/reports.h"

namespace murvale::database {

std::vector<const char*> Params::Pointers() const {
  std::vector<const char*> out(values_.size());
  for (std::size_t i = 0; i < values_.size(); ++i) {
    // The flag decides, not the text: AddNull stores an empty string too, which alone would bind
    // as '' instead of NULL.
    out[i] = null_[i] ? nullptr : values_[i].c_str();
  }
  return out;
}

Status CheckParams(std::string_view sql, const Params& params) {
  if (params.HoldsNul()) {
    // The database's own wording for the same byte in a text column.
    constexpr std::string_view kText = "ERROR: invalid byte sequence for encoding \"UTF8\": 0x00";
    Report(kText, {}, 0, sql);
    return Fail(Error::Of(Error::Kind::kInvalidInput, std::string(kText)));
  }
  // Exactly 65535 values still pass; 65536 are refused.
  if (params.size() > kMaxParams) {
    std::string text = "ERROR: a statement may bind at most " + std::to_string(kMaxParams) +
                       " values, not " + std::to_string(params.size());
    Report(text, {}, 0, sql);
    return Fail(Error::Of(Error::Kind::kInvalidInput, std::move(text)));
  }
  return {};
}

std::int64_t Rows::Affected() const {
  if (!result_) return 0;
  const char* n = PQcmdTuples(result_.get());
  // libpq gives the count as text, "3" after UPDATE 3, and an empty string for commands without
  // one, such as BEGIN.
  return n && *n ? std::strtoll(n, nullptr, 10) : 0;
}

}  // namespace murvale::database
