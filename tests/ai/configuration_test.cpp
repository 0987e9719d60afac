// Configuration validation (every boundary, first failure wins), the endpoint URL
// parser and the endpoint kinds decided from a URL, and the JSON form.
#include <gtest/gtest.h>

#include <functional>

#include "ai/configuration.h"
#include "ai/endpoint_url.h"

namespace tarn::ai {
namespace {

// The tests compare these messages whole, so rewording one in the validator breaks the rows that
// expect it.
constexpr const char* kProfile = "unsupported output profile";
constexpr const char* kContext = "context window must be from 2048 to 16777216 tokens";
constexpr const char* kParallel = "parallel requests must be from 1 to 8";
// Name, URL and model share this answer, and it covers more than its words say: a value that is
// too long or not valid UTF-8 gets it too. A URL of 2049 bytes therefore ends here and not at
// kURL.
constexpr const char* kFields =
    "name, URL, and model must be non-empty and contain no control characters";
constexpr const char* kKey = "invalid API key";
constexpr const char* kURL =
    "enter an HTTP or HTTPS API base URL without credentials, query, or fragment";

// A record that passes as it stands; each row changes a new copy of it. Profile, key, context and
// concurrency keep the record's own defaults, and the "valid" row shows that these are accepted.
store::AIConfigurationRecord valid() {
  store::AIConfigurationRecord c;
  c.name = "Local";
  c.url = "http://192.168.1.20:11434/v1";
  c.model = "llama3.1:8b";
  return c;
}

// Success becomes "", so one string in a row can stand for either outcome.
std::string messageOf(const store::AIConfigurationRecord& c) {
  Status st = validateConfiguration(c);
  return st.ok() ? "" : st.error().message();
}

// Numeric and length limits are pinned from both sides, such as context 2047 refused and 2048
// accepted. Zero is a case of its own: context 0 and concurrency 0 pass although they lie below
// the ranges that the messages give.
TEST(ValidateConfiguration, Boundaries) {
  using Change = std::function<void(store::AIConfigurationRecord&)>;
  struct Case {
    const char* what;
    Change change;
    const char* message;  // "" = accepted
  };
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"json_schema profile", [](auto& c) { c.outputProfile = "json_schema"; }, ""},
      {"other profile", [](auto& c) { c.outputProfile = "json"; }, kProfile},
      {"context 0", [](auto& c) { c.contextTokens = 0; }, ""},
      {"context 2047", [](auto& c) { c.contextTokens = 2047; }, kContext},
      {"context 2048", [](auto& c) { c.contextTokens = 2048; }, ""},
      {"context 16777216", [](auto& c) { c.contextTokens = 16777216; }, ""},
      {"context 16777217", [](auto& c) { c.contextTokens = 16777217; }, kContext},
      {"context -1", [](auto& c) { c.contextTokens = -1; }, kContext},
      {"concurrency -1", [](auto& c) { c.concurrency = -1; }, kParallel},
      {"concurrency 0", [](auto& c) { c.concurrency = 0; }, ""},
      {"concurrency 8", [](auto& c) { c.concurrency = 8; }, ""},
      {"concurrency 9", [](auto& c) { c.concurrency = 9; }, kParallel},
      {"name 120 bytes", [](auto& c) { c.name = std::string(120, 'n'); }, ""},
      {"name 121 bytes", [](auto& c) { c.name = std::string(121, 'n'); }, kFields},
      {"name 60 two-byte characters", [](auto& c) {
         // Each of these characters takes two bytes in UTF-8, so 60 of them fill the 120 bytes
         // exactly.
         c.name.clear();
         for (int i = 0; i < 60; ++i) c.name += "é";
       }, ""},
      {"model 256 bytes", [](auto& c) { c.model = std::string(256, 'm'); }, ""},
      {"model 257 bytes", [](auto& c) { c.model = std::string(257, 'm'); }, kFields},
      {"url 2048 bytes", [](auto& c) { c.url = "http://h/" + std::string(2039, 'p'); }, ""},
      {"url 2049 bytes", [](auto& c) { c.url = "http://h/" + std::string(2040, 'p'); }, kFields},
      {"blank name", [](auto& c) { c.name = " \t\u3000"; }, kFields},
      {"empty model", [](auto& c) { c.model = ""; }, kFields},
      {"name with NUL", [](auto& c) { c.name = std::string("a\0b", 3); }, kFields},
      {"name with tab", [](auto& c) { c.name = "a\tb"; }, kFields},
      {"name with C1 control", [](auto& c) { c.name = "a\u0085b"; }, kFields},
      {"model with DEL", [](auto& c) { c.model = "a\x7f"; }, kFields},
      {"name invalid UTF-8", [](auto& c) { c.name = "a\xff"; }, kFields},
      {"url with newline", [](auto& c) { c.url = "http://h/v1\n"; }, kFields},
      {"key empty", [](auto& c) { c.key = ""; }, ""},
      {"key 16384 bytes", [](auto& c) { c.key = std::string(16384, 'k'); }, ""},
      {"key 16385 bytes", [](auto& c) { c.key = std::string(16385, 'k'); }, kKey},
      {"key with newline", [](auto& c) { c.key = "sk-1\n"; }, kKey},
      {"key invalid UTF-8", [](auto& c) { c.key = "sk-\xc0\x80"; }, kKey},
      {"https", [](auto& c) { c.url = "https://api.example.com/v1/"; }, ""},
      {"upper-case scheme", [](auto& c) { c.url = "HTTPS://api.example.com/v1"; }, ""},
      {"IPv6 literal", [](auto& c) { c.url = "http://[::1]:8080/v1"; }, ""},
      {"ftp", [](auto& c) { c.url = "ftp://h/v1"; }, kURL},
      {"query", [](auto& c) { c.url = "http://h/v1?x=1"; }, kURL},
      {"empty query", [](auto& c) { c.url = "http://h/v1?"; }, kURL},
      {"fragment", [](auto& c) { c.url = "http://h/v1#top"; }, kURL},
      {"user information", [](auto& c) { c.url = "http://user:pw@h/v1"; }, kURL},
      {"opaque", [](auto& c) { c.url = "http:h/v1"; }, kURL},
      {"relative", [](auto& c) { c.url = "/v1"; }, kURL},
      {"no host", [](auto& c) { c.url = "http:///v1"; }, kURL},
      {"port only", [](auto& c) { c.url = "http://:80/v1"; }, kURL},
      {"port 65536", [](auto& c) { c.url = "http://h:65536/v1"; }, kURL},
      {"space in path", [](auto& c) { c.url = "http://h/a b"; }, kURL},
      {"zone ID", [](auto& c) { c.url = "http://[fe80::1%25eth0]/v1"; }, kURL},
      // First failure wins: a bad profile is reported before a bad URL.
      {"profile before URL", [](auto& c) {
         // Both values are wrong here, and only the profile's message may come back.
         c.outputProfile = "x";
         c.url = "ftp://h";
       }, kProfile},
      {"fields before key", [](auto& c) {
         // An empty name and a newline in the key: the field check has to answer before the key
         // check.
         c.name = "";
         c.key = "a\n";
       }, kFields},
  };
  for (const Case& tc : cases) {
    // A new record for each row keeps one row's change from leaking into the next.
    store::AIConfigurationRecord c = valid();
    tc.change(c);
    EXPECT_EQ(messageOf(c), tc.message) << tc.what;
  }
}

