// The app shell: the application's one HTML page, rendered once at start-up from
// static/index.html with the display name, the revision and the documentation link
// filled in, and served for "/", "/index.html" and every client-side route.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "httpx/http.h"
#include "web/files.h"

namespace tarn::web {

// Placeholders of static/index.html; every occurrence is replaced.
inline constexpr std::string_view kNamePlaceholder = "__TARN_APP_NAME__";
inline constexpr std::string_view kRevisionPlaceholder = "__TARN_APP_REVISION__";
inline constexpr std::string_view kDocsURLPlaceholder = "__TARN_DOCS_URL__";

// Where the "Learn More" links of the page point: the help page about encryption, which
// the binary carries (static/docs/). The shell is rendered once, before any request says
// under which origin the server is reached (directly, or behind a proxy), so the link is
// root-relative: the browser resolves it against the origin it loaded the page from.
inline constexpr std::string_view kDocsURL = "/docs/encryption.html";

// & < > " ' as &amp; &lt; &gt; &#34; &#39;.
std::string escapeHTML(std::string_view text);

// Renders the embedded page for name; the revision is revisionOf(files, name).
Result<std::string> renderAppShell(std::string_view name);
Result<std::string> renderAppShell(const FileTree& files, std::string_view name);
// The same with a revision the caller already computed.
Result<std::string> renderAppShellWith(const FileTree& files, std::string_view name,
                                       std::string_view revision);

// Serves page under the name "index.html", typed "text/html; charset=utf-8", with
// "Cache-Control: no-cache, no-transform"; Range and HEAD are honoured.
void serveAppShell(httpx::ResponseWriter& w, const httpx::Request& r, std::string_view page);

}  // namespace tarn::web
