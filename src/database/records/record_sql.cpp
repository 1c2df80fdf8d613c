#include "database/records/record_sql.h"

namespace murvale::database {

void AppendArrayElement(std::string& array, const std::optional<std::string>& text) {
  if (!text) {
    array.append("NULL");
    return;
  }
  array.reserve(array.size() + text->size() + 2);
  array.push_back('"');
  for (char c : *text) {
    if (c == '\\' || c == '"') array.push_back('\\');
    array.push_back(c);
  }
  array.push_back('"');
}

}  // namespace murvale::database
