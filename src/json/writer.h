#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace murvale::json {

// Streams an indented JSON document into a string: two blanks per level, every element and key
// on its own line, ": " after keys, empty containers as "[]" / "{}", no trailing newline.
// Strings are escaped for safe embedding in HTML ("<", ">", "&" as \u003c, \u003e, \u0026),
// U+2028/U+2029 are escaped, and invalid UTF-8 is written as \ufffd.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void BeginObject() { open('{'); }
  void EndObject() { close('}'); }
  void BeginArray() { open('['); }
  void EndArray() { close(']'); }
  void Key(std::string_view key);
  void String(std::string_view text);
  void Null() { scalar("null"); }
  void Bool(bool value) { scalar(value ? "true" : "false"); }
  // For callers that format a value directly into the output (times, ids): positions the
  // writer for a value, then the caller appends the quoted text itself.
  std::string& ValueBuffer() {
    beforeValue();
    return out_;
  }

 private:
  void open(char bracket);
  void close(char bracket);
  void scalar(std::string_view text) {
    beforeValue();
    out_.append(text);
  }
  void beforeValue();
  void newline(std::size_t depth);

  std::string& out_;
  // One entry per open container: whether it has received an element yet.
  std::vector<bool> hasElements_;
  bool afterKey_ = false;
};

// Appends `text` as a quoted JSON string with the escapes described above.
void AppendQuoted(std::string& out, std::string_view text);

}  // namespace murvale::json
