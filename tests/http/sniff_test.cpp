/*
 * Checks two ways of finding a media type: SniffContentType, which looks at leading bytes, and
 * ContentTypeByExtension, which looks at a file name's suffix. Both tests are plain tables walked
 * by a loop, with no shared state, so a row can be added or moved freely. The sniffing table pairs
 * most accepted signatures with near misses, because the fallback matters as much as the match:
 * data with no known signature becomes text/plain, or application/octet-stream once it holds a
 * binary control byte.
 */
#include "http/sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace murvale::http {
namespace {

using namespace std::string_literals;

TEST(SniffContentType, RecognisesSignaturesInOrder) {
  struct Case {
    std::string name;
    // Owned rather than viewed, because some rows are built by concatenation and many hold NUL
    // bytes.
    std::string data;
    std::string_view want;
  };
  // A box that declares 0x18 = 24 bytes and has exactly that many: 4 of size, 8 of "ftypisom", 4
  // zero bytes and 8 of "isommp42". The size is a literal of its own because a hex escape takes
  // every hex digit after it, so "\x18ftyp" would swallow the f.
  const std::string mp4Box = "\0\0\0\x18"s + "ftypisom" + "\0\0\0\0"s + "isommp42";
  // Rows with NUL bytes need the s suffix, since building a string from a plain literal stops at
  // the first NUL. Octal escapes such as \014b and \020AIFF end after three digits, where a hex
  // escape would also take the b or the A. In the last two rows 507 spaces plus the 6 bytes of
  // "<html>" make 513, leaving the closing bracket outside the window, while 506 plus 6 fill it
  // exactly.
  const Case cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"plain text", "Hello, world!\nSecond line\r\n", "text/plain; charset=utf-8"},
      {"text with form feed and escape", "a\014b\033[0m", "text/plain; charset=utf-8"},
      {"binary control byte", "abc\001def", "application/octet-stream"},
      {"vertical tab is binary", "abc\013def", "application/octet-stream"},
      {"html after whitespace", " \t\r\n\x0C<html><body>", "text/html; charset=utf-8"},
      {"html any case", "<HtMl>", "text/html; charset=utf-8"},
      {"doctype", "<!doctype html>", "text/html; charset=utf-8"},
      {"tag ended by space", "<p class=x>", "text/html; charset=utf-8"},
      {"comment", "<!-- note -->", "text/html; charset=utf-8"},
      {"tag prefix of a longer name", "<Bravo>", "text/plain; charset=utf-8"},
      {"tag without terminator", "<html", "text/plain; charset=utf-8"},
      {"xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"pdf after whitespace is not pdf", " %PDF-1.7", "text/plain; charset=utf-8"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\0h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\0"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"gif87a", "GIF87a\x01\0\x01\0"s, "image/gif"},
      {"gif89a", "GIF89a\x01\0\x01\0"s, "image/gif"},
      {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"riff of another form", "RIFF\x24\0\0\0WEBPXX8 "s, "application/octet-stream"},
      {"bmp", "BM\x36\0\0\0"s, "image/bmp"},
      {"icon", "\0\0\1\0\1\0"s, "image/x-icon"},
      {"cursor", "\0\0\2\0\1\0"s, "image/x-icon"},
      {"aiff", "FORM\0\0\0\020AIFFCOMM"s, "audio/aiff"},
      {"mp3 with id3", "ID3\x04\0\0"s, "audio/mpeg"},
      {"ogg", "OggS\0\x02"s, "application/ogg"},
      {"midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
      {"avi", "RIFF\0\0\0\0AVI LIST"s, "video/avi"},
      {"wave", "RIFF\0\0\0\0WAVEfmt "s, "audio/wave"},
      {"mp4 by compatible brand", mp4Box, "video/mp4"},
      {"mp4 box larger than data", "\0\0\0\x40"s + "ftypmp42" + "\0\0\0\0"s,
       "application/octet-stream"},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s, "video/webm"},
      {"matroska is not webm", "\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska\x42\x87"s,
       "application/octet-stream"},
      {"ttf", "\0\1\0\0\0\x0C"s, "font/ttf"},
      {"otf", "OTTO\0\x0C"s, "font/otf"},
      {"font collection", "ttcf\0\1"s, "font/collection"},
      {"woff", "wOFF\0\1"s, "font/woff"},
      {"woff2", "wOF2\0\1"s, "font/woff2"},
      {"embedded opentype", std::string(34, '\x01') + "LP\x02", "application/vnd.ms-fontobject"},
      {"gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\0"s, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\0\xCF"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\1\0\x33"s, "application/x-rar-compressed"},
      {"wasm", "\0asm\1\0\0\0"s, "application/wasm"},
      // Only the first 512 bytes count, for markup and for binary bytes alike.
      {"markup past the window", std::string(512, ' ') + "<html>", "text/plain; charset=utf-8"},
      {"binary past the window", std::string(512, 'a') + "\x01", "text/plain; charset=utf-8"},
      {"markup cut by the window", std::string(507, ' ') + "<html>", "text/plain; charset=utf-8"},
      {"markup ending the window", std::string(506, ' ') + "<html>", "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    // The loop carries on after a mismatch, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SniffContentType(c.data), c.want);
  }
}

// The lookup ignores case (".HTML", ".Jpg") and needs the leading dot: "html" gives the same empty
// result as an unknown or empty extension. Empty thus means "no answer", which is distinct from a
// generic binary type.
TEST(ContentTypeByExtension, KnownAndUnknown) {
  struct Case {
    std::string_view ext;
    std::string_view want;
  };
  const Case cases[] = {
      {".html", "text/html; charset=utf-8"},
      {".HTML", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".Jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".svg", "image/svg+xml"},
      {".pdf", "application/pdf"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".bin", ""},
      {"html", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ext));
    EXPECT_EQ(ContentTypeByExtension(c.ext), c.want);
  }
}

}  // namespace
}  // namespace murvale::http
