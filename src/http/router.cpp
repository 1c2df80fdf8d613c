/*
 * Registration compiles path templates into segments and keeps them in a tree of groups, which
 * Rebuild flattens into one list of raw pointers in matching order. A request goes through match,
 * which scans that list from the front and either picks a route or says why there is none;
 * Dispatch then runs the stored handler, or unrouted builds the redirect, 405 or 404. Registering
 * rewrites the list that matching reads without a lock, so all of it has to happen before requests
 * are dispatched.
 */
#include "http/router.h"

#include "http/path.h"
#include "http/responses.h"

namespace murvale::http {

namespace {

// An empty string becomes "/", so a joined template has at least its leading slash, which Compile
// relies on.
std::string WithLeadingSlash(std::string s) {
  if (s.empty() || s.front() != '/') s.insert(s.begin(), '/');
  return s;
}

// Removes one slash at most; a group at "/" thus contributes nothing, and "/" joined with "/x"
// gives "/x" rather than "//x".
std::string_view WithoutTrailingSlash(std::string_view s) {
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// True when CleanPath(path) == path, decided without building the cleaned copy.
bool IsCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t pos = 1;
  for (;;) {
    std::size_t end = path.find('/', pos);
    std::string_view segment =
        path.substr(pos, (end == std::string_view::npos ? path.size() : end) - pos);
    if (segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) return true;  // a trailing "/" leaves "" here: fine
    // An empty segment that is not the last one is a doubled slash, as in "/a//b".
    if (segment.empty()) return false;
    pos = end + 1;
  }
}

}  // namespace

struct RouteGroup::Route {
  struct Segment {
    std::string text;  // the literal, or the variable's name
    bool variable = false;
  };

  bool prefixRoute = false;
  std::string method;
  std::string pattern;            // the full template, or the prefix of a prefix route
  std::string prefix;             // prefix routes only
  std::vector<Segment> segments;  // the template after its leading "/", split at "/"
  std::size_t variables = 0;
  // What every path it matches starts with: the template up to its first variable, or the
  // whole of it when it has none. Most paths differ from most routes there, which one compare
  // tells; an unknown path is compared with every route.
  std::string head;
  Handler handler;  // already wrapped in the middlewares

  // "/a/{id}/b" gives the segments "a", the variable "id" and "b", with head "/a/"; "/a/" gives
  // "a" and an empty last segment, so it stays distinct from "/a".
  static Route Compile(std::string_view path) {
    Route r;
    path.remove_prefix(1);  // templates always start with "/"
    for (;;) {
      std::size_t slash = path.find('/');
      std::string_view text = path.substr(0, slash);
      Segment s;
      // A bare "{}" has no name between its braces and is kept as literal text.
      if (text.size() > 2 && text.front() == '{' && text.back() == '}') {
        s.text = std::string(text.substr(1, text.size() - 2));
        s.variable = true;
        ++r.variables;
      } else {
        s.text = std::string(text);
      }
      r.segments.push_back(std::move(s));
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
    r.head = "/";
    for (const Segment& s : r.segments) {
      if (s.variable) break;
      r.head.append(s.text);
      // The slash after the last segment is left out, so that without variables the head equals
      // the whole template and Matches can compare it for equality.
      if (&s != &r.segments.back()) r.head.push_back('/');
    }
    return r;
  }

  // `path` starts with "/". Walks the segments in step with the template, without allocating.
  bool Matches(std::string_view path) const {
    if (variables == 0) return path == head;
    if (!path.starts_with(head)) return false;
    std::size_t pos = 1;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      std::size_t end = path.find('/', pos);
      bool last = end == std::string_view::npos;
      if (last) end = path.size();
      std::string_view part = path.substr(pos, end - pos);
      const Segment& s = segments[i];
      // A variable needs at least one byte: "/a/" does not match "/a/{id}".
      if (s.variable ? part.empty() : part != s.text) return false;
      // Path and template must run out at the same segment, so "/a/7/x" fails against "/a/{id}".
      // This also keeps the next turn from starting past the end of the path.
      if (last != (i + 1 == segments.size())) return false;
      pos = end + 1;
    }
    return true;
  }

  // Expects a path that Matches accepted: it takes the segments by position and does not check the
  // literals or the segment count again.
  void Capture(std::string_view path, std::vector<std::pair<std::string, std::string>>& out) const {
    out.clear();
    out.reserve(variables);
    std::size_t pos = 1;
    for (const Segment& s : segments) {
      std::size_t end = path.find('/', pos);
      if (end == std::string_view::npos) end = path.size();
      if (s.variable) out.emplace_back(s.text, std::string(path.substr(pos, end - pos)));
      pos = end + 1;
    }
  }
};

RouteGroup::RouteGroup(Router* router, std::string prefix, std::vector<Middleware> chain)
    : router_(router), prefix_(std::move(prefix)), chain_(std::move(chain)) {}

// Defined here because destroying the entries needs the complete Route, which the header only
// declares.
RouteGroup::~RouteGroup() = default;

RouteGroup& RouteGroup::Group(std::string prefix, std::vector<Middleware> middlewares) {
  std::string full =
      std::string(WithoutTrailingSlash(prefix_)) + WithLeadingSlash(std::move(prefix));
  // The parent's chain is copied first, so its middlewares stay outside the new ones.
  std::vector<Middleware> chain = chain_;
  chain.insert(chain.end(), std::make_move_iterator(middlewares.begin()),
               std::make_move_iterator(middlewares.end()));
  // The constructor is private, which rules out std::make_unique.
  auto group =
      std::unique_ptr<RouteGroup>(new RouteGroup(router_, std::move(full), std::move(chain)));
  // The group lives on the heap, so this reference survives the move into the entries and their
  // later growth.
  RouteGroup& ref = *group;
  entries_.emplace_back(std::move(group));
  router_->Rebuild();
  return ref;
}

void RouteGroup::Handle(std::string method, std::string path, Handler handler) {
  std::string full = std::string(WithoutTrailingSlash(prefix_)) + WithLeadingSlash(std::move(path));
  auto route = std::make_unique<Route>(Route::Compile(full));
  route->method = std::move(method);
  route->pattern = full;
  // The body is read only once the middlewares have let the request through: a request they
  // refuse (no session) never makes the server hold its body.
  handler = ReadingBody(std::move(handler));
  // Wrapping once here keeps the per-request cost to the calls the middlewares make.
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) handler = (*it)(std::move(handler));
  route->handler = std::move(handler);
  entries_.emplace_back(std::move(route));
  router_->Rebuild();
}

