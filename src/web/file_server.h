// A read-only file server over an in-memory FileTree.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "httpx/http.h"
#include "web/files.h"

namespace tarn::web {

// The tree key for a request path: the path cleaned lexically ("." and ".." resolved,
// repeated slashes collapsed, never above the root) without its leading "/". Nothing
// for a path holding a NUL byte or naming the root itself.
std::optional<std::string> treeKey(std::string_view path);

// Serves the file named by the request path (percent-decoded, as the router hands it
// over) with serveContent: type from the extension, Range and HEAD honoured, no
// Last-Modified. Anything that is not a file of the tree, directories included, gets
// 404 "404 page not found" in plain text. The tree must outlive the handler.
httpx::Handler serveFiles(std::shared_ptr<const FileTree> files);

}  // namespace tarn::web
