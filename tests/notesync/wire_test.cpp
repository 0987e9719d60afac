// The push wire records: strict decoding, exact encodings and operation rules.
#include "notesync/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpx/json.h"
#include "notesync/validate.h"

namespace tarn::notesync {
namespace {


// Takes push records through the path they follow on arrival: JSON text is decoded into an
// Operation, and validate then applies the rules of its type. decode stops after the first stage,
// while validation runs both and reduces the outcome to one string that a table row can compare.
// Decoding settles types and unknown members; missing or out-of-range members are left to the
// rules. The encoding tests go the other way and compare exact text, so member order matters
// there.
Result<Operation> decode(const std::string& text) {
  Operation op;
  Status st = fromJSON(Json::parse(text), op);
  if (!st.ok()) return st.error();
  return op;
}

// The prefix keeps a decoding failure from passing for a rule's message in the tables below.
std::string validation(const std::string& text) {
  auto op = decode(text);
  if (!op.ok()) return "decode: " + op.error().message();
  Status st = validate(*op);
  return st.ok() ? "ok" : st.error().message();
}

TEST(PushWire, DecodesEveryMemberAndRefusesUnknownOnes) {
  auto op = decode(R"({"client_sequence":4,"op_id":"a-1","type":"note.save","note_id":"n1",
      "base_revision":0,"title":"T","tags":"x,y","content":"body","base_content":"old",
      "pinned":true})");
  ASSERT_TRUE(op.ok()) << op.error().message();
  EXPECT_EQ(op->clientSequence, 4);
  // Zero is a real base revision, so it has to be told apart from one that was not sent.
  ASSERT_TRUE(op->baseRevision.has_value());
  EXPECT_EQ(*op->baseRevision, 0);
  EXPECT_TRUE(op->pinned);
  EXPECT_EQ(op->baseContent, "old");

