/*
 * Turns events into text and text back into events, in two forms. Clients get JSON frames of one
 * object each, and send requests that ParseRequest either accepts or answers with an error
 * message. Instances exchange compact arrays: PackNotifications writes events with Packed and
 * groups them into payloads, and ReadNotification takes them apart with Unpacked, so a change to
 * one array layout needs the same change in the other. Nothing here keeps state between calls.
 */
#include "events/event.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "json/reader.h"
#include "json/writer.h"

namespace murvale::events {

namespace {

namespace bj = boost::json;

// Kinds that are no client's frame give an empty type; nothing here rejects them, so the caller
// has to keep them away from EventFrame.
std::string_view TypeOf(Event::Kind kind) {
  switch (kind) {
    case Event::Kind::kMessage:
      return "message";
    case Event::Kind::kFriendRequest:
      return "friend_request";
    case Event::Kind::kConversation:
      return "conversation";
    case Event::Kind::kSessionEnded:
    case Event::Kind::kLost:
      break;
  }
  return "";
}

// `v` must hold a string, since get_string does not convert. The view points into `v`, so callers
// copy what they keep.
std::string_view Text(const bj::value& v) {
  const bj::string& s = v.get_string();
  return {s.data(), s.size()};
}

// A notification event: [kind, target, id] or, for messages, [kind, target, id, created_at].
bj::array Packed(const Event& e) {
  bj::array a;
  // The kind travels as its enumerator's character, which makes those values part of the format
  // between instances.
  a.emplace_back(bj::string(1, static_cast<char>(e.kind)));
  a.emplace_back(bj::string(e.target));
  a.emplace_back(bj::string(e.id));
  if (e.kind == Event::Kind::kMessage) a.emplace_back(bj::string(e.createdAt));
  return a;
}

std::optional<Event> Unpacked(const bj::value& v) {
  const bj::array* a = v.if_array();
  if (a == nullptr || a->size() < 3 || a->size() > 4) return std::nullopt;
  // Checked before the first Text call, which needs a string.
  for (const bj::value& part : *a) {
    if (!part.is_string()) return std::nullopt;
  }
  std::string_view kind = Text((*a)[0]);
  if (kind.size() != 1) return std::nullopt;
  Event e;
  switch (kind[0]) {
    case 'm':
      if (a->size() != 4) return std::nullopt;
      e.kind = Event::Kind::kMessage;
      e.createdAt = Text((*a)[3]);
      break;
    case 'f':
    case 'c':
    case 's':
    case 'r':
      if (a->size() != 3) return std::nullopt;
      // The case labels above admit just characters that are enumerators, so the cast cannot yield
      // an unknown kind.
      e.kind = static_cast<Event::Kind>(kind[0]);
      break;
    default:
      return std::nullopt;
  }
  e.target = Text((*a)[1]);
  e.id = Text((*a)[2]);
  return e;
}

}  // namespace

std::string EventFrame(const Event& event) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("type");
  w.String(TypeOf(event.kind));
  if (event.kind == Event::Kind::kMessage) {
    w.Key("association_key");
    w.String(event.target);
  }
  w.Key("id");
  w.String(event.id);
  if (event.kind == Event::Kind::kMessage) {
    w.Key("created_at");
    w.String(event.createdAt);
  }
  w.EndObject();
  return out;
}

std::string ErrorFrame(std::string_view message) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("type");
  w.String("error");
  w.Key("message");
  w.String(message);
  w.EndObject();
  return out;
}

std::string ResyncFrame() {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("type");
  w.String("resync");
  w.EndObject();
  return out;
}

std::string AcknowledgementFrame(bool subscribe, const std::vector<std::string>& keys) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("type");
  w.String(subscribe ? "subscribed" : "unsubscribed");
  w.Key("keys");
  w.BeginArray();
  for (const std::string& key : keys) w.String(key);
  w.EndArray();
  w.EndObject();
  return out;
}

