// A seeded queue of offline operations for one device, and a pusher that sends it
// over and over with replies dropped at random, remembering every acknowledgement it
// sees; then the checks that prove each operation was applied exactly once.
//
// The queue mixes saves, pins and deletes of the device's own notes (whose revisions
// the device knows, so they always apply), saves of notes every device shares (with
// guessed base revisions, so some conflict), preference patches and no-ops. Every
// saved text is unique, so the final files show which save won.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "server/sync_push_support.h"

namespace tarn::testing {

struct PlannedOperation {
  Json wire;
  std::string type;
  std::string noteID;
  std::string content;  // saves only
};

inline std::vector<PlannedOperation> planDeviceOperations(const std::string& device, uint32_t seed,
                                                          int count,
                                                          const std::vector<std::string>& shared) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  std::map<std::string, int64_t> own;  // live private notes and their revisions
  int nextOwn = 0;
  std::vector<PlannedOperation> plan;
  for (int64_t seq = 1; seq <= count; ++seq) {
    const std::string opID = device + "-op" + std::to_string(seq);
    const std::string text = "# " + device + " " + std::to_string(seq) + "\n" +
                             std::string(static_cast<size_t>(pick(300)), 'a' + pick(26)) + "\n";
    const int roll = pick(100);
    PlannedOperation op;
    if (roll < 35 || own.empty()) {
      std::string id;
      if (own.empty() || pick(4) == 0) {
        id = device + "-own" + std::to_string(nextOwn++);
        own[id] = 0;
      } else {
        auto it = std::next(own.begin(), pick(static_cast<int>(own.size())));
        id = it->first;
      }
      op = {saveOp(seq, opID, id, own[id], text), "note.save", id, text};
      if (own[id] == 0 && pick(3) == 0) op.wire["pinned"] = true;
      own[id] += 1;
    } else if (roll < 45) {
      auto it = std::next(own.begin(), pick(static_cast<int>(own.size())));
      op = {pinOp(seq, opID, it->first, it->second, pick(2) == 0), "note.pin", it->first, ""};
      it->second += 1;
    } else if (roll < 50) {
      auto it = std::next(own.begin(), pick(static_cast<int>(own.size())));
      op = {deleteOp(seq, opID, it->first, it->second), "note.delete", it->first, ""};
      own.erase(it);
    } else if (roll < 75) {
      const std::string& id = shared[static_cast<size_t>(pick(static_cast<int>(shared.size())))];
      op = {saveOp(seq, opID, id, pick(4), text), "note.save", id, text};
    } else if (roll < 90) {
      const std::string theme = device + "-" + std::to_string(seq);
      std::optional<int64_t> base;
      if (pick(2) == 0) base = 1 + pick(6);
      op = {prefsPatchOp(seq, opID, base, {{"theme", theme}}, {{"theme", ""}}), "prefs.save", "",
            ""};
    } else {
      op = {noopOp(seq, opID), "noop", "", ""};
    }
    plan.push_back(std::move(op));
  }
  return plan;
}

// Every acknowledgement text seen, per device and sequence; a second sighting must
// be byte-identical to the first.
class AcknowledgementLog {
 public:
  void record(const std::string& device, int64_t seq, const std::string& raw) {
    std::lock_guard<std::mutex> lock(mu_);
    auto [it, fresh] = seen_.try_emplace({device, seq}, raw);
    if (!fresh && it->second != raw) {
      ADD_FAILURE() << device << " sequence " << seq << " was acknowledged as " << it->second
                    << " and later as " << raw;
    }
    ++sightings_;
  }
  std::map<std::pair<std::string, int64_t>, std::string> all() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  int sightings() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sightings_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, int64_t>, std::string> seen_;
  int sightings_ = 0;
};

struct PushCounts {
  int pushes = 0;
  int abandoned = 0;
};

