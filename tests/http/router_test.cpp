/*
 * Exercises route matching, redirects to clean paths, groups and middleware by dispatching
 * hand-built requests, with no socket involved. Most handlers answer with their own name and the
 * captured parameters, so the body shows which route won. Registration order decides between
 * overlapping patterns, and a group holds the place where it was created. Dispatch also writes to
 * the request it is given, naming the route and replacing the parameters, so some tests look at
 * the request afterwards as well as the response.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murvale::http {
namespace {

Request MakeRequest(std::string method, std::string path, std::string rawQuery = "") {
  Request r;
  r.method = std::move(method);
  r.path = path;
  // The move must stay after the copy into r.path, or r.path would be built from a moved-from
  // string. Both fields get the same text, as if nothing in the path had been escaped.
  r.rawPath = std::move(path);
  r.rawQuery = std::move(rawQuery);
  return r;
}

// A handler answering with its name and the parameters it got, so tests see which route won.
Handler Named(std::string name) {
  return [name](Request& r) {
    Response resp;
    resp.body = name;
    for (const auto& [k, v] : r.params) resp.body += " " + k + "=" + v;
    return resp;
  };
}

// Builds one table for the matching tests. Its order matters: /users/me stands before /users/{id},
// so GET /api/users/me reaches the literal, while DELETE on the same path falls through to the
// variable route.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    router.Handle("GET", "/", Named("root"));
    auto& api = router.Group("/api/");
    api.Handle("GET", "/users/me", Named("me"));
    api.Handle("GET", "/users/{id}", Named("user"));
    api.Handle("DELETE", "/users/{id}", Named("delete-user"));
    api.Handle("GET", "/users/{id}/messages/{mid}", Named("message"));
    api.Handle("POST", "/items/", Named("items-slash"));
    api.Handle("GET", "/items", Named("items"));
    router.HandlePrefix("/files/", Named("files"));
  }

  Response Get(std::string method, std::string path, std::string query = "") {
    Request r = MakeRequest(std::move(method), std::move(path), std::move(query));
    return router.Dispatch(r);
  }

  Router router;
};

TEST_F(RouterTest, Matching) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
    const char* route;  // the pattern the request is named by
  };
  // A path that matches some route under another method gives 405 with an empty body, and one that
  // matches none gives 404 with text. Both leave the route name empty, since no pattern served the
  // request.
  const Case cases[] = {
      {"GET", "/", 200, "root", "/"},
      {"GET", "/api/users/me", 200, "me", "/api/users/me"},  // the literal was registered first
      {"GET", "/api/users/42", 200, "user id=42", "/api/users/{id}"},
      {"DELETE", "/api/users/me", 200, "delete-user id=me", "/api/users/{id}"},
      {"GET", "/api/users/a b", 200, "user id=a b",
       "/api/users/{id}"},  // matched on the decoded path
      {"GET", "/api/users/7/messages/9", 200, "message id=7 mid=9",
       "/api/users/{id}/messages/{mid}"},
      {"GET", "/api/items", 200, "items", "/api/items"},
      {"POST", "/api/items/", 200, "items-slash", "/api/items/"},
      {"POST", "/api/items", 405, "", ""},  // trailing slash matters
      {"GET", "/api/items/", 405, "", ""},
      {"HEAD", "/api/users/me", 405, "", ""},  // HEAD is not GET
      {"PUT", "/", 405, "", ""},
      {"GET", "/api/users/", 404, "404 page not found\n", ""},  // a variable needs a character
      {"GET", "/api/users/1/2", 404, "404 page not found\n", ""},
      {"GET", "/api", 404, "404 page not found\n", ""},
      {"GET", "/nothing", 404, "404 page not found\n", ""},
      {"GET", "/files/a/b.txt", 200, "files", "/files/"},
      {"PATCH", "/files/", 200, "files", "/files/"},
      {"GET", "/files", 404, "404 page not found\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Request request = MakeRequest(c.method, c.path);
    request.route = "stale";  // a reused request must not keep the last route's name
    Response r = router.Dispatch(request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(request.route, c.route);
  }
}

TEST_F(RouterTest, NotFoundAndMethodNotAllowedForms) {
  Response notFound = Get("GET", "/nothing");
  EXPECT_EQ(notFound.HeaderValue("Content-Type"),
            std::optional<std::string_view>("text/plain; charset=utf-8"));
  EXPECT_EQ(notFound.HeaderValue("X-Content-Type-Options"),
            std::optional<std::string_view>("nosniff"));

  Response notAllowed = Get("PUT", "/api/users/1");
  EXPECT_EQ(notAllowed.status, 405);
  EXPECT_TRUE(notAllowed.headers.empty());
  EXPECT_TRUE(notAllowed.body.empty());
}

TEST_F(RouterTest, UncleanPathsRedirectKeepingTheQuery) {
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    const char* location;
  };
  // The query reaches Location unchanged, so b=%20 stays escaped. The path is cleaned and then
  // escaped: /a b//c?d becomes /a b/c?d and then /a%20b/c%3Fd, which keeps its ? from starting a
  // query.
  const Case cases[] = {
      {"GET", "/api//users/1", "", "/api/users/1"},
      {"GET", "/api/./users/../users/1", "a=1&b=%20", "/api/users/1?a=1&b=%20"},
      {"POST", "/api/items/./", "", "/api/items/"},
      {"GET", "/files/../files//x", "v=2", "/files/x?v=2"},  // prefix routes too
      {"GET", "//nothing", "", "/nothing"},                  // even without a route
      {"GET", "", "", "/"},
      {"GET", "/a b//c?d", "q", "/a%20b/c%3Fd?q"},  // the decoded path is escaped again
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Response r = Get(c.method, c.path, c.query);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.HeaderValue("Location"), std::optional<std::string_view>(c.location));
    EXPECT_TRUE(r.body.empty());
  }
}

TEST_F(RouterTest, RoutesListTheTableInMatchingOrderWithFullPatterns) {
  // Joining supplies the slashes that are lacking and doubles none: /late/, inner and x/{y} list
  // as /late/inner/x/{y}.
  router.Group("/late/").Group("inner").Handle("PUT", "x/{y}", Named("late"));
  std::vector<std::string> listed;
  for (const RouteEntry& r : router.Routes()) {
    listed.push_back(std::string(r.prefix ? "prefix" : r.method) + " " + std::string(r.pattern));
  }
  EXPECT_EQ(listed,
            (std::vector<std::string>{
                "GET /", "GET /api/users/me", "GET /api/users/{id}", "DELETE /api/users/{id}",
                "GET /api/users/{id}/messages/{mid}", "POST /api/items/", "GET /api/items",
                "prefix /files/", "PUT /late/inner/x/{y}"}));
}

TEST(RouterGroupTest, MiddlewaresWrapOutermostFirstAndOnlyOnMatch) {
  std::vector<std::string> calls;
  // Builds a middleware that notes its name on the way in and on the way out. The name is captured
  // by value because the inner lambdas outlive this call; calls is captured by reference and so is
  // declared ahead of the router.
  auto record = [&calls](std::string name) -> Middleware {
    return [&calls, name](Handler next) -> Handler {
      return [&calls, name, next](Request& r) {
        calls.push_back(name + ">");
        Response resp = next(r);
        calls.push_back("<" + name);
        return resp;
      };
    };
  };
  Router router;
  auto& api = router.Group("/api/", {record("a1"), record("a2")});
  auto& v1 = api.Group("/v1/", {record("b")});
  v1.Handle("GET", "/x/{id}", [&calls](Request& r) {
    calls.push_back("handler " + std::string(r.Param("id")));
    return Response{};
  });
  EXPECT_EQ(v1.FullPrefix(), "/api/v1/");

  Request ok = MakeRequest("GET", "/api/v1/x/5");
  EXPECT_EQ(router.Dispatch(ok).status, 200);
  EXPECT_EQ(calls, (std::vector<std::string>{"a1>", "a2>", "b>", "handler 5", "<b", "<a2", "<a1"}));

  calls.clear();
  // None of the three may run a middleware: the first has the wrong method, the second an unknown
  // path, and the third is redirected for its double slash.
  for (auto [method, path] : {std::pair{"POST", "/api/v1/x/5"}, std::pair{"GET", "/api/v1/y"},
                              std::pair{"GET", "/api//v1/x/5"}}) {
    Request r = MakeRequest(method, path);
    router.Dispatch(r);
  }
  EXPECT_TRUE(calls.empty());
}

TEST(RouterGroupTest, GroupsCountWhereTheyWereCreated) {
  Router router;
  auto& early = router.Group("/a");
  router.Handle("GET", "/a/{x}", Named("late-root"));
  early.Handle("GET", "/{x}", Named("early-group"));  // added later, but its group came first
  router.Handle("GET", "/b/{x}", Named("b"));
  // GET /b/{x} is older than this group, yet cannot take /b/c/, because a variable stays within
  // one segment. Without the final slash it does match, with x=c.
  auto& nested = router.Group("/b").Group("/c");
  nested.Handle("GET", "/", Named("bc"));

  Request a = MakeRequest("GET", "/a/1");
  EXPECT_EQ(router.Dispatch(a).body, "early-group x=1");
  Request bc = MakeRequest("GET", "/b/c/");
  EXPECT_EQ(router.Dispatch(bc).body, "bc");
  Request b = MakeRequest("GET", "/b/c");
  EXPECT_EQ(router.Dispatch(b).body, "b x=c");
}

TEST(RouterGroupTest, ParamsAreReplacedPerDispatchAndAsHandlerDispatches) {
  Router router;
  router.Handle("GET", "/u/{id}", Named("u"));
  router.Handle("GET", "/static", Named("static"));
  Handler h = router.AsHandler();
  Request r = MakeRequest("GET", "/u/1");
  // Reusing one request is the point: the parameter planted here, and then the id left by the
  // first dispatch, must both be gone, even for a route without variables.
  r.params = {{"stale", "x"}};
  EXPECT_EQ(h(r).body, "u id=1");
  r.path = "/static";
  EXPECT_EQ(h(r).body, "static");
  EXPECT_TRUE(r.params.empty());
}

}  // namespace
}  // namespace murvale::http
