// The streamed-completion reader: the same result however the bytes are cut, every
// stream failure, and the line, event and reply limits at and one byte past them.
#include <gtest/gtest.h>

#include "ai/provider/messages.h"
#include "ai/provider/stream_reader.h"

namespace tarn::ai {
namespace {

std::string event(const std::string& content, const std::string& finish = "") {
  std::string choice = R"({"index":0,"delta":{"content":)" + Json(content).dump() + "}";
  if (!finish.empty()) choice += R"(,"finish_reason":")" + finish + "\"";
  return R"(data: {"choices":[)" + choice + "}]}\n\n";
}

// The outcome as one comparable text: "ok|text|finish|input" or the error message.
std::string outcome(StreamReader& reader) {
  auto r = reader.finish();
  if (!r.ok()) return r.error().message();
  return "ok|" + r->text + "|" + r->finishReason + "|" +
         (r->usage.input ? std::to_string(*r->usage.input) : "-");
}

std::string readAll(const std::vector<std::string_view>& chunks) {
  StreamReader reader;
  for (std::string_view c : chunks) (void)reader.feed(c);
  return outcome(reader);
}

TEST(StreamReader, EveryChunkSplitGivesTheSameResult) {
  struct Case {
    const char* what;
    std::string stream;
    std::string expected;
  };
  const Case cases[] = {
      {"content then stop", event("Hel") + event("lo", "stop") + "data: [DONE]\n\n",
       "ok|Hello|stop|-"},
      {"CRLF, comments, event and id lines, no space after the colon",
       ": keep-alive\r\nevent: message\r\nid: 7\r\ndata:{\"choices\":[{\"delta\":{\"content\":\"a\"}}]}"
       "\r\n\r\ndata:[DONE]\r\n\r\n",
       "ok|a||-"},
      {"an event of two data lines joined by a line feed",
       "data: {\"choices\":[{\"delta\":\ndata: {\"content\":\"x\"},\"finish_reason\":\"stop\"}]}\n\n"
       "data: [DONE]\n\n",
       "ok|x|stop|-"},
      {"usage-only event and empty events", event("a", "stop") + "\n\n" +
                                                R"(data: {"choices":[],"usage":{"prompt_tokens":12}})"
                                                "\n\ndata: [DONE]\n\nignored after the marker",
       "ok|a|stop|12"},
      {"the same finish reason twice", event("a", "stop") + event("", "stop") + "data: [DONE]\n\n",
       "ok|a|stop|-"},
      {"finish reason seen, no marker", event("a", "stop"), std::string(kMsgStreamNoMarker)},
      {"content after the finish", event("a", "stop") + event("b") + "data: [DONE]\n\n",
       std::string(kMsgStreamContentAfterFinish)},
  };
  for (const Case& c : cases) {
    const std::string_view s = c.stream;
    EXPECT_EQ(readAll({s}), c.expected) << c.what;
    for (size_t cut = 1; cut < s.size(); ++cut)
      EXPECT_EQ(readAll({s.substr(0, cut), s.substr(cut)}), c.expected) << c.what << " @" << cut;
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < s.size(); ++i) bytes.push_back(s.substr(i, 1));
    EXPECT_EQ(readAll(bytes), c.expected) << c.what << " byte by byte";
  }
}

TEST(StreamReader, RefusesBrokenStreams) {
  struct Case {
    const char* what;
    std::string stream;
    std::string message;
  };
  const Case cases[] = {
      {"conflicting finish reasons", event("a", "stop") + event("", "length"),
       std::string(kMsgStreamConflictingStatus)},
      {"index 1", R"(data: {"choices":[{"index":1,"delta":{"content":"a"}}]})" "\n\n",
       std::string(kMsgStreamIndex)},
      {"two choices", R"(data: {"choices":[{"delta":{}},{"delta":{}}]})" "\n\n",
       std::string(kMsgStreamMultiple)},
      {"not JSON", "data: {oops\n\n", std::string(kMsgStreamInvalidEvent)},
      {"content of the wrong type", R"(data: {"choices":[{"delta":{"content":5}}]})" "\n\n",
       std::string(kMsgStreamInvalidEvent)},
      {"invalid UTF-8 in a delta", "data: {\"choices\":[{\"delta\":{\"content\":\"\xC3\x28\"}}]}\n\n",
       std::string(kMsgStreamInvalidEvent)},
      {"a provider error event", R"(data: {"error":{"code":429,"message":"slow down"}})" "\n\n",
       "provider rate limit or quota reached; wait before trying again or choose another "
       "configuration"},
      {"a megabyte of [", "data: " + std::string(1 << 19, '[') + "\n\n",
       std::string(kMsgStreamInvalidEvent)},
      {"nothing", "", std::string(kMsgStreamNoMarker)},
  };
  for (const Case& c : cases) {
    StreamReader reader;
    (void)reader.feed(c.stream);
    // A failure sticks: a later marker does not turn it into a result.
    (void)reader.feed("data: [DONE]\n\n");
    if (c.message == kMsgStreamNoMarker) {
      StreamReader fresh;
      (void)fresh.feed(c.stream);
      EXPECT_EQ(outcome(fresh), c.message) << c.what;
      continue;
    }
    EXPECT_EQ(outcome(reader), c.message) << c.what;
  }
}

TEST(StreamReader, LimitsAtTheBoundary) {
  // A line of exactly 1 MiB (a comment) is read; one byte more is refused, even
  // before its line feed arrives.
  {
    StreamReader reader;
    EXPECT_TRUE(reader.feed(":" + std::string(kMaxStreamLineBytes - 1, 'x') + "\n").ok());
    EXPECT_TRUE(reader.feed("data: [DONE]\n\n").ok());
    EXPECT_EQ(outcome(reader), "ok|||-");
    StreamReader over;
    Status st = over.feed(":" + std::string(kMaxStreamLineBytes, 'x'));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), kMsgStreamLineTooLong);
  }
  // Event data: the data gathered so far plus each whole line (prefix included) may
  // reach 1 MiB, not pass it. The first line gathers half - 6 bytes and a line feed.
  {
    const size_t half = kMaxStreamEventBytes / 2;
    const std::string first = "data: " + std::string(half - 6, ' ') + "\n";
    const size_t room = kMaxStreamEventBytes - (half - 5);  // for the whole next line
    StreamReader reader;
    EXPECT_TRUE(reader.feed(first).ok());
    EXPECT_TRUE(reader.feed("data: " + std::string(room - 6, ' ') + "\n").ok());
    StreamReader over;
    EXPECT_TRUE(over.feed(first).ok());
    Status st = over.feed("data: " + std::string(room - 5, ' ') + "\n");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), kMsgStreamEventTooLarge);
  }
  // Reply text: exactly 256 KiB is kept, one byte more is refused.
  {
    const std::string quarter(kMaxReplyBytes / 4, 'a');
    StreamReader reader;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(reader.feed(event(quarter)).ok());
    EXPECT_TRUE(reader.feed(event("", "stop") + "data: [DONE]\n\n").ok());
    auto r = reader.finish();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->text.size(), kMaxReplyBytes);
    StreamReader over;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(over.feed(event(quarter)).ok());
    Status st = over.feed(event("b"));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), kMsgStreamReplyTooLarge);
  }
}

}  // namespace
}  // namespace tarn::ai
