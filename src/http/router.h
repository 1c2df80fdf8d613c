#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/message.h"

namespace murvale::http {

class Router;

// Routes that share a path prefix and middlewares. Obtained from Router::Group or
// RouteGroup::Group; the router owns it and the reference stays valid as long as the router.
class RouteGroup {
 public:
  ~RouteGroup();
  RouteGroup(const RouteGroup&) = delete;
  RouteGroup& operator=(const RouteGroup&) = delete;

  // A nested group. Its full prefix is this group's full prefix without its trailing "/"
  // followed by `prefix`; its middlewares run inside this group's.
  RouteGroup& Group(std::string prefix, std::vector<Middleware> middlewares = {});

  // Routes requests whose method equals `method` exactly and whose decoded path matches this
  // group's full prefix without its trailing "/" followed by `path` ("/..."). A path segment
  // written "{name}" matches one or more bytes other than "/" and is handed to the handler as
  // the request parameter `name`; every other segment must match literally. Middlewares see the
  // request with its header only; `handler` runs with the body read, or does not run when the
  // body cannot be read and gets Request::ReadBody's refusal as the answer.
  void Handle(std::string method, std::string path, Handler handler);

  const std::string& FullPrefix() const { return prefix_; }

 private:
  friend class Router;
  struct Route;
  using Entry = std::variant<std::unique_ptr<Route>, std::unique_ptr<RouteGroup>>;

  RouteGroup(Router* router, std::string prefix, std::vector<Middleware> chain);

  Router* router_;
  std::string prefix_;
  std::vector<Middleware> chain_;  // the middlewares of this group and its parents, outermost first
  std::vector<Entry> entries_;     // routes and nested groups in registration order
};

// Maps requests to handlers. Register every route before the first Dispatch; Dispatch may then
// run on many threads at once.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A top-level group; see RouteGroup::Group.
  RouteGroup& Group(std::string prefix, std::vector<Middleware> middlewares = {});
  // A top-level route without middleware; see RouteGroup::Handle.
  void Handle(std::string method, std::string path, Handler handler);
  // Routes every request whose decoded path starts with `prefix`, whatever its method, to
  // `handler`, without middleware and with the body unread (a file tree mounted at "/files/",
  // say).
  void HandlePrefix(std::string prefix, Handler handler);

  // Answers the request:
  //  - a path that is not in CleanPath form is redirected (301, Location = the cleaned path,
  //    URL-escaped, plus "?" and the raw query when there is one, empty body);
  //  - otherwise the first route in registration order (a group counts at the place it was
  //    created) whose path and method match runs, wrapped in its groups' middlewares;
  //  - when only routes of other methods match the path: 405 with an empty body;
  //  - else 404 "404 page not found" as an ErrorResponse.
  Response Dispatch(Request& request) const;

  // The answer to a request that no handler would see (a redirect, 404 or 405), or nothing
  // when a route matches. Never blocks, so a server may call it on its I/O threads.
  std::optional<Response> AnswerUnrouted(const Request& request) const;

  // A Handler that dispatches through this router, which must outlive it.
  Handler AsHandler() const;

  // The pattern of every route (what Request::route is set to), in matching order; a pattern
  // registered for several methods appears once for each.
  std::vector<std::string> Patterns() const;

 private:
  friend class RouteGroup;
  void Rebuild();
  enum class Outcome { kRoute, kRedirect, kWrongMethod, kNotFound };
  const RouteGroup::Route* match(const Request& request, Outcome& outcome) const;
  static Response unrouted(const Request& request, Outcome outcome);

  std::unique_ptr<RouteGroup> root_;
  std::vector<const RouteGroup::Route*> routes_;  // flattened tree, in matching order
};

// The same type under the name the router hands out with Router::Group.
using Group = RouteGroup;

}  // namespace murvale::http
