// Building Assets and the handlers that serve them. Everything a request needs (the
// page, the manifest text, the tree) is computed here once; handlers only copy bytes.
#include "web/assets.h"

#include <utility>

namespace tarn::web {

// The name fills both name and short_name in full, with no shortening for the latter. Members are
// assigned in wire order, so moving an assignment changes the bytes sent.
OrderedJson manifestFor(std::string_view name) {
  const auto icon = [](std::string_view src, std::string_view sizes) {
    return OrderedJson{{"src", src}, {"sizes", sizes}, {"type", "image/png"}};
  };
  OrderedJson manifest;
  manifest["name"] = name;
  manifest["short_name"] = name;
  manifest["description"] = kManifestDescription;
  manifest["start_url"] = "/";
  manifest["display"] = "standalone";
  manifest["background_color"] = "#fafafa";
  manifest["theme_color"] = "#ae2448";
  manifest["icons"] = OrderedJson::array(
      {icon("/icon-192.png", "192x192"), icon("/icon-512.png", "512x512")});
  return manifest;
}

Result<Assets> Assets::create(std::string name) {
  // The embedded tree lives for the whole run; share it without owning it.
  return create(std::move(name), std::shared_ptr<const FileTree>(std::shared_ptr<void>(),
                                                              &embeddedFiles()));
}

Result<Assets> Assets::create(std::string name, std::shared_ptr<const FileTree> files) {
  // Writable only inside this function: the return converts it to the pointer to const State that
  // all copies and handlers share.
  auto state = std::make_shared<State>();
  // Comes before rendering because the page embeds the revision. A missing listed file yields
  // "unknown" here instead of an error; only the rendering below can make create fail.
  state->revision = revisionOf(*files, name);
  auto shell = renderAppShellWith(*files, name, state->revision);
  if (!shell) return shell.error();
  state->shell = std::move(*shell);
  state->manifest = httpx::encodeJSON(manifestFor(name));
  // name and files are moved last, since the steps above still read them.
  state->name = std::move(name);
  state->files = std::move(files);
  return Assets(std::move(state));
}

const std::string& Assets::name() const { return state_->name; }
const std::string& Assets::revision() const { return state_->revision; }
const std::string& Assets::shell() const { return state_->shell; }
const FileTree& Assets::files() const { return *state_->files; }

// The lambda holds the shared state, so the page bytes outlive this Assets. An empty shellRoute is
// allowed and leaves only "/" and "/index.html" to the shell.
httpx::Handler Assets::handler(RoutePredicate shellRoute, httpx::Handler next) const {
  return [state = state_, shellRoute = std::move(shellRoute), next = std::move(next)](
             httpx::ResponseWriter& w, httpx::Request& r) {
    const std::string_view path = r.path;
    if (path == "/" || path == "/index.html" || (shellRoute && shellRoute(path))) {
      serveAppShell(w, r, state->shell);
      return;
    }
    next(w, r);
  };
}

httpx::Handler Assets::fileServer() const { return serveFiles(state_->files); }

httpx::Handler Assets::staticHandler() const {
  // Shell paths are answered before the cache middleware runs, and serveAppShell sets their
  // Cache-Control itself. "/my-note" gets the page; "/style.css" has a dot, fails the note-ID
  // shape and goes on to the file server.
  return handler(shellRoute, cacheMiddleware(shellRoute, fileServer()));
}

void Assets::manifest(httpx::ResponseWriter& w, httpx::Request& r) const {
  w.headers().set("Content-Type", "application/manifest+json; charset=utf-8");
  w.headers().set("Cache-Control", "no-cache, no-transform");
  w.writeHeader(200);
  // HEAD gets the same status and headers as GET, without the body.
  if (r.method == "HEAD") return;
  (void)w.write(state_->manifest);
}

httpx::Handler Assets::manifestHandler() const {
  return [self = *this](httpx::ResponseWriter& w, httpx::Request& r) { self.manifest(w, r); };
}

}  // namespace tarn::web