  // A fraction is refused rather than cut to 1, and unknown names are refused inside prefs too.
  // The patch must be an object, so an empty array will not do.
  for (const char* bad : {R"({"client_sequence":1,"extra":1})", R"({"client_sequence":"1"})",
                          R"({"client_sequence":1.5})", R"({"prefs":{"colour":"red"}})",
                          R"({"prefs":{"_sync_patch":[]}})", R"([])"}) {
    EXPECT_FALSE(decode(bad).ok()) << bad;
  }
  PushRequest push;
  EXPECT_FALSE(fromJSON(Json::parse(R"({"device_id":"d","ops":[]})"), push).ok());
  // Null for the list reads as no operations, while the misspelt member above is an error.
  ASSERT_TRUE(fromJSON(Json::parse(R"({"device_id":"d","operations":null})"), push).ok());
  EXPECT_TRUE(push.operations.empty());
}

TEST(PushWire, NullBaseRevisionMeansNotGiven) {
  // Neither a sequence nor an op ID is given, and decoding still succeeds; requiring them is the
  // rules' work.
  auto op = decode(R"({"base_revision":null,"prefs":null})");
  ASSERT_TRUE(op.ok());
  EXPECT_FALSE(op->baseRevision.has_value());
  EXPECT_FALSE(op->prefs.has_value());
}

TEST(PushWire, ResultsOmitZeroNumbersAndRoundTripByteForByte) {
  // The last three numbers are revision, current revision and pin order; here the middle one is 0
  // and is left out.
  OperationResult applied{3, "op3", "applied", 5, 0, 2};
  EXPECT_EQ(encodeOperationResult(applied),
            R"({"client_sequence":3,"op_id":"op3","status":"applied","revision":5,"pin_order":2})");
  OperationResult conflict{4, "op4", "conflict", 0, 9, 0};
  const std::string text = encodeOperationResult(conflict);
  EXPECT_EQ(text,
            R"({"client_sequence":4,"op_id":"op4","status":"conflict","current_revision":9})");
  // Members left out decode as zero, so the record compares equal and encodes to the same text
  // again.
  auto back = decodeOperationResult(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, conflict);
  EXPECT_EQ(encodeOperationResult(*back), text);

  PushResponse empty;
  empty.expectedSequence = 1;
  // The empty list is written out as [], unlike zero numbers in a result.
  EXPECT_EQ(toJSON(empty).dump(), R"({"acknowledged":[],"expected_sequence":1})");
}

TEST(PushWire, AuditPayloadKeepsGivenZeroBaseAndDropsEmptyMembers) {
  Operation op;
  op.clientSequence = 1;
  op.opID = "o";
  op.type = "note.save";
  op.noteID = "n";
  // Assigning 0 makes the optional hold a value, so the member is written, while the untouched
  // title and tags are not.
  op.baseRevision = 0;
  EXPECT_EQ(
      encodeSyncOperation(op),
      R"({"client_sequence":1,"op_id":"o","type":"note.save","note_id":"n","base_revision":0})");
}

struct RuleCase {
  const char* name;
  std::string body;
  const char* message;
};

// An operation of sequence 1 and op ID "a" with the given type and members.
std::string opOf(const char* type, Json members = Json::object()) {
  // A value the case supplies is kept; the default applies only when the member is absent. The
  // type below is overwritten in any case.
  members["client_sequence"] = members.value("client_sequence", 1);
  members["op_id"] = members.value("op_id", "a");
  members["type"] = type;
  return members.dump();
}

TEST(OperationRules, FirstFailingRuleWins) {
  const Json note{{"note_id", "n"}, {"base_revision", 0}};
  // update replaces members of the same name, so a case with base_revision -3 overrides the 0 in
  // note. Working on a copy keeps note unchanged for the next row.
  auto with = [&](Json extra) {
    Json out = note;
    out.update(extra);
    return out;
  };
  // Limits are tested from both sides: 128 and 129 for an op ID, 512 and 513 for a title. The base
  // differs by type: a save takes any number as long as one is given, a pin takes 0, and a delete
  // refuses 0 but takes 1.
  const std::vector<RuleCase> cases{
      {"sequence 0", opOf("noop", {{"client_sequence", 0}}), "invalid sync operation"},
      {"negative sequence", opOf("noop", {{"client_sequence", -1}}), "invalid sync operation"},
      {"op id with a dot", opOf("noop", {{"op_id", "a.b"}}), "invalid sync operation"},
      {"op id of 128", opOf("noop", {{"op_id", std::string(128, 'a')}}), "ok"},
      {"op id of 129", opOf("noop", {{"op_id", std::string(129, 'a')}}), "invalid sync operation"},
      {"noop ignores the rest", opOf("noop", {{"note_id", "../x"}}), "ok"},
      {"pin without base", opOf("note.pin", {{"note_id", "n"}}), "invalid note pin operation"},
      {"pin with base 0", opOf("note.pin", note), "ok"},
      {"pin with bad id", opOf("note.pin", with({{"note_id", "a/b"}})),
       "invalid note pin operation"},
      {"save with any base", opOf("note.save", with({{"base_revision", -3}})), "ok"},
      {"save without base", opOf("note.save", {{"note_id", "n"}}), "invalid note save operation"},
      {"save with a long title", opOf("note.save", with({{"title", std::string(513, 't')}})),
       "invalid note save operation"},
      {"save with a title of 512", opOf("note.save", with({{"title", std::string(512, 't')}})),
       "ok"},
      {"save with long tags", opOf("note.save", with({{"tags", std::string(4097, 't')}})),
       "invalid note save operation"},
      {"save of an old encrypted note",
       opOf("note.save", with({{"content", std::string("MDN2\x01rest", 9)}})),
       "invalid note save operation"},
      {"save whose text only starts like it", opOf("note.save", with({{"content", "MDN2"}})),
       "ok"},
      {"delete with base 0", opOf("note.delete", note), "invalid note delete operation"},
      {"delete with base 1", opOf("note.delete", with({{"base_revision", 1}})), "ok"},
      {"prefs without a record", opOf("prefs.save"), "invalid preferences operation"},
      {"prefs with a bad record", opOf("prefs.save", {{"prefs", {{"fontSize", "3rem"}}}}),
       "invalid preferences operation"},
      {"prefs patch with a mistyped boolean",
       opOf("prefs.save", {{"prefs", {{"_sync_patch", {{"autoSave", "yes"}}}}}}),
       "invalid preferences operation"},
      {"prefs patch naming the revision",
       opOf("prefs.save", {{"prefs", {{"_sync_patch", {{"revision", 2}}}}}}),
       "invalid preferences operation"},
      {"prefs with a patch", opOf("prefs.save", {{"prefs", {{"_sync_patch", {{"theme", "x"}}}}}}),
       "ok"},
      {"unknown type", opOf("note.move"), "unknown sync operation"},
  };
  for (const RuleCase& c : cases) EXPECT_EQ(validation(c.body), c.message) << c.name;
}

TEST(OperationRules, PreferenceRecordGetsItsDefaults) {
  auto op = decode(R"({"client_sequence":1,"op_id":"a","type":"prefs.save","prefs":{}})");
  ASSERT_TRUE(op.ok());
  // validate fills the defaults into the operation itself, so the checks below depend on this
  // call. An empty prefs object counts as a record, unlike a missing one.
  ASSERT_TRUE(validate(*op).ok());
  EXPECT_EQ(op->prefs->startView, "editor");
  EXPECT_EQ(op->prefs->shortcutPrefix, preference::defaultShortcutPrefix());
}

}  // namespace
}  // namespace tarn::notesync
