#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace murvale::database {

// Distinct statement texts prepared per connection; multi-row inserts of unusual sizes beyond
// this run unprepared rather than grow the cache without bound.
inline constexpr std::size_t kMaxPrepared = 256;

// The statements prepared on one connection, by text. Whoever sends on the connection records
// a prepare as it sends it, and forgets it when the database refused it (or when it never ran,
// skipped after an earlier failure), so that the next use prepares it again.
class PreparedTexts {
 public:
  // The name `sql` was prepared under, or null.
  const std::string* Find(std::string_view sql) const {
    auto it = names_.find(sql);
    return it == names_.end() ? nullptr : &it->second;
  }
  bool Full() const { return names_.size() >= kMaxPrepared; }
  // Records `sql` under a name never used before on this connection, and returns the name.
  const std::string& Add(std::string_view sql);
  void Forget(std::string_view sql);

 private:
  // Looks texts up as views, so that a statement already prepared costs no copy of its text.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> names_;
  std::uint64_t next_ = 0;  // names are never reused
};

}  // namespace murvale::database
