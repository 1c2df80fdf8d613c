#pragma once

#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace murvale::database {

// The most values one statement may bind: the wire protocol counts them in 16 bits, and libpq
// refuses a statement with more before sending anything.
inline constexpr std::size_t kMaxParams = 65535;

// Bound values of one statement, as text (NULL when absent). Values are never logged.
class Params {
 public:
  void Add(std::string value) {
    holdsNul_ = holdsNul_ || value.find('\0') != std::string::npos;
    values_.push_back(std::move(value));
    null_.push_back(false);
  }
  void AddNull() {
    values_.emplace_back();
    null_.push_back(true);
  }
  std::size_t size() const { return values_.size(); }

  // Pointers for libpq; valid until the next Add.
  std::vector<const char*> Pointers() const;
  // Whether a value holds a NUL byte. libpq takes values as C strings, so such a value would
  // arrive cut short and match or overwrite what its prefix names; statements refuse it.
  bool HoldsNul() const { return holdsNul_; }

 private:
  std::vector<std::string> values_;
  std::vector<bool> null_;
  bool holdsNul_ = false;
};

// Refuses values no statement may carry, before anything of the statement is sent: a NUL byte
// (reported like a failed statement, in the database's own words) or more values than the wire
// can count. Both come back as Error::Kind::kInvalidInput.
Status CheckParams(std::string_view sql, const Params& params);

// An owned query result.
class Rows {
 public:
  Rows() = default;
  explicit Rows(PGresult* r) : result_(r, &PQclear) {}

  int size() const { return result_ ? PQntuples(result_.get()) : 0; }
  bool IsNull(int row, int col) const { return PQgetisnull(result_.get(), row, col) != 0; }
  std::string_view Text(int row, int col) const {
    return std::string_view(PQgetvalue(result_.get(), row, col),
                            static_cast<std::size_t>(PQgetlength(result_.get(), row, col)));
  }
  // Rows changed by an INSERT/UPDATE/DELETE.
  std::int64_t Affected() const;

 private:
  std::shared_ptr<PGresult> result_;
};

}  // namespace murvale::database
