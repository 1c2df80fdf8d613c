#include "http/sniff.h"

#include <array>
#include <cstdint>
#include <string>

namespace murvale::http {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";

bool isWhitespace(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

bool isTagTerminating(unsigned char c) { return c == 0x20 || c == 0x3E; }

bool isBinaryDataByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

std::size_t skipWhitespace(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size() && isWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  return i;
}

// Byte-for-byte comparison where mask[i] selects the bits of data[i] that count; an empty mask
// means every bit counts.
bool maskedMatch(std::string_view data, std::size_t at, std::string_view pattern,
                 std::string_view mask) {
  if (data.size() < at || data.size() - at < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    unsigned char m = mask.empty() ? 0xFF : static_cast<unsigned char>(mask[i]);
    if ((static_cast<unsigned char>(data[at + i]) & m) != static_cast<unsigned char>(pattern[i]))
      return false;
  }
  return true;
}

// The HTML markers compare letters without regard to case and must be followed by a byte that
// ends a tag name, so "<BRAND" or "<Pizza" is not taken for markup.
bool htmlMatch(std::string_view data, std::string_view tag) {
  std::size_t at = skipWhitespace(data);
  if (data.size() - at < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[at + i]);
    unsigned char t = static_cast<unsigned char>(tag[i]);
    if (t >= 'A' && t <= 'Z') c &= 0xDF;
    if (c != t) return false;
  }
  return isTagTerminating(static_cast<unsigned char>(data[at + tag.size()]));
}

std::uint32_t bigEndian32(std::string_view data) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(data[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(data[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(data[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(data[3]));
}

// An ISO base media file whose leading "ftyp" box names an "mp4" brand, as major brand or as
// one of the compatible brands (the minor version word at offset 12 is skipped).
bool mp4Match(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t boxSize = bigEndian32(data);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  for (std::size_t at = 16; at < boxSize; at += 4) {
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Width of the EBML variable-length integer starting at data[at]: one more than the number of
// leading zero bits of its first byte, at most 8.
std::size_t vintWidth(std::string_view data, std::size_t at) {
  unsigned mask = 0x80;
  std::size_t width = 1;
  while (width < 8 && width < data.size() && (static_cast<unsigned char>(data[at]) & mask) == 0) {
    mask >>= 1;
    ++width;
  }
  return width;
}

// An EBML header whose DocType element (id 0x42 0x82), found among the first bytes, holds
// "webm", possibly after zero padding.
bool webmMatch(std::string_view data) {
  if (data.size() < 4 || data.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  std::size_t at = 4;
  while (at < data.size() && at < 38) {
    if (data.substr(at, 2) == "\x42\x82"sv) {
      at += 2;
      if (at >= data.size()) break;
      at += vintWidth(data, at);
      if (at + 4 >= data.size()) break;
      std::size_t p = at;
      while (p < data.size() && data[p] == '\0') ++p;
      if (data.substr(p, 4) == "webm") return true;
    }
    ++at;
  }
  return false;
}

// Embedded OpenType: 34 bytes of header fields of any value, then "LP".
bool eotMatch(std::string_view data) { return data.size() >= 36 && data.substr(34, 2) == "LP"; }

// "RIFF" / "FORM", a chunk size of any value, then the form type: the size bytes do not count.
constexpr std::string_view kChunkMask =
    "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv;

struct Signature {
  std::string_view pattern;
  std::string_view mask;  // empty: all bits count
  std::string_view type;
  bool (*match)(std::string_view) = nullptr;  // set for the signatures that are not a pattern
};

// The tables in the order the browsers apply them; the first match wins. MP3 frames without an
// ID3 tag are not recognised: a frame-sync check on arbitrary bytes misjudges too much binary
// data for a server that answers with what it says.
const std::array kSignatures = {
    Signature{"%PDF-", "", "application/pdf"},
    Signature{"%!PS-Adobe-", "", "application/postscript"},
    Signature{"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    Signature{"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    Signature{"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, kText},
    // Images.
    Signature{"\x00\x00\x01\x00"sv, "", "image/x-icon"},
    Signature{"\x00\x00\x02\x00"sv, "", "image/x-icon"},
    Signature{"BM", "", "image/bmp"},
    Signature{"GIF87a", "", "image/gif"},
    Signature{"GIF89a", "", "image/gif"},
    Signature{"RIFF\x00\x00\x00\x00WEBPVP"sv, kChunkMask, "image/webp"},
    Signature{"\x89PNG\x0D\x0A\x1A\x0A"sv, "", "image/png"},
    Signature{"\xFF\xD8\xFF"sv, "", "image/jpeg"},
    // Audio and video.
    Signature{"FORM\0\0\0\0AIFF"sv, kChunkMask.substr(0, 12), "audio/aiff"},
    Signature{"ID3", "", "audio/mpeg"},
    Signature{"OggS\x00"sv, "", "application/ogg"},
    Signature{"MThd\x00\x00\x00\x06"sv, "", "audio/midi"},
    Signature{"RIFF\0\0\0\0AVI "sv, kChunkMask.substr(0, 12), "video/avi"},
    Signature{"RIFF\x00\x00\x00\x00WAVE"sv, kChunkMask.substr(0, 12), "audio/wave"},
    Signature{"", "", "video/mp4", mp4Match},
    Signature{"", "", "video/webm", webmMatch},
    // Fonts.
    Signature{"", "", "application/vnd.ms-fontobject", eotMatch},
    Signature{"\x00\x01\x00\x00"sv, "", "font/ttf"},
    Signature{"OTTO", "", "font/otf"},
    Signature{"ttcf", "", "font/collection"},
    Signature{"wOFF", "", "font/woff"},
    Signature{"wOF2", "", "font/woff2"},
    // Archives.
    Signature{"\x1F\x8B\x08"sv, "", "application/x-gzip"},
    Signature{"PK\x03\x04"sv, "", "application/zip"},
    Signature{"Rar!\x1A\x07\x00"sv, "", "application/x-rar-compressed"},
    Signature{"Rar!\x1A\x07\x01\x00"sv, "", "application/x-rar-compressed"},
    Signature{"\0asm"sv, "", "application/wasm"},
};

constexpr std::array<std::string_view, 17> kHtmlTags = {"<!DOCTYPE HTML",
                                                        "<HTML",
                                                        "<HEAD",
                                                        "<SCRIPT",
                                                        "<IFRAME",
                                                        "<H1",
                                                        "<DIV",
                                                        "<FONT",
                                                        "<TABLE",
                                                        "<A",
                                                        "<STYLE",
                                                        "<TITLE",
                                                        "<B",
                                                        "<BODY",
                                                        "<BR",
                                                        "<P",
                                                        "<!--"};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace

std::string_view SniffContentType(std::string_view data) {
  data = data.substr(0, kSniffLength);

  for (std::string_view tag : kHtmlTags) {
    if (htmlMatch(data, tag)) return kHtml;
  }
  if (maskedMatch(data, skipWhitespace(data), "<?xml", "")) return "text/xml; charset=utf-8";

  for (const Signature& sig : kSignatures) {
    if (sig.match != nullptr ? sig.match(data) : maskedMatch(data, 0, sig.pattern, sig.mask))
      return sig.type;
  }

  for (char c : data) {
    if (isBinaryDataByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return kText;
}

std::string_view ContentTypeByExtension(std::string_view ext) {
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", kHtml},
      {".html", kHtml},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", kText},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  if (ext.size() > 8) return "";
  std::string folded;
  for (char c : ext) folded.push_back(lower(c));
  for (const Entry& e : kTypes) {
    if (e.ext == folded) return e.type;
  }
  return "";
}

}  // namespace murvale::http
