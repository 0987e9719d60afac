// What the provider sends and how it reads failures, without a network: golden
// request bodies for the three endpoint kinds, the error map of failed replies, and
// the normalised timings of the debug log.
#include <gtest/gtest.h>

#include "ai/provider/messages.h"
#include "ai/provider/request_body.h"
#include "ai/provider/usage.h"

namespace tarn::ai {
namespace {


// A request whose document offers one editable block.
const ModelRequest kBlockRequest = {{{"system", "Answer in JSON."},
                                {"user", R"({"scope":"note","blocks":[{"id":"b0_0","text":"x"}]})"}},
                               ResponseFormat{std::vector<std::string>{"b0_0"}, {}}};
// Expected form of the messages in kBlockRequest. The user content is JSON carried as a string, so
// its inner quotes appear escaped. The text is spliced into each expected body and must match byte
// for byte.
const std::string kMessagesJSON =
    R"("messages":[{"role":"system","content":"Answer in JSON."},)"
    R"({"role":"user","content":"{\"scope\":\"note\",\"blocks\":[{\"id\":\"b0_0\",\"text\":\"x\"}]}"}])";
// Expected schema for kBlockRequest: the single block ID given in its ResponseFormat becomes the
// enum of "id". No tools are offered there, so the schema has no "tools" property. Key order
// counts, since the bodies are compared as text.
const std::string kFormat =
    R"("response_format":{"type":"json_schema","json_schema":{"name":"note_changes","strict":true,)"
    R"("schema":{"type":"object","properties":{"answer":{"type":"string"},"changes":{"type":"array",)"
    R"("items":{"type":"object","properties":{"id":{"type":"string","enum":["b0_0"]},)"
    R"("before":{"type":"string"},"after":{"type":"string"}},"required":["id","before","after"],)"
    R"("additionalProperties":false}}},"required":["answer","changes"],"additionalProperties":false}}})";

Configuration config(const std::string& url) {
  Configuration c;
  c.url = url;
  c.model = "m";
  return c;
}

// Each case fixes the whole body, so a field that is added, dropped or moved fails the test even
// when the JSON would mean the same. The stream flag is checked twice, inside the body and in the
// returned RequestBody.
TEST(RequestBody, GoldenBodiesForTheThreeEndpointKinds) {
  struct Case {
    const char* what;
    Configuration config;
    int maxTokens;
    std::string body;
    bool stream;
  };
  Configuration plain = config("http://10.0.0.2:8000/v1");
  Configuration plainSchema = plain;
  plainSchema.outputProfile = "json_schema";
  plainSchema.structuredOutput = true;
  // Differs from plainSchema only in the missing output profile. On this kind of endpoint
  // structuredOutput alone sends no response_format, whereas the Ollama and router cases need no
  // profile to get one.
  Configuration plainNoProfile = plain;
  plainNoProfile.structuredOutput = true;
  Configuration ollama = config("http://127.0.0.1:11434/v1");
  ollama.ollama = true;
  ollama.structuredOutput = true;
  ollama.thinkingControllable = true;
  // Thinking is off while the effort still says "high": the switch wins and "none" is sent. The
  // copy below turns thinking on, and the same effort then goes out as "high".
  ollama.thinking = false;
  ollama.thinkingEffort = "high";
  Configuration ollamaThinking = ollama;
  ollamaThinking.thinking = true;
  ollamaThinking.structuredOutput = false;
  // The trailing slash is deliberate input: this URL must still be recognised as the router
  // service, which gets its own "reasoning" object. With a schema in the request it also gets
  // "require_parameters".
  Configuration router = config("https://openrouter.ai/api/v1/");
  router.structuredOutput = true;
  router.thinkingControllable = true;
  router.thinking = true;
  router.thinkingEffort = "high";  // not the router service's switch
  // thinkingControllable is set but thinking itself is not, and the expected body has no
  // "reasoning" key. Being able to control thinking is not enough to send a choice. With
  // structuredOutput unset, the "provider" object is absent too.
  Configuration routerNoChoice = config("https://openrouter.ai/api/v1");
  routerNoChoice.thinkingControllable = true;

  const Case cases[] = {
      {"other endpoint", plain, 0, R"({"model":"m",)" + kMessagesJSON + R"(,"stream":false})", false},
      {"other endpoint with a maximum", plain, 2048,
       R"({"model":"m",)" + kMessagesJSON + R"(,"max_tokens":2048,"stream":false})", false},
      {"other endpoint asking for a schema", plainSchema, 0,
       R"({"model":"m",)" + kMessagesJSON + R"(,"stream":false,)" + kFormat + "}", false},
      {"other endpoint with structured output but no profile", plainNoProfile, 0,
       R"({"model":"m",)" + kMessagesJSON + R"(,"stream":false})", false},
      {"Ollama, thinking off", ollama, 0,
       R"({"model":"m",)" + kMessagesJSON + R"(,"stream":false,"reasoning_effort":"none",)" +
           kFormat + "}",
       false},
      {"Ollama, thinking on", ollamaThinking, 0,
       R"({"model":"m",)" + kMessagesJSON + R"(,"stream":false,"reasoning_effort":"high"})", false},
      {"router service, streamed", router, 0,
       R"({"model":"m",)" + kMessagesJSON + R"(,"stream":true,"reasoning":{"enabled":true},)" +
           kFormat + R"(,"provider":{"require_parameters":true}})",
       true},
      {"router service with a maximum", routerNoChoice, 2048,
       R"({"model":"m",)" + kMessagesJSON + R"(,"max_tokens":2048,"stream":false})", false},
  };
  for (const Case& c : cases) {
    // A maxTokens of 0 means no maximum and leaves "max_tokens" out of the body; 2048 is written
    // as given.
    const RequestBody body = buildRequestBody(kBlockRequest, c.maxTokens, c.config, "openrouter.ai");
    EXPECT_EQ(body.json, c.body) << c.what;
    EXPECT_EQ(body.stream, c.stream) << c.what;
  }
}

