// The API documents and the route tables list the same routes: docs/api.yaml those of the
// public port, docs/admin.yaml those of the operators' listener. A database is needed only
// because the tables' handlers are bound to state that holds a pool.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/admin.h"
#include "api/routes.h"
#include "events/hub.h"
#include "http/router.h"
#include "metrics/metrics.h"
#include "support/pg.h"

namespace murvale {
namespace {

struct DocumentRoutes {
  std::vector<std::string> operations;  // "METHOD /path", sorted
  std::vector<std::string> problems;    // lines under `paths:` this reader does not understand
};

// The operations of an OpenAPI document in the layout docs/api.yaml keeps: under the top-level
// `paths:`, each path a key indented two blanks, each operation a method key indented four.
DocumentRoutes ReadDocumentRoutes(const std::string& text) {
  static const std::vector<std::string> kMethods = {"get",  "put",     "post",  "delete",
                                                    "head", "options", "patch", "trace"};
  DocumentRoutes out;
  std::istringstream in(text);
  bool inPaths = false;
  std::string path;
  for (std::string line; std::getline(in, line);) {
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos || line[indent] == '#') continue;
    if (indent == 0) {
      inPaths = line == "paths:";
      continue;
    }
    if (!inPaths) continue;
    if (indent == 2) {
      if (line.size() < 5 || line[2] != '/' || line.back() != ':') {
        out.problems.push_back(line);
        path.clear();
        continue;
      }
      path = line.substr(2, line.size() - 3);
    } else if (indent == 4 && line.back() == ':') {
      std::string key = line.substr(4, line.size() - 5);
      if (std::find(kMethods.begin(), kMethods.end(), key) == kMethods.end()) continue;
      if (path.empty()) {
        out.problems.push_back(line);
        continue;
      }
      std::transform(key.begin(), key.end(), key.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      out.operations.push_back(key + " " + path);
    }
  }
  std::sort(out.operations.begin(), out.operations.end());
  return out;
}

TEST(ApiDocumentReaderTest, FindsOperationsAndFlagsWhatItCannotRead) {
  const DocumentRoutes read = ReadDocumentRoutes(
      "openapi: 3.1.0\n"
      "info:\n"
      "  get:\n"  // not under paths
      "paths:\n"
      "  # a comment\n"
      "  /a/{id}:\n"
      "    parameters:\n"
      "      - name: id\n"
      "    delete:\n"
      "      description: >-\n"
      "        get:\n"  // text of a description, not an operation
      "    post:\n"
      "  '/quoted':\n"
      "    get:\n"
      "  /b:\n"
      "    get:\n"
      "components:\n"
      "  /c:\n"
      "    put:\n");
  EXPECT_EQ(read.operations,
            (std::vector<std::string>{"DELETE /a/{id}", "GET /b", "POST /a/{id}"}));
  EXPECT_EQ(read.problems, (std::vector<std::string>{"  '/quoted':", "    get:"}));
}

// The operations of docs/NAME, checked for lines the reader does not understand.
DocumentRoutes ReadDocument(const std::string& name) {
  std::ifstream file(std::string(MURVALE_SOURCE_DIR) + "/docs/" + name);
  EXPECT_TRUE(file) << "docs/" << name << " is missing";
  std::stringstream text;
  text << file.rdbuf();
  DocumentRoutes document = ReadDocumentRoutes(text.str());
  EXPECT_TRUE(document.problems.empty())
      << "lines under paths: of docs/" << name << " that are not in the expected layout, first: "
      << (document.problems.empty() ? "" : document.problems[0]);
  return document;
}

class ApiDocumentTest : public testing::PgTest {};

TEST_F(ApiDocumentTest, ListsExactlyTheRoutesOfTheTable) {
  const DocumentRoutes document = ReadDocument("api.yaml");

  // With the events channel on, as it is by default: off, its route is not in the table.
  events::Hub hub;
  auto store = attachments::DirectoryStore("", "");
  api::App app{pool(),  *store, 4,   "", http::TrustedProxies(), app::CookieSecure::kAuto,
               nullptr, true,   &hub};
  http::Router router;
  api::InitAPIEndpoints(router, app);
  std::vector<std::string> table;
  std::vector<std::string> prefixes;
  for (const http::RouteEntry& route : router.Routes()) {
    if (route.prefix) {
      prefixes.emplace_back(route.pattern);
    } else {
      table.push_back(std::string(route.method) + " " + std::string(route.pattern));
    }
  }
  std::sort(table.begin(), table.end());
  ASSERT_FALSE(table.empty());

  // A prefix route (the file tree) answers every method below its prefix; the document gives it
  // as paths below the prefix, at least one of them with GET.
  std::vector<std::string> exact;
  for (const std::string& operation : document.operations) {
    const std::string path = operation.substr(operation.find(' ') + 1);
    const bool underPrefix = std::any_of(prefixes.begin(), prefixes.end(),
                                         [&](const auto& p) { return path.starts_with(p); });
    if (!underPrefix) exact.push_back(operation);
  }
  EXPECT_EQ(exact, table);
  for (const std::string& prefix : prefixes) {
    SCOPED_TRACE(prefix);
    EXPECT_TRUE(std::any_of(document.operations.begin(), document.operations.end(),
                            [&](const std::string& op) { return op.starts_with("GET " + prefix); }))
        << "the document has no GET below the prefix route";
  }
}

TEST_F(ApiDocumentTest, OperatorsDocumentListsExactlyTheRoutesOfTheirListener) {
  const DocumentRoutes document = ReadDocument("admin.yaml");

  std::atomic<bool> draining{false};
  api::AdminState state{.pool = pool(), .draining = draining};
  http::Router router;
  api::InitAdminEndpoints(router, state);
  std::vector<std::string> table;
  for (const http::RouteEntry& route : router.Routes()) {
    EXPECT_FALSE(route.prefix) << route.pattern;
    table.push_back(std::string(route.method) + " " + std::string(route.pattern));
  }
  // The document describes the default build, which counts metrics.
  if (!metrics::kEnabled) table.emplace_back("GET /metrics");
  std::sort(table.begin(), table.end());
  ASSERT_FALSE(table.empty());
  EXPECT_EQ(document.operations, table);
}

}  // namespace
}  // namespace murvale
