#include "database/pg/prepared.h"

namespace murvale::database {

const std::string& PreparedTexts::Add(std::string_view sql) {
  // Appending rather than concatenating sidesteps a false -Wrestrict warning of GCC 12.
  std::string name = "s";
  name += std::to_string(next_++);
  return names_.insert_or_assign(std::string(sql), std::move(name)).first->second;
}

void PreparedTexts::Forget(std::string_view sql) {
  auto it = names_.find(sql);
  if (it != names_.end()) names_.erase(it);
}

}  // namespace murvale::database
