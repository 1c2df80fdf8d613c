/*
 * Looks up header fields and path variables, sizes response bodies, and passes body reads on to
 * the request's source. Lookups scan in order and return views into the stored strings, valid only
 * while those strings are neither changed nor destroyed. Set leaves one field of a name, while Add
 * may leave several, of which HeaderValue gives the first.
 */
#include "http/message.h"

#include <algorithm>

namespace murvale::http {

std::optional<std::string_view> Request::HeaderValue(std::string_view name) const {
  for (const Header& h : headers) {
    if (NameEquals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::string_view Request::Param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    // Case matters here, unlike in header names.
    if (key == name) return value;
  }
  return {};
}

std::uint64_t Response::BodyLength() const {
  if (parts.empty()) return body.size();
  std::uint64_t length = 0;
  for (const BodyPart& part : parts) {
    if (const auto* text = std::get_if<std::string>(&part)) {
      length += text->size();
    } else if (const auto* file = std::get_if<FileBody>(&part)) {
      length += file->length;
    } else {
      length += std::get<StreamBody>(part).length;
    }
  }
  return length;
}

// Unlike BodyLength, this counts `body` even when `parts` replaces it, since that text still takes
// memory.
std::uint64_t Response::HeldBytes() const {
  std::uint64_t held = body.size();
  std::uint64_t piece = 0;  // streamed regions are read one piece at a time
  for (const BodyPart& part : parts) {
    if (const auto* text = std::get_if<std::string>(&part)) held += text->size();
    if (const auto* stream = std::get_if<StreamBody>(&part)) {
      // The largest piece counts, not the sum: regions of 100 KiB and 1 MiB add 256 KiB.
      piece = std::max(piece, std::min(stream->length, kStreamPiece));
    }
  }
  return held + piece;
}

// Without a source this returns nothing and leaves `body` as it is.
std::optional<Response> Request::ReadBody() {
  // The source stays with the request: it accounts for the memory the body holds.
  return bodySource ? bodySource->ReadInto(body) : std::nullopt;
}

Handler ReadingBody(Handler handler) {
  return [handler = std::move(handler)](Request& request) {
    if (std::optional<Response> refused = request.ReadBody()) return std::move(*refused);
    return handler(request);
  };
}

void Response::Set(std::string name, std::string value) {
  auto first = std::find_if(headers.begin(), headers.end(),
                            [&](const Header& h) { return NameEquals(h.name, name); });
  if (first == headers.end()) {
    headers.push_back(Header{std::move(name), std::move(value)});
    return;
  }
  // Keep the first field's position so the header order a handler built stays stable.
  first->name = std::move(name);
  first->value = std::move(value);
  // Compares with first->name because `name` has been moved from; starting after `first` keeps the
  // field just written.
  auto rest = std::remove_if(std::next(first), headers.end(),
                             [&](const Header& h) { return NameEquals(h.name, first->name); });
  headers.erase(rest, headers.end());
}

void Response::Add(std::string name, std::string value) {
  headers.push_back(Header{std::move(name), std::move(value)});
}

std::optional<std::string_view> Response::HeaderValue(std::string_view name) const {
  for (const Header& h : headers) {
    if (NameEquals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

}  // namespace murvale::http
