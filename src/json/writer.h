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

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view key);
  void String(std::string_view text);
  void Null() { Scalar("null"); }
  void Bool(bool value) { Scalar(value ? "true" : "false"); }
  // For callers that format a value directly into the output (times, ids): positions the
  // writer for a value, then the caller appends the quoted text itself.
  std::string& ValueBuffer() {
    BeforeValue();
    return out_;
  }

 private:
  void Open(char bracket);
  void Close(char bracket);
  void Scalar(std::string_view text) {
    BeforeValue();
    out_.append(text);
  }
  void BeforeValue();
  void Newline(std::size_t depth);

  std::string& out_;
  // One entry per open container: whether it has received an element yet.
  std::vector<bool> hasElements_;
  bool afterKey_ = false;
};

// Appends `text` as a quoted JSON string with the escapes described above.
void AppendQuoted(std::string& out, std::string_view text);

}  // namespace murvale::json
