#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace murvale::database {

struct ColumnSchema {
  std::string_view name;
  std::string_view sqlType;  // uuid, text, timestamptz
  bool primaryKey = false;
  bool notNull = false;
  bool unique = false;
  std::string_view defaultLiteral;
};

struct ForeignKeySchema {
  std::string_view name;
  std::string_view column;
  std::string_view refTable;
  bool cascade = false;  // ON DELETE CASCADE
};

// The text after "FOREIGN KEY" of the constraint: its column, what it references and how.
std::string ForeignKeySql(const ForeignKeySchema& fk);

struct TableSchema {
  std::string_view name;
  std::vector<ColumnSchema> columns;
  std::vector<ForeignKeySchema> foreignKeys;
};

// The tables derived from the record descriptions, each after the tables it refers to.
const std::vector<TableSchema>& Schema();

// The CREATE TABLE statement of one table.
std::string CreateTableSql(const TableSchema& table);

// Indexes beyond the constraints, so that every paged read stays fast as tables grow.
struct IndexSchema {
  std::string_view name;
  std::string_view table;
  std::string_view columns;  // SQL text of the key list
  bool unique = false;
};
const std::vector<IndexSchema>& Indexes();
// Indexes of earlier versions that the migration drops, once their successors exist.
const std::vector<std::string_view>& RetiredIndexes();

}  // namespace murvale::database