// The router test is strict: https, the host in lower case, no port even if it is 443, and the
// path /api/v1 with an optional final slash. The metadata URL is looser: it drops trailing
// slashes, replaces a last segment "v1" with the given path and keeps query and fragment. So
// /api/v1 gives /api/api/show, while /xv1 gives nothing.
TEST(EndpointKinds, RouterAndOllamaURLs) {
  struct Case {
    const char* url;
    bool router;
    const char* ollamaShow;  // "" = none
  };
  const Case cases[] = {
      {"https://openrouter.ai/api/v1", true, "https://openrouter.ai/api/api/show"},
      {"https://openrouter.ai/api/v1/", true, "https://openrouter.ai/api/api/show"},
      {"HTTPS://openrouter.ai/api/v1", true, "https://openrouter.ai/api/api/show"},
      {"http://openrouter.ai/api/v1", false, "http://openrouter.ai/api/api/show"},
      {"https://openrouter.ai:443/api/v1", false, "https://openrouter.ai:443/api/api/show"},
      {"https://OpenRouter.ai/api/v1", false, "https://OpenRouter.ai/api/api/show"},
      {"https://openrouter.ai/api/v2", false, ""},
      {"https://eu.openrouter.ai/api/v1", false, "https://eu.openrouter.ai/api/api/show"},
      {"http://127.0.0.1:11434/v1", false, "http://127.0.0.1:11434/api/show"},
      {"http://127.0.0.1:11434/v1//", false, "http://127.0.0.1:11434/api/show"},
      {"http://h/ollama/v1?x=1#f", false, "http://h/ollama/api/show?x=1#f"},
      {"http://h/v2", false, ""},
      {"http://h/xv1", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(openRouterEndpoint(c.url), c.router) << c.url;
    // No metadata URL is turned into "" to match the table.
    EXPECT_EQ(ollamaMetadataURL(c.url, "/api/show").value_or(""), c.ollamaShow) << c.url;
  }
  // The second argument sets the host that counts as the router.
  EXPECT_TRUE(openRouterEndpoint("https://router.test/api/v1", "router.test"));
}

// An origin is scheme, host and port; the paths differ in several of these pairs and do not
// matter.
TEST(EndpointKinds, OriginIgnoresHostCaseAndDefaultPorts) {
  // Both results are dereferenced unchecked, so pass only URLs that parse.
  auto origin = [](const char* a, const char* b) {
    return sameOrigin(*parseEndpointURL(a), *parseEndpointURL(b));
  };
  // A missing port counts as the scheme's default, 443 for https and 80 for http.
  EXPECT_TRUE(origin("https://api.example.com/v1", "https://API.example.com:443/v2"));
  EXPECT_TRUE(origin("http://h/v1", "http://h:80/"));
  EXPECT_FALSE(origin("https://h/v1", "http://h/v1"));
  EXPECT_FALSE(origin("http://h/v1", "http://h:8080/v1"));
  // Hosts must match in full; sharing a beginning is not enough.
  EXPECT_FALSE(origin("http://h/v1", "http://h.attacker.example/v1"));
}

TEST(ConfigurationJSON, MembersInOrderWithoutTheKey) {
  store::AIConfigurationRecord c = valid();
  c.id = "abc";
  c.key = "sk-secret";
  c.revision = 3;
  c.checked = true;
  c.contextTokens = 32768;
  // Comparing the dumped text, not parsed values, makes the member order part of the test. The key
  // shows up only as has_key.
  EXPECT_EQ(toJSON(c).dump(),
            R"({"output_profile":"","id":"abc","name":"Local",)"
            R"("url":"http://192.168.1.20:11434/v1","model":"llama3.1:8b","has_key":true,)"
            R"("checked":true,"is_default":false,"revision":3,"context_tokens":32768,)"
            R"("concurrency":0})");
}

}  // namespace
}  // namespace tarn::ai