// Pushes the device's queue until every operation is acknowledged: batches start at
// or before the first unacknowledged operation (so re-sends are common), and about
// a third of them are abandoned, whole or half-sent, before the reply is read.
// Stops early (returning false) when the server stops answering.
inline bool pushUntilAcknowledged(const HttpClient& client, const std::string& device,
                                  const std::vector<PlannedOperation>& plan, uint32_t seed,
                                  AcknowledgementLog& log, PushCounts& counts,
                                  size_t& acknowledged) {
  std::mt19937 rng(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  while (acknowledged < plan.size()) {
    const size_t back = std::min(acknowledged, pick(6));
    const size_t start = acknowledged - back;
    const size_t end = std::min(plan.size(), acknowledged + 1 + pick(8));
    Json ops = Json::array();
    for (size_t i = start; i < end; ++i) ops.push_back(plan[i].wire);
    ++counts.pushes;
    if (pick(3) == 0) {
      const std::string body = pushBody(device, ops);
      const size_t bytes = pick(4) == 0 ? pick(body.size()) : body.size();
      abandonPush(client, body, bytes, std::chrono::microseconds(pick(3000)));
      ++counts.abandoned;
      continue;
    }
    HttpResponse r = push(client, device, ops);
    if (r.status == 0) return false;
    if (r.status != 200) {
      ADD_FAILURE() << device << " push " << start + 1 << ".." << end << ": " << r.status << " "
                    << r.body;
      return false;
    }
    const std::vector<std::string> acks = rawAcknowledgements(r.body);
    EXPECT_EQ(acks.size(), end - start);
    for (size_t i = 0; i < acks.size(); ++i)
      log.record(device, static_cast<int64_t>(start + i + 1), acks[i]);
    acknowledged = std::max(acknowledged, end);
  }
  return true;
}

// What the server must hold after every planned operation of every device was
// acknowledged: checked against the database and the notes directory.
inline void expectAppliedExactlyOnce(
    store::DB& db, const std::string& notesDir,
    const std::map<std::string, std::vector<PlannedOperation>>& plans,
    const AcknowledgementLog& log) {
  const auto acks = log.all();
  std::map<std::string, std::vector<int64_t>> revisionsByNote;  // from applied acks
  std::map<std::string, std::pair<int64_t, std::string>> newestSave;
  int appliedPrefs = 0;
  int64_t appliedNoteChanges = 0;

  for (const auto& [device, plan] : plans) {
    EXPECT_EQ(
        dbInt(db, "SELECT last_sequence FROM sync_device_state WHERE device_id = '" + device + "'"),
        static_cast<int64_t>(plan.size()));
    EXPECT_EQ(dbInt(db, "SELECT COUNT(*) FROM sync_operations WHERE device_id = '" + device + "'"),
              static_cast<int64_t>(plan.size()));
    const auto stored = dbTexts(db, "SELECT result FROM sync_operations WHERE device_id = '" +
                                        device + "' ORDER BY client_sequence");
    ASSERT_EQ(stored.size(), plan.size());
    for (size_t i = 0; i < plan.size(); ++i) {
      const int64_t seq = static_cast<int64_t>(i + 1);
      auto seen = acks.find({device, seq});
      ASSERT_NE(seen, acks.end()) << device << " " << seq << " was never acknowledged";
      // The reply carried exactly what the record keeps.
      EXPECT_EQ(seen->second, stored[i]) << device << " " << seq;
      const Json ack = Json::parse(seen->second);
      EXPECT_EQ(ack["op_id"], plan[i].wire["op_id"]);
      if (ack["status"] != "applied") continue;
      if (plan[i].type == "prefs.save") ++appliedPrefs;
      if (plan[i].noteID.empty()) continue;
      ++appliedNoteChanges;
      const int64_t revision = ack["revision"];
      revisionsByNote[plan[i].noteID].push_back(revision);
      if (plan[i].type == "note.save" && revision > newestSave[plan[i].noteID].first)
        newestSave[plan[i].noteID] = {revision, plan[i].content};
      if (plan[i].type == "note.delete") newestSave[plan[i].noteID] = {revision, ""};
    }
  }

  // Every applied change took the note exactly one revision further, and the feed
  // holds exactly one row per applied change.
  EXPECT_EQ(dbInt(db, "SELECT COUNT(*) FROM sync_changes"), appliedNoteChanges);
  for (auto& [note, revisions] : revisionsByNote) {
    std::sort(revisions.begin(), revisions.end());
    for (size_t i = 0; i < revisions.size(); ++i)
      EXPECT_EQ(revisions[i], static_cast<int64_t>(i + 1)) << note;
    const auto feed = dbTexts(
        db, "SELECT revision FROM sync_changes WHERE note_id = '" + note + "' ORDER BY sequence");
    ASSERT_EQ(feed.size(), revisions.size()) << note;
    for (size_t i = 0; i < feed.size(); ++i) EXPECT_EQ(feed[i], std::to_string(i + 1)) << note;
  }
  EXPECT_EQ(dbInt(db, "SELECT revision FROM prefs WHERE id = 1"), 1 + appliedPrefs);
  // The running totals match the records.
  EXPECT_EQ(dbInt(db, "SELECT operation_count FROM sync_operation_stats"),
            dbInt(db, "SELECT COUNT(*) FROM sync_operations"));
  EXPECT_EQ(dbInt(db, "SELECT payload_bytes FROM sync_operation_stats"),
            dbInt(db, "SELECT SUM(LENGTH(CAST(operation AS BLOB))) FROM sync_operations"));

  // The files hold the newest applied save; deleted notes have none.
  for (const auto& [note, newest] : newestSave) {
    std::ifstream in(notesDir + "/" + note + ".md", std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(text, newest.second) << note;
  }
  EXPECT_EQ(dbInt(db, "SELECT COUNT(*) FROM file_operations"), 0);
  for (const auto& entry : std::filesystem::directory_iterator(notesDir))
    EXPECT_NE(entry.path().filename().string().rfind(".tarn-", 0), 0u) << entry.path();
}

}  // namespace tarn::testing
