#pragma once

#include <string_view>

#include "database/pg/pg.h"
#include "util/error.h"

namespace murvale::database {

// Brings the schema up to date: creates missing tables with their columns, keys and
// constraints; adds missing columns, NOT NULL, unique constraints, defaults and foreign keys to
// existing ones; creates the read indexes. Never drops or renames anything. Each statement runs
// on its own; the first failure stops the migration and is returned. The whole migration holds
// a PostgreSQL advisory lock on `conn` (released again on success and failure), so instances
// that start together on one database migrate one after the other and the later ones find the
// schema done. Then records kSchemaVersion with the build's version (util::BuildVersion) and the
// time in schema_versions, unless that pair is there already: one row per release that
// migrated the database, which tells an operator what a database was last brought up to.
Status Migrate(Conn& conn);

// The version of the schema this build migrates to. Raised with each change of the schema:
// 1 the nine tables and session_details; 2 user_details, invitations and schema_versions; 3
// attachment_files and attachment_chunks, the database's attachment store.
inline constexpr std::string_view kSchemaVersion = "3";

}  // namespace murvale::database
