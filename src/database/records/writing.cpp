/*
 * Builds the id condition shared by statements over one or many rows.
 */
#include "database/records/writing.h"

namespace murvale::database {

void AppendIdMatch(std::string& sql, Params& params, std::string_view column,
                   const std::vector<util::Uuid>& ids) {
  sql.append(column);
  if (ids.size() == 1) {
    sql.append(" = $").append(std::to_string(params.size() + 1));
    params.Add(ids.front().ToString());
    return;
  }
  // The whole list is one parameter, so the SQL text does not vary with its length; an empty list
  // binds {} and matches no row.
  sql.append(" = ANY($").append(std::to_string(params.size() + 1)).append("::uuid[])");
  std::string array = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) array.push_back(',');
    ids[i].AppendTo(array);
  }
  array.push_back('}');
  params.Add(std::move(array));
}

}  // namespace murvale::database