// The message is chosen from the body as well as the status. A context overflow is recognised by
// wording, whatever its letter case, or by its error code, and this goes before the status: a 413
// that mentions too many tokens gets the context message, an empty 413 the size message.
TEST(ProviderFailure, ErrorMap) {
  const std::string context =
      "shared text and conversation exceed the model's context window; share a smaller "
      "selection or start a new conversation";
  const std::string access =
      "provider rejected access; check the API key and model permissions in AI preferences";
  const std::string rate =
      "provider rate limit or quota reached; wait before trying again or choose another "
      "configuration";
  const std::string unavailable =
      "provider is unavailable or failed to generate an answer; try again manually or choose "
      "another model";
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  // An error code in the body, as number or numeric string, can replace the HTTP status: 200 with
  // "429" reads as a rate limit and 502 with 401 as refused access. Codes 399 and 600 fall just
  // outside the range of HTTP errors, so the 502 decides. Bodies that are empty, HTML or oddly
  // shaped also leave the decision to the status.
  const Case cases[] = {
      {400, R"({"error":{"message":"This model's Maximum Context length is 8192 tokens"}})", context},
      {400, R"({"error":{"code":"context_length_exceeded","message":"too long"}})", context},
      {413, R"({"error":{"message":"Too many tokens in the prompt"}})", context},
      {200, R"({"error":{"code":"429","message":"slow down"}})", rate},
      {502, R"({"error":{"code":401,"message":"no"}})", access},
      {502, R"({"error":{"code":"399","message":"no"}})", unavailable},
      {502, R"({"error":{"code":600,"message":"no"}})", unavailable},
      {401, "", access},
      {403, "<html>forbidden</html>", access},
      {402, "", "provider requires credits; check the provider account's balance"},
      {408, "", "provider timed out before completing an answer; try a smaller selection or "
                "another model"},
      {504, "", "provider timed out before completing an answer; try a smaller selection or "
                "another model"},
      {413, "", "provider rejected the request size; share a smaller selection"},
      {429, R"({"error":"busy"})", rate},
      {500, "", unavailable},
      {503, R"({"error":{"message":5}})", unavailable},
      {302, "", "provider rejected the request (HTTP 302); check the endpoint and model in AI "
                "preferences"},
      {404, R"({"error":{"message":"model not found"}})",
       "provider rejected the request (HTTP 404); check the endpoint and model in AI preferences"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(providerFailure(c.status, c.body).message(), c.message) << c.status << " " << c.body;
}

TEST(Usage, CountsAndTimings) {
  // Each count stands or falls alone: the negative completion count and the total sent as a string
  // are left unset, while the valid input and the two nested detail counts are kept.
  const Usage u = usageFromJSON(Json::parse(
      R"({"prompt_tokens":10,"completion_tokens":-1,"total_tokens":"12",)"
      R"("prompt_tokens_details":{"cached_tokens":4},"completion_tokens_details":{"reasoning_tokens":3}})"));
  EXPECT_EQ(u.input, 10);
  EXPECT_FALSE(u.output);
  EXPECT_FALSE(u.total);
  EXPECT_EQ(u.cached, 4);
  EXPECT_EQ(u.reasoning, 3);

  // The prompt rate is missing and gets derived: 100 tokens in 50 ms is 100 / 50 * 1000 = 2000 per
  // second. The negative cache count and negative predicted rate are dropped, and no rate replaces
  // the latter because predicted_ms is 0 and would be the divisor. Counts stay integers, while
  // times and rates print as decimals.
  EXPECT_EQ(inferenceTimings(Json::parse(
                                 R"({"cache_n":-3,"prompt_n":100,"prompt_ms":50,"predicted_n":20,)"
                                 R"("predicted_ms":0,"predicted_per_second":-1})"))
                ->dump(),
            R"({"prompt_n":100,"prompt_ms":50.0,"prompt_per_second":2000.0,"predicted_n":20,)"
            R"("predicted_ms":0.0})");
  // With its one known field negative and the other key unknown, nothing usable remains, and the
  // result is empty rather than an empty object. A value that is not an object gives the same.
  EXPECT_FALSE(inferenceTimings(Json::parse(R"({"prompt_n":-1,"other":1})")));
  EXPECT_FALSE(inferenceTimings(Json("text")));
}

}  // namespace
}  // namespace tarn::ai
