// Assets: the browser application as the server hands it out. Built once at start-up
// from the embedded tree and the display name; holds the rendered shell and the
// revision, and makes the handlers that serve them. Copies share one immutable state,
// so handlers may capture an Assets by value and outlive the original.
//
// Typical wiring (the route table's catch-all and the manifest route):
//   auto assets = web::Assets::create(name);             // start-up; error is fatal
//   web::setCurrentRevision(assets->revision());
//   router.handle("GET /manifest.json", assets->manifestHandler());
//   router.handle("GET /", assets->staticHandler());  // = handler(shellRoute,
//                                                      //   cacheMiddleware(shellRoute,
//                                                      //     fileServer()))
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpx/http.h"
#include "httpx/json.h"
#include "web/app_name.h"
#include "web/cache_policy.h"
#include "web/file_server.h"
#include "web/files.h"
#include "web/revision.h"
#include "web/routes.h"
#include "web/shell.h"

namespace tarn::web {

inline constexpr std::string_view kManifestDescription =
    "A lightweight, self-hosted Markdown notes app with offline support.";

// The web-app manifest for name, members in their wire order.
OrderedJson manifestFor(std::string_view name);

class Assets {
 public:
  // Over the embedded tree.
  static Result<Assets> create(std::string name);
  // Over any tree, which the Assets keeps alive (tests use synthetic trees).
  static Result<Assets> create(std::string name, std::shared_ptr<const FileTree> files);

  const std::string& name() const;
  const std::string& revision() const;
  const std::string& shell() const;
  const FileTree& files() const;

  // The shell for "/", "/index.html" and every path shellRoute accepts; next otherwise.
  httpx::Handler handler(RoutePredicate shellRoute, httpx::Handler next) const;
  // The plain file server of the tree.
  httpx::Handler fileServer() const;
  // handler(shellRoute, cacheMiddleware(shellRoute, fileServer())) with web::shellRoute.
  httpx::Handler staticHandler() const;

  // GET /manifest.json: the manifest with this name, "no-cache, no-transform".
  void manifest(httpx::ResponseWriter& w, httpx::Request& r) const;
  httpx::Handler manifestHandler() const;

 private:
  struct State {
    std::string name;
    std::string revision;
    std::string shell;
    std::string manifest;  // encoded once, with its trailing line feed
    std::shared_ptr<const FileTree> files;
  };
  explicit Assets(std::shared_ptr<const State> state) : state_(std::move(state)) {}

  std::shared_ptr<const State> state_;
};

}  // namespace tarn::web