Router::Router() : root_(new RouteGroup(this, "", {})) {}

Router::~Router() = default;

RouteGroup& Router::Group(std::string prefix, std::vector<Middleware> middlewares) {
  return root_->Group(std::move(prefix), std::move(middlewares));
}

void Router::Handle(std::string method, std::string path, Handler handler) {
  root_->Handle(std::move(method), std::move(path), std::move(handler));
}

void Router::HandlePrefix(std::string prefix, Handler handler) {
  // Nothing is compiled here: the segments stay empty, and match and Dispatch test prefixRoute
  // before using them.
  auto route = std::make_unique<RouteGroup::Route>();
  route->prefixRoute = true;
  // The prefix is compared as plain text, not by segment: "/files" also takes "/filesystem", while
  // "/files/" does not.
  route->prefix = WithLeadingSlash(std::move(prefix));
  route->pattern = route->prefix;
  route->handler = std::move(handler);
  root_->entries_.emplace_back(std::move(route));
  Rebuild();
}

// Starts afresh on each registration, since a route added to an early group belongs before routes
// registered after that group was created, not at the end.
void Router::Rebuild() {
  routes_.clear();
  auto walk = [this](const RouteGroup& group, auto& self) -> void {
    for (const RouteGroup::Entry& entry : group.entries_) {
      if (const auto* route = std::get_if<std::unique_ptr<RouteGroup::Route>>(&entry)) {
        routes_.push_back(route->get());
      } else {
        // The lambda receives itself as an argument because it cannot name itself to recurse.
        self(*std::get<std::unique_ptr<RouteGroup>>(entry), self);
      }
    }
  };
  walk(*root_, walk);
}

// Sets the outcome on every return, so callers may pass it uninitialised.
const RouteGroup::Route* Router::match(const Request& request, Outcome& outcome) const {
  const std::string& path = request.path;
  if (!IsCleanPath(path)) {
    outcome = Outcome::kRedirect;
    return nullptr;
  }
  bool otherMethod = false;
  for (const RouteGroup::Route* route : routes_) {
    if (route->prefixRoute) {
      if (!path.starts_with(route->prefix)) continue;
      outcome = Outcome::kRoute;
      return route;
    }
    if (!route->Matches(path)) continue;
    if (route->method != request.method) {
      // The scan goes on, as a later route may still accept the method. With GET "/a" followed by
      // the prefix "/", a POST to "/a" reaches the prefix handler instead of ending in 405.
      otherMethod = true;
      continue;
    }
    outcome = Outcome::kRoute;
    return route;
  }
  outcome = otherMethod ? Outcome::kWrongMethod : Outcome::kNotFound;
  return nullptr;
}

Response Router::unrouted(const Request& request, Outcome outcome) {
  Response r;
  switch (outcome) {
    case Outcome::kRedirect: {
      r.status = 301;
      // The path is held decoded and must be escaped again, whereas the raw query was never
      // decoded and is appended as it came.
      std::string location = EscapePath(CleanPath(request.path));
      if (!request.rawQuery.empty()) {
        location.push_back('?');
        location.append(request.rawQuery);
      }
      r.headers.push_back(Header{"Location", std::move(location)});
      return r;
    }
    case Outcome::kWrongMethod:
      r.status = 405;
      return r;
    default:
      return ErrorResponse(404, "404 page not found");
  }
}

Response Router::Dispatch(Request& request) const {
  Outcome outcome;
  const RouteGroup::Route* route = match(request, outcome);
  if (route == nullptr) {
    request.route = {};
    return unrouted(request, outcome);
  }
  request.route = route->pattern;
  // Cleared for prefix routes too, which skip Capture, so parameters from an earlier use of the
  // request do not linger.
  request.params.clear();
  if (!route->prefixRoute) route->Capture(request.path, request.params);
  return route->handler(request);
}

std::optional<Response> Router::AnswerUnrouted(const Request& request) const {
  Outcome outcome;
  if (match(request, outcome) != nullptr) return std::nullopt;
  return unrouted(request, outcome);
}

std::vector<RouteEntry> Router::Routes() const {
  std::vector<RouteEntry> out;
  out.reserve(routes_.size());
  for (const RouteGroup::Route* route : routes_) {
    // A prefix route is listed with an empty method, as it matches whatever the method.
    out.push_back({route->prefixRoute ? std::string_view() : std::string_view(route->method),
                   route->pattern, route->prefixRoute});
  }
  return out;
}

Handler Router::AsHandler() const {
  return [this](Request& request) { return Dispatch(request); };
}

}  // namespace murvale::http
