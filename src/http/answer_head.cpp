#include "http/answer_head.h"

#include <ctime>
#include <limits>

#include "http/dates.h"
#include "http/grammar.h"
#include "http/responses.h"

namespace murvale::http {

namespace {

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  // A line break in a value would let it forge further fields or end the header section. Few
  // values hold a byte as low as '\r', which one compare a byte tells; only those are mended
  // byte by byte (doing so for every value was the costliest part of a small answer's head).
  bool low = false;
  for (char c : value) low |= static_cast<unsigned char>(c) <= '\r';
  if (!low) {
    out.append(value);
  } else {
    for (char c : value) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
  }
  out.append("\r\n");
}

}  // namespace

bool StatusAllowsBody(int status) { return status >= 200 && status != 204 && status != 304; }

AnswerHead WriteAnswerHead(const Response& r, const AnswerHeadFlags& flags, std::string_view date) {
  AnswerHead out;
  bool close = flags.close;
  std::string& head = out.text;
  head.reserve(256);
  head.append("HTTP/1.1 ");
  head.append(std::to_string(r.status));
  head.push_back(' ');
  std::string_view reason = ReasonPhrase(r.status);
  // With no known phrase, a status of 599 gives "HTTP/1.1 599 status code 599".
  head.append(reason.empty() ? "status code " + std::to_string(r.status) : std::string(reason));
  head.append("\r\n");

  bool hasDate = false;
  // A view into r.headers; if the handler set several lengths, the last one counts.
  std::string_view handlerLength;
  for (const Header& h : r.headers) {
    if (NameEquals(h.name, "Content-Length")) {
      handlerLength = h.value;
      continue;
    }
    if (NameEquals(h.name, "Transfer-Encoding")) continue;
    if (NameEquals(h.name, "Connection")) {
      // The handler can ask for a close but cannot undo one the caller decided on.
      if (HasToken(h.value, "close")) close = true;
      continue;
    }
    if (!IsToken(h.name)) continue;
    if (NameEquals(h.name, "Date")) hasDate = true;
    AppendField(head, h.name, h.value);
  }
  if (!hasDate) AppendField(head, "Date", date);

  if (StatusAllowsBody(r.status)) {
    // A HEAD answer keeps the length its handler set; otherwise the length of the body.
    if (!flags.sendBody && AllDigits(TrimBlanks(handlerLength))) {
      AppendField(head, "Content-Length", TrimBlanks(handlerLength));
    } else if (flags.sendBody || flags.bodyLength > 0) {
      // An empty body that is sent still gets "Content-Length: 0", which tells the peer that
      // nothing follows.
      AppendField(head, "Content-Length", std::to_string(flags.bodyLength));
    }
  }
  if (close) {
    AppendField(head, "Connection", "close");
  } else if (flags.version == 10) {
    // HTTP/1.1 connections persist by default, so only a 1.0 peer has to be told.
    AppendField(head, "Connection", "keep-alive");
  }
  head.append("\r\n");
  out.close = close;
  return out;
}

// The reference is to this thread's own string, so no lock is needed, but a later call on the same
// thread may change the text.
const std::string& CurrentHttpDate() {
  thread_local std::int64_t cachedSecond = std::numeric_limits<std::int64_t>::min();
  thread_local std::string cached;
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  if (now != cachedSecond) {
    cached = HttpDate(now);
    cachedSecond = now;
  }
  return cached;
}

}  // namespace murvale::http
