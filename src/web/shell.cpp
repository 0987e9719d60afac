// Rendering and serving the app shell.
//
// The placeholders are replaced in a single pass over the page, so text that was just
// substituted (a display name that happens to spell another placeholder) is never
// substituted again. Only the name needs escaping: the revision is hex or "unknown"
// and the documentation URL is a constant.
#include "web/shell.h"

#include <array>

#include "httpx/serve_content.h"
#include "web/revision.h"

namespace tarn::web {

std::string escapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

Result<std::string> renderAppShellWith(const FileTree& files, std::string_view name,
                                       std::string_view revision) {
  const auto it = files.find("index.html");
  if (it == files.end()) {
    return Error("open static/index.html: file does not exist", ErrorKind::NotFound);
  }
  const std::string_view page = it->second;
  if (page.find(kNamePlaceholder) == std::string_view::npos) {
    return Error("static app shell is missing the app name placeholder");
  }

  const std::string escapedName = escapeHTML(name);
  const std::array<std::pair<std::string_view, std::string_view>, 3> replacements = {{
      {kNamePlaceholder, escapedName},
      {kRevisionPlaceholder, revision},
      {kDocsURLPlaceholder, kDocsURL},
  }};

  std::string out;
  out.reserve(page.size() + 256);
  size_t i = 0;
  while (i < page.size()) {
    const size_t next = page.find("__TARN_", i);
    if (next == std::string_view::npos) break;
    out.append(page.substr(i, next - i));
    i = next;
    bool replaced = false;
    for (const auto& [placeholder, value] : replacements) {
      if (page.substr(i).starts_with(placeholder)) {
        out.append(value);
        i += placeholder.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(page[i++]);
  }
  out.append(page.substr(std::min(i, page.size())));
  return out;
}

Result<std::string> renderAppShell(const FileTree& files, std::string_view name) {
  return renderAppShellWith(files, name, revisionOf(files, name));
}

Result<std::string> renderAppShell(std::string_view name) {
  return renderAppShell(embeddedFiles(), name);
}

void serveAppShell(httpx::ResponseWriter& w, const httpx::Request& r, std::string_view page) {
  w.headers().set("Content-Type", "text/html; charset=utf-8");
  w.headers().set("Cache-Control", "no-cache, no-transform");
  httpx::serveContent(w, r, "index.html", page);
}

}  // namespace tarn::web
