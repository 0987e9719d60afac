// Rendering the app shell: placeholders, escaping, failures, and the embedded page's
// promises to the browser (links in the head, no inline code under the CSP, the scripts
// it shares with the service worker's shell list).
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "fake_http.h"
#include "web/revision.h"
#include "web/shell.h"

namespace tarn::web {
namespace {

using testing::SyntheticTree;

size_t count(const std::string& haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t i = haystack.find(needle); i != std::string::npos;
       i = haystack.find(needle, i + needle.size())) {
    ++n;
  }
  return n;
}

TEST(Shell, ReplacesEveryPlaceholder) {
  const auto t = SyntheticTree::complete();
  auto page = renderAppShell(t.tree(), "Tom & Jerry's <notes> \"x\"");
  ASSERT_TRUE(page.ok()) << page.error().message();
  const std::string escaped = "Tom &amp; Jerry&#39;s &lt;notes&gt; &#34;x&#34;";
  EXPECT_EQ(count(*page, escaped), 2u);
  EXPECT_NE(page->find("<title>" + escaped + "</title>"), std::string::npos);
  EXPECT_NE(page->find("content=\"" + revisionOf(t.tree(), "Tom & Jerry's <notes> \"x\"") + "\""),
            std::string::npos);
  EXPECT_NE(page->find(std::string("href=\"") + std::string(kDocsURL) + "\""), std::string::npos);
  EXPECT_EQ(page->find("__TARN_"), std::string::npos);
}

TEST(Shell, SubstitutedTextIsNotSubstitutedAgain) {
  const auto t = SyntheticTree::complete();
  auto page = renderAppShell(t.tree(), "__TARN_DOCS_URL__");
  ASSERT_TRUE(page.ok());
  EXPECT_NE(page->find("<title>__TARN_DOCS_URL__</title>"), std::string::npos);
}

TEST(Shell, Failures) {
  auto missingPlaceholder = SyntheticTree::complete();
  missingPlaceholder.contents["index.html"] = "<title>__TARN_APP_REVISION__</title>";
  auto page = renderAppShell(missingPlaceholder.tree(), "TARN");
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error().message(), "static app shell is missing the app name placeholder");

  auto noPage = SyntheticTree::complete();
  noPage.contents.erase("index.html");
  EXPECT_FALSE(renderAppShell(noPage.tree(), "TARN").ok());
}

TEST(Shell, EmbeddedPageKeepsItsPromises) {
  auto page = renderAppShell("Field Notes");
  ASSERT_TRUE(page.ok()) << page.error().message();
  const std::string& html = *page;
  EXPECT_EQ(html.find("__TARN_"), std::string::npos);

  const std::string head = html.substr(0, html.find("</head>"));
  EXPECT_NE(head.find("<title>Field Notes</title>"), std::string::npos);
  EXPECT_NE(head.find("name=\"apple-mobile-web-app-title\" content=\"Field Notes\""),
            std::string::npos);
  EXPECT_NE(head.find("<meta name=\"tarn-revision\" content=\"" +
                      revisionOf(embeddedFiles(), "Field Notes") + "\">"),
            std::string::npos);
  for (const char* href :
       {"/manifest.json", "/favicon.ico", "/icon-192.png", "/style.css"}) {
    EXPECT_NE(head.find(std::string("href=\"") + href + "\""), std::string::npos) << href;
  }
  EXPECT_NE(head.find("<script src=\"/js/ui/themes.js\"></script>"), std::string::npos);
  EXPECT_NE(html.find("<h1 class=\"brand-name\">Field Notes</h1>"), std::string::npos);
  EXPECT_EQ(count(html, ">Learn More</a>"), 2u);
  EXPECT_EQ(count(html, std::string("href=\"") + std::string(kDocsURL) + "\""), 2u);
  EXPECT_NE(html.find("src=\"/js/app.js\"></script>"), std::string::npos);

  // script-src 'self' and style-src without 'unsafe-inline': every script has a source,
  // and there are no style elements, style attributes or inline event handlers.
  EXPECT_EQ(count(html, "<script"), count(html, "<script src=") + count(html, "<script type=\"module\" src="));
  EXPECT_EQ(html.find("<style"), std::string::npos);
  EXPECT_FALSE(std::regex_search(html, std::regex(R"(\sstyle=|\son[a-z]+=)")));
}

// The build writes the page's script tags and the service worker's shell list from one
// list: what ships must carry the written lists, and the worker must cache every script
// the page runs and every script under js/, or the app cannot start offline.
TEST(Shell, EmbeddedPageAndWorkerShareTheScriptList) {
  const FileTree& files = embeddedFiles();
  const std::string page(files.at("index.html"));
  const std::string worker(files.at("sw.js"));
  EXPECT_EQ(page.find("<!-- build:"), std::string::npos);
  EXPECT_EQ(worker.find("// build:"), std::string::npos);

  const std::regex tag(R"re(<script src="/([^"]+)"></script>)re");
  size_t scripts = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), tag); it != std::sregex_iterator();
       ++it) {
    const std::string path = (*it)[1];
    ++scripts;
    EXPECT_TRUE(files.contains(path)) << path;
    EXPECT_NE(worker.find("'/" + path + "',"), std::string::npos) << path;
  }
  EXPECT_GT(scripts, 10u);
  for (const auto& [path, content] : files) {
    if (!path.starts_with("js/")) continue;
    EXPECT_NE(worker.find("'/" + path + "',"), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace tarn::web
