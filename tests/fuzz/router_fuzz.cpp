// URL paths and route matching. The whole input is a path for the cleaning and escaping
// functions: cleaning is idempotent and yields a canonical path, escaping is undone by
// unescaping. Split at "\n" into method, decoded path and raw query, it is dispatched through a
// router laid out like the server's (groups with middlewares, {var} segments, methods sharing a
// path, a prefix mount), and the answer must be the one a plain reading of the routing rules
// gives: the redirect, the first matching route with its parameters and middlewares, 405 or 404.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "http/path.h"
#include "http/router.h"

namespace murvale::fuzz {
namespace {

struct RouteSpec {
  std::string method;  // "" for the prefix mount
  std::string path;    // the full template, or the prefix
  std::string chain;   // the middlewares it runs in, outermost first
};

// Marks the response with the middleware's name, outermost first.
http::Middleware Mark(std::string name) {
  return [name](http::Handler next) -> http::Handler {
    return [name, next](http::Request& request) {
      http::Response r = next(request);
      auto inner = r.HeaderValue("X-Chain");
      r.Set("X-Chain", inner ? name + "," + std::string(*inner) : name);
      return r;
    };
  };
}

struct Table {
  http::Router router;
  std::vector<RouteSpec> routes;  // in matching order

  Table() {
    auto& api = router.Group("/api/v1/", {Mark("log")});
    Add(api, "POST", "/signup", "log");
    Add(api, "GET", "/logout", "log");
    auto& gated = api.Group("/auth/", {Mark("gate")});
    Add(gated, "GET", "/check", "log,gate");
    Add(gated, "POST", "/friend_request/qr_code", "log,gate");
    Add(gated, "POST", "/friend_request/{requestID}", "log,gate");
    Add(gated, "DELETE", "/friend_request/{requestID}", "log,gate");
    Add(gated, "GET", "/conversations", "log,gate");
    Add(gated, "PUT", "/conversations", "log,gate");
    Add(gated, "POST", "/conversations/{detailID}/image", "log,gate");
    Add(gated, "GET", "/messages/{associationKey}", "log,gate");
    // A later group of the same prefix, and a template with two variables and a trailing "/".
    auto& other = router.Group("/api/v1", {Mark("other")});
    Add(other, "GET", "/{a}/{b}/", "other");
    Add(other, "GET", "/auth/check", "other");  // shadowed by the gated route
    router.Handle("GET", "/", Respond(routes.size()));
    routes.push_back({"GET", "/", ""});
    router.HandlePrefix("/files/", Respond(routes.size()));
    routes.push_back({"", "/files/", ""});
    router.Handle("OPTIONS", "/files/x", Respond(routes.size()));  // behind the prefix mount
    routes.push_back({"OPTIONS", "/files/x", ""});
  }

  static http::Handler Respond(std::size_t index) {
    return [index](http::Request&) {
      http::Response r;
      r.body = std::to_string(index);
      return r;
    };
  }

  void Add(http::Group& group, std::string method, std::string path, std::string chain) {
    std::string full(group.FullPrefix());
    if (!full.empty() && full.back() == '/') full.pop_back();
    group.Handle(method, path, Respond(routes.size()));
    routes.push_back({std::move(method), full + path, std::move(chain)});
  }
};

const Table& Routes() {
  static const Table* table = new Table();
  return *table;
}

// Whether `path` fits the template, and the variables it binds.
std::optional<std::map<std::string, std::string>> Match(std::string_view templ,
                                                        std::string_view path) {
  std::vector<std::string_view> want = Split(templ.substr(1), '/');
  std::vector<std::string_view> got = Split(path.substr(1), '/');
  if (want.size() != got.size()) return std::nullopt;
  std::map<std::string, std::string> vars;
  for (std::size_t i = 0; i < want.size(); ++i) {
    std::string_view w = want[i];
    if (w.size() > 2 && w.front() == '{' && w.back() == '}') {
      if (got[i].empty()) return std::nullopt;
      vars[std::string(w.substr(1, w.size() - 2))] = std::string(got[i]);
    } else if (w != got[i]) {
      return std::nullopt;
    }
  }
  return vars;
}

void CheckDispatch(std::string_view method, std::string_view path, std::string_view query) {
  const Table& table = Routes();
  http::Request request;
  request.method = std::string(method);
  request.path = std::string(path);
  request.rawPath = http::EscapePath(path);
  request.rawQuery = std::string(query);
  http::Response r = table.router.Dispatch(request);

  std::string clean = http::CleanPath(path);
  if (clean != path) {
    std::string location = http::EscapePath(clean);
    if (!query.empty()) location += "?" + std::string(query);
    FUZZ_CHECK(r.status == 301, path);
    FUZZ_CHECK(r.HeaderValue("Location") == location, location);
    return;
  }

  bool otherMethod = false;
  for (std::size_t i = 0; i < table.routes.size(); ++i) {
    const RouteSpec& route = table.routes[i];
    std::optional<std::map<std::string, std::string>> vars;
    if (route.method.empty()) {
      if (path.starts_with(route.path)) vars.emplace();
    } else {
      vars = Match(route.path, path);
    }
    if (!vars) continue;
    if (!route.method.empty() && route.method != method) {
      otherMethod = true;
      continue;
    }
    FUZZ_CHECK(r.status == 200 && r.body == std::to_string(i), path);
    std::optional<std::string_view> chain = r.HeaderValue("X-Chain");
    FUZZ_CHECK(chain.value_or("") == route.chain, path);
    FUZZ_CHECK(request.params.size() == vars->size(), path);
    for (const auto& [name, value] : *vars) FUZZ_CHECK(request.Param(name) == value, value);
    return;
  }
  FUZZ_CHECK(r.status == (otherMethod ? 405 : 404), path);
}

void CheckPathFunctions(std::string_view path) {
  std::string clean = http::CleanPath(path);
  FUZZ_CHECK(!clean.empty() && clean.front() == '/', clean);
  FUZZ_CHECK(http::CleanPath(clean) == clean, clean);
  FUZZ_CHECK(clean.find("//") == std::string::npos, clean);
  for (std::string_view segment : Split(clean, '/')) {
    FUZZ_CHECK(segment != "." && segment != "..", clean);
  }
  if (!path.empty() && path.back() == '/' && clean != "/") FUZZ_CHECK(clean.back() == '/', clean);

  std::string escaped = http::EscapePath(path);
  for (char c : escaped) {
    auto u = static_cast<unsigned char>(c);
    FUZZ_CHECK(u > 0x20 && u < 0x7f && c != '?' && c != '#' && c != ' ', escaped);
  }
  auto back = http::UnescapePath(escaped);
  FUZZ_CHECK(back && *back == path, escaped);
  if (auto unescaped = http::UnescapePath(path)) FUZZ_CHECK(unescaped->size() <= path.size(), path);
}

}  // namespace
}  // namespace murvale::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace murvale;
  std::string_view text = fuzz::AsText(data, size);
  fuzz::CheckPathFunctions(text);
  std::vector<std::string_view> parts = fuzz::Split(text, '\n', 3);
  if (parts.size() >= 2) fuzz::CheckDispatch(parts[0], parts[1], parts.size() > 2 ? parts[2] : "");
  return 0;
}
