#pragma once

#include <cstddef>
#include <string_view>

namespace murvale::http {

// How many leading bytes of a resource SniffContentType looks at; callers need read no more.
inline constexpr std::size_t kSniffLength = 512;

// The media type of content that came without one, judged from its first kSniffLength bytes
// (more is ignored) by the browsers' content-sniffing rules for resources of unknown type: HTML
// and XML markers (after leading whitespace), PDF, PostScript, byte-order marks, then image,
// audio/video, font and archive signatures, WebAssembly; failing all of those "text/plain;
// charset=utf-8" when no byte is a binary control byte, else "application/octet-stream". Empty
// input counts as text. Never fails; the result is a static string.
std::string_view SniffContentType(std::string_view data);

// The media type served for a file name extension, dot included (".png"); letters of either
// case. "" for an extension this server does not know, so the caller sniffs instead.
std::string_view ContentTypeByExtension(std::string_view ext);

}  // namespace murvale::http