std::variant<Request, std::string> ParseRequest(std::string_view frame) {
  json::DecodeBudget budget(frame.size());
  auto parsed = json::ParseWholeBody(frame, &budget);
  if (!parsed) return std::string("not JSON");
  const bj::object* object = parsed->if_object();
  if (object == nullptr) return std::string("not a JSON object");
  constexpr std::string_view kShape =
      R"(expected {"subscribe": [keys]} or {"unsubscribe": [keys]})";
  // Exactly one member also makes the read of begin() below valid: an empty object stops here, as
  // does one with both names.
  if (object->size() != 1) return std::string(kShape);
  const auto& [name, value] = *object->begin();
  Request request;
  if (name == "subscribe") {
    request.subscribe = true;
  } else if (name == "unsubscribe") {
    request.subscribe = false;
  } else {
    return std::string(kShape);
  }
  const bj::array* keys = value.if_array();
  // An empty array passes and gives a request without keys.
  if (keys == nullptr) return std::string(kShape);
  request.keys.reserve(keys->size());
  for (const bj::value& key : *keys) {
    if (!key.is_string() || key.get_string().empty()) {
      return std::string("keys must be non-empty strings");
    }
    // Measured as stored: a byte that is no UTF-8 becomes the three of U+FFFD.
    std::string text = json::StringText(key.get_string());
    // A key of 86 such bytes measures 3 * 86 = 258 and is refused, though it arrived as 86.
    if (text.size() > kMaxKeyBytes) {
      return "keys must be at most " + std::to_string(kMaxKeyBytes) + " bytes";
    }
    request.keys.push_back(std::move(text));
  }
  return request;
}

// Serializing the id quotes and escapes it. PackNotifications opens its payloads with this same
// text, so a comparison of prefixes holds byte for byte.
std::string NotificationHead(std::string_view instance) {
  return R"({"i":)" + bj::serialize(bj::string(instance)) + R"(,"e":[)";
}

std::vector<Payload> PackNotifications(std::string_view instance, const std::vector<Event>& events,
                                       std::size_t& oversized, std::size_t maxPayload) {
  // {"i":"<instance>","e":[ev,ev,...]}: the frame around the events, then each event's text
  // and a comma between two.
  const std::string head = NotificationHead(instance);
  constexpr std::string_view kTail = "]}";
  std::vector<Payload> out;
  Payload current;
  for (const Event& e : events) {
    std::string text = bj::serialize(Packed(e));
    // The event is measured alone in a payload. One that is too long is skipped without closing
    // `current`, so later events can still join it. `oversized` is added to, never reset here.
    if (head.size() + text.size() + kTail.size() > maxPayload) {
      ++oversized;
      continue;
    }
    // `current.text` has no tail yet, so the comma, the event and the tail are all added. With
    // instance a1 the head takes 15 bytes and ["c","u1","7"] takes 14: two such events need 29 + 1
    // + 14 + 2 = 46, so a limit of 45 puts the second in a new payload.
    if (current.events > 0 && current.text.size() + 1 + text.size() + kTail.size() > maxPayload) {
      current.text.append(kTail);
      out.push_back(std::move(current));
      current = Payload{};
    }
    current.text.append(current.events == 0 ? head : ",");
    current.text.append(text);
    ++current.events;
  }
  // Closes the last payload; when no event fitted, none is written.
  if (current.events > 0) {
    current.text.append(kTail);
    out.push_back(std::move(current));
  }
  return out;
}

std::optional<Notification> ReadNotification(std::string_view payload) {
  auto parsed = json::ParseWholeBody(payload);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const bj::object& o = parsed->get_object();
  const bj::value* instance = o.if_contains("i");
  const bj::value* list = o.if_contains("e");
  if (instance == nullptr || !instance->is_string() || list == nullptr || !list->is_array()) {
    return std::nullopt;
  }
  Notification n;
  n.instance = Text(*instance);
  for (const bj::value& v : list->get_array()) {
    auto e = Unpacked(v);
    // One malformed event rejects the whole payload, so a caller never acts on part of it.
    if (!e) return std::nullopt;
    n.events.push_back(std::move(*e));
  }
  return n;
}

}  // namespace murvale::events
