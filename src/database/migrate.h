#pragma once

#include "database/pg.h"
#include "util/error.h"

namespace murvale::database {

// Brings the schema up to date: creates missing tables with their columns, keys and
// constraints; adds missing columns, NOT NULL, unique constraints, defaults and foreign keys to
// existing ones; creates the read indexes. Never drops or renames anything. Each statement runs
// on its own; the first failure stops the migration and is returned. The whole migration holds
// a PostgreSQL advisory lock on `conn` (released again on success and failure), so instances
// that start together on one database migrate one after the other and the later ones find the
// schema done.
Status Migrate(Conn& conn);

}  // namespace murvale::database
