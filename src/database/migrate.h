#pragma once

#include "database/pg.h"
#include "util/error.h"

namespace murvale::database {

// Brings the schema up to date: creates missing tables with their columns, keys and
// constraints; adds missing columns, NOT NULL, unique constraints, defaults and foreign keys to
// existing ones; creates the read indexes. Never drops or renames anything. Each statement runs
// on its own; the first failure stops the migration and is returned.
Status Migrate(Conn& conn);

}  // namespace murvale::database
