#pragma once

// What every store shares (the stores themselves have a header per entity: users.h, sessions.h,
// ...). Every database operation of the handlers, the seeding run and the admin program. Each takes
// the connection it runs on. A write opens its own transaction unless the connection is already
// inside one (a handler's), in which case it joins it and leaves the commit to the handler. Reads
// run outside transactions. Errors come back as values; a missing row is an Error with
// IsNotFound(). The refusals the layer makes itself carry kinds too, so callers tell them apart
// without reading texts: an empty list, a delete that names no row, a malformed cookie or a member
// entry of another header are kInvalidInput; a taken username is kUniqueViolation.
//
// `mode` says how nested records are written (see records/writing.h). Handlers pass Mode::kClient,
// since their records come from request bodies; the seeding run uses the plain modes.

#include <cstdint>

#include "database/pg/pg.h"
#include "database/records/writing.h"
#include "models/records.h"

namespace murvale::database {

// The rows of one page of every paged read.
inline constexpr int kPageSize = 20;

// The row offset of a page: pages count from 0 and one below 0 reads like page 0.
std::int64_t PageOffset(std::int64_t page);

}  // namespace murvale::database
