// A seeded simulation of a fleet of offline-first devices syncing through the real
// server over HTTP, for tests that need many devices editing the same notes and
// preferences.
//
// Each simulated device keeps a local copy of the notes and of three preference
// fields, edits them while offline (saves, creations, deletions, pins, preference
// patches), queues one operation per note (later edits of a note coalesce into its
// queued operation while that has not been sent), and when online pushes its queue
// and pulls the change feed: GET /api/sync from its cursor, then GET /api/sync/notes
// in groups of 25. Conflicts are resolved the way a careful client does: a save is
// re-sent on the remote revision (or as a conflict copy when the note was deleted),
// a delete or pin yields to the remote note, a preference patch keeps the fields
// nobody else touched. Some replies are lost, so the device sends those operations
// again.
//
// The harness is single-threaded and steps the devices in a seeded order, so a run
// is deterministic. It watches every acknowledgement in server order and keeps its
// own model of the server: each applied change must take its note exactly one
// revision further from the revision the device based it on (no write against a
// stale base ever applies silently), each conflict must be a real one and report
// the true current revision, a re-sent operation must get the byte-identical
// acknowledgement, and every edit that hit a conflict must later reach the server.
// At the end every device syncs until nothing moves, and all devices, the model and
// the server must agree.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "server/sync_push_support.h"

namespace tarn::testing {

struct FleetOptions {
  uint32_t seed = 1;
  int devices = 3;
  int steps = 150;      // random device actions before the final convergence
  int sharedNotes = 3;  // notes every device starts with
  int lostReplyPercent = 10;
};

struct FleetReport {
  int saves = 0, creations = 0, deletions = 0, pins = 0, prefPatches = 0;
  int pushes = 0, lostReplies = 0, pulls = 0;
  int applied = 0, conflicts = 0, replays = 0, conflictCopies = 0;
  int convergenceRounds = 0;
};

class FleetSimulation {
 public:
  FleetSimulation(TestServer& server, FleetOptions options)
      : server_(server), options_(options), rng_(options.seed) {}

  FleetReport run() {
    setUp();
    for (int step = 0; step < options_.steps && !::testing::Test::HasFatalFailure(); ++step)
      act(devices_[pick(devices_.size())], step);
    converge();
    if (!::testing::Test::HasFailure()) expectAgreement();
    return report_;
  }

 private:
  struct LocalNote {
    std::string title;
    std::string content;
    int64_t revision = 0;
    bool pinned = false;
  };

  struct QueuedOp {
    int64_t seq = 0;
    std::string opID;
    std::string type;
    std::string noteID;  // "__prefs__" for preference patches
    int64_t base = 0;
    std::string title;
    std::string content;
    bool pinned = false;
    std::map<std::string, Json> patch;
    std::map<std::string, Json> patchBase;
    bool attempted = false;
  };

  struct Device {
    std::string id;
    HttpClient client{0};
    bool online = true;
    int64_t nextSeq = 1;
    int64_t cursor = 0;
    std::map<std::string, LocalNote> notes;
    std::vector<QueuedOp> queue;
    std::set<std::string> refetch;  // changed on the server while guarded here
    std::map<std::string, Json> prefs;
    int64_t prefsRevision = 0;
    int created = 0;
  };

  struct ModelNote {
    int64_t revision = 0;
    bool exists = false;
    std::string title;
    std::string content;
    bool pinned = false;
  };

  static constexpr const char* kPrefsKey = "__prefs__";

  // ---- set-up ----

  void setUp() {
    Device seeder;
    seeder.id = "seeder";
    seeder.client = signedInClient(server_);
    for (int i = 0; i < options_.sharedNotes; ++i) {
      const std::string id = "shared-" + std::to_string(i);
      seeder.notes[id] = {"Shared " + std::to_string(i), "# shared " + std::to_string(i) + "\n"};
      enqueueSave(seeder, id);
    }
    pushQueue(seeder, /*mayLoseReply=*/false);
    EXPECT_TRUE(seeder.queue.empty());

    const Json prefs = jsonOf(seeder.client.get("/api/prefs"));
    prefsModel_ = remoteFields(prefs);
    prefsModelRevision_ = prefs["revision"];
    for (int i = 0; i < options_.devices; ++i) {
      Device d;
      d.id = "device-" + std::to_string(i);
      d.client = signedInClient(server_);
      devices_.push_back(std::move(d));
    }
    for (Device& d : devices_) sync(d, false);
  }

  // ---- random actions ----

  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

  void act(Device& d, int step) {
    const int roll = static_cast<int>(pick(100));
    if (roll < 15) {
      d.online = !d.online;
    } else if (roll < 50) {
      editNote(d, step);
    } else if (roll < 60) {
      createNote(d, step);
    } else if (roll < 65) {
      deleteNote(d);
    } else if (roll < 75) {
      togglePin(d);
    } else if (roll < 85) {
      patchPrefs(d, step);
    }
    if (d.online && chance(50)) sync(d, true);
  }

  QueuedOp* pendingFor(Device& d, const std::string& noteID) {
    for (QueuedOp& op : d.queue)
      if (op.noteID == noteID) return &op;
    return nullptr;
  }

  // A note of the device's copy that may take an edit of this type now: none queued
  // for it, or an unsent one of the same type to coalesce into.
  std::optional<std::string> editableNote(Device& d, const std::string& type) {
    std::vector<std::string> ids;
    for (const auto& [id, note] : d.notes) {
      QueuedOp* op = pendingFor(d, id);
      if (!op || (!op->attempted && op->type == type)) ids.push_back(id);
    }
    if (ids.empty()) return std::nullopt;
    return ids[pick(ids.size())];
  }

  std::string newText(const Device& d, int step) {
    return "# " + d.id + " step " + std::to_string(step) + "\n" +
           std::string(pick(200), static_cast<char>('a' + pick(26))) + "\n";
  }

  QueuedOp& enqueue(Device& d, const std::string& type, const std::string& noteID) {
    QueuedOp op;
    op.seq = d.nextSeq++;
    op.opID = d.id + "-" + std::to_string(op.seq);
    op.type = type;
    op.noteID = noteID;
    d.queue.push_back(std::move(op));
    return d.queue.back();
  }

  void enqueueSave(Device& d, const std::string& id) {
    LocalNote& note = d.notes[id];
    QueuedOp* op = pendingFor(d, id);
    if (!op) {
      op = &enqueue(d, "note.save", id);
      op->base = note.revision;
      op->pinned = note.revision == 0 && note.pinned;
    }
    op->title = note.title;
    op->content = note.content;
  }

  void editNote(Device& d, int step) {
    auto id = editableNote(d, "note.save");
    if (!id) return;
    LocalNote& note = d.notes[*id];
    note.content = newText(d, step);
    note.title = "Edited at " + std::to_string(step);
    enqueueSave(d, *id);
    ++report_.saves;
  }

  void createNote(Device& d, int step) {
    const std::string id = d.id + "-note-" + std::to_string(d.created++);
    d.notes[id] = {"New " + id, newText(d, step), 0, chance(30)};
    enqueueSave(d, id);
    ++report_.creations;
  }

  void deleteNote(Device& d) {
    std::vector<std::string> ids;
    for (const auto& [id, note] : d.notes)
      if (!pendingFor(d, id) && note.revision > 0) ids.push_back(id);
    if (ids.empty()) return;
    const std::string id = ids[pick(ids.size())];
    QueuedOp& op = enqueue(d, "note.delete", id);
    op.base = d.notes[id].revision;
    d.notes.erase(id);
    ++report_.deletions;
  }

  void togglePin(Device& d) {
    auto id = editableNote(d, "note.pin");
    if (!id) return;
    LocalNote& note = d.notes[*id];
    if (note.revision == 0) return;  // its creation has not been acknowledged yet
    note.pinned = !note.pinned;
    QueuedOp* op = pendingFor(d, *id);
    if (!op) {
      op = &enqueue(d, "note.pin", *id);
      op->base = note.revision;
    }
    op->pinned = note.pinned;
    ++report_.pins;
  }

  void patchPrefs(Device& d, int step) {
    static const std::vector<std::pair<std::string, std::vector<std::string>>> choices{
        {"theme", {"dark", "light", "sepia", "night"}},
        {"startView", {"zen", "split", "editor", "preview"}},
        {"fontSize", {"0.9rem", "1rem", "1.1rem", "1.25rem"}}};
    QueuedOp* op = pendingFor(d, kPrefsKey);
    if (op && op->attempted) return;
    const auto& [field, values] = choices[pick(choices.size())];
    const Json value = values[pick(values.size())];
    if (!op) {
      op = &enqueue(d, "prefs.save", kPrefsKey);
      op->base = d.prefsRevision;
    }
    // The newest value wins; the base stays the oldest value the device saw.
    op->patch[field] = value;
    op->patchBase.emplace(field, d.prefs[field]);
    d.prefs[field] = value;
    ++report_.prefPatches;
    (void)step;
  }

  // ---- sync ----

  void sync(Device& d, bool mayLoseReply) {
    pushQueue(d, mayLoseReply);
    pull(d);
  }

  static Json wireOp(const QueuedOp& op) {
    Json out{{"client_sequence", op.seq}, {"op_id", op.opID}, {"type", op.type}};
    if (op.type == "prefs.save") {
      out["note_id"] = kPrefsKey;
      out["base_revision"] = op.base;
      out["prefs"] = Json{{"_sync_patch", op.patch}, {"_sync_base", op.patchBase}};
      return out;
    }
    out["note_id"] = op.noteID;
    out["base_revision"] = op.base;
    if (op.type == "note.save") {
      out["title"] = op.title;
      out["content"] = op.content;
      if (op.pinned) out["pinned"] = true;
    }
    if (op.type == "note.pin") out["pinned"] = op.pinned;
    return out;
  }

  void pushQueue(Device& d, bool mayLoseReply) {
    while (!d.queue.empty()) {
      Json ops = Json::array();
      std::vector<QueuedOp> batch;
      for (size_t i = 0; i < d.queue.size() && i < 100; ++i) {
        d.queue[i].attempted = true;
        batch.push_back(d.queue[i]);
        ops.push_back(wireOp(d.queue[i]));
      }
      ++report_.pushes;
      HttpResponse r = push(d.client, d.id, ops);
      if (r.status != 200) {
        ADD_FAILURE() << d.id << " push: " << r.status << " " << r.body;
        return;
      }
      const std::vector<std::string> acks = rawAcknowledgements(r.body);
      if (acks.size() != batch.size()) {
        ADD_FAILURE() << d.id << " got " << acks.size() << " acknowledgements for "
                      << batch.size() << " operations";
        return;
      }
      for (size_t i = 0; i < acks.size(); ++i) watch(d, batch[i], acks[i]);
      if (mayLoseReply && chance(options_.lostReplyPercent)) {
        ++report_.lostReplies;
        return;  // the device never heard; its operations stay queued, frozen
      }
      for (size_t i = 0; i < acks.size(); ++i) settle(d, batch[i], Json::parse(acks[i]));
    }
  }

  void pull(Device& d) {
    ++report_.pulls;
    std::map<std::string, bool> changed;  // note -> deleted
    for (;;) {
      auto r = d.client.get("/api/sync?since=" + std::to_string(d.cursor) + "&limit=500");
      ASSERT_EQ(r.status, 200) << r.body;
      const Json page = jsonOf(r);
      ASSERT_FALSE(page.value("resetRequired", false));
      for (const Json& c : page["changes"]) changed[c["note_id"]] = c["deleted"];
      d.cursor = page["nextSequence"];
      if (!page["hasMore"]) break;
    }
    std::vector<std::string> fetch;
    for (const auto& [id, deleted] : changed) {
      // A queued local change guards the note; it is read again once settled.
      if (pendingFor(d, id)) {
        d.refetch.insert(id);
        continue;
      }
      if (deleted) {
        d.notes.erase(id);
      } else {
        fetch.push_back(id);
      }
    }
    for (auto it = d.refetch.begin(); it != d.refetch.end();) {
      if (pendingFor(d, *it)) {
        ++it;
        continue;
      }
      if (!changed.count(*it)) fetch.push_back(*it);
      it = d.refetch.erase(it);
    }
    for (size_t i = 0; i < fetch.size(); i += 25) {
      std::string ids;
      for (size_t k = i; k < fetch.size() && k < i + 25; ++k)
        ids += (ids.empty() ? "" : ",") + fetch[k];
      auto r = d.client.get("/api/sync/notes?ids=" + ids);
      ASSERT_EQ(r.status, 200) << r.body;
      const Json body = jsonOf(r);
      for (const Json& n : body["notes"]) d.notes[n["id"]] = localFrom(n);
      for (const Json& id : body["missing"]) d.notes.erase(id.get<std::string>());
    }
    if (!pendingFor(d, kPrefsKey)) {
      const Json prefs = jsonOf(d.client.get("/api/prefs"));
      d.prefs = remoteFields(prefs);
      d.prefsRevision = prefs["revision"];
    }
  }

  static LocalNote localFrom(const Json& n) {
    return {n["title"], n["content"], n["revision"], n["pinned"]};
  }

  static std::map<std::string, Json> remoteFields(const Json& prefs) {
    std::map<std::string, Json> fields;
    for (const char* f : {"theme", "startView", "fontSize"})
      fields[f] = prefs.contains(f) ? prefs[f] : Json("");
    return fields;
  }

  // The device reads one acknowledgement and resolves what it must.
  void settle(Device& d, const QueuedOp& op, const Json& ack) {
    auto it = std::find_if(d.queue.begin(), d.queue.end(),
                           [&](const QueuedOp& q) { return q.seq == op.seq; });
    if (it == d.queue.end()) return;  // already settled from an earlier reply
    const QueuedOp sent = *it;
    d.queue.erase(it);
    const std::string status = ack["status"];
    if (status == "applied") {
      const int64_t revision = ack.value("revision", int64_t{0});
      if (sent.type == "prefs.save") {
        d.prefsRevision = revision;
      } else if (d.notes.count(sent.noteID)) {
        d.notes[sent.noteID].revision = revision;
      }
      return;
    }
    ASSERT_EQ(status, "conflict") << ack.dump();
    resolveConflict(d, sent);
  }

  void resolveConflict(Device& d, const QueuedOp& sent) {
    if (sent.type == "prefs.save") return resolvePrefsConflict(d, sent);
    auto r = d.client.get("/api/notes/" + sent.noteID);
    ASSERT_TRUE(r.status == 200 || r.status == 404) << r.body;
    const bool remoteExists = r.status == 200;
    if (sent.type == "note.save") {
      LocalNote mine = d.notes[sent.noteID];
      if (remoteExists) {
        // Keep my text, now knowingly on top of the remote revision.
        mine.revision = jsonOf(r)["revision"];
        mine.pinned = jsonOf(r)["pinned"];
        d.notes[sent.noteID] = mine;
        enqueueSave(d, sent.noteID);
        return;
      }
      // Deleted elsewhere: my text survives as a conflict copy.
      d.notes.erase(sent.noteID);
      const std::string copy = d.id + "-copy-" + std::to_string(d.created++);
      d.notes[copy] = {mine.title + " (conflict copy)", mine.content, 0, false};
      copies_[{d.id, copy}] = sent.noteID;
      enqueueSave(d, copy);
      ++report_.conflictCopies;
      return;
    }
    // A delete or a pin yields to the remote note; a pin is asked for again on it.
    if (!remoteExists) {
      d.notes.erase(sent.noteID);
      return;
    }
    d.notes[sent.noteID] = localFrom(jsonOf(r));
    if (sent.type == "note.pin" && d.notes[sent.noteID].pinned != sent.pinned) {
      d.notes[sent.noteID].pinned = sent.pinned;
      QueuedOp& again = enqueue(d, "note.pin", sent.noteID);
      again.base = d.notes[sent.noteID].revision;
      again.pinned = sent.pinned;
    }
  }

  void resolvePrefsConflict(Device& d, const QueuedOp& sent) {
    const Json remote = jsonOf(d.client.get("/api/prefs"));
    d.prefs = remoteFields(remote);
    d.prefsRevision = remote["revision"];
    std::map<std::string, Json> safe;
    for (const auto& [field, wanted] : sent.patch) {
      auto base = sent.patchBase.find(field);
      if (d.prefs[field] == wanted) continue;
      if (base != sent.patchBase.end() && d.prefs[field] == base->second) safe[field] = wanted;
    }
    if (safe.empty()) return;
    QueuedOp& again = enqueue(d, "prefs.save", kPrefsKey);
    again.base = d.prefsRevision;
    for (const auto& [field, wanted] : safe) {
      again.patch[field] = wanted;
      again.patchBase[field] = d.prefs[field];
      d.prefs[field] = wanted;
    }
  }

  // ---- the harness's model of the server ----

  // Every acknowledgement, in the order the server produced it.
  void watch(const Device& d, const QueuedOp& op, const std::string& raw) {
    auto [seen, fresh] = acks_.try_emplace({d.id, op.seq}, raw);
    if (!fresh) {
      EXPECT_EQ(seen->second, raw) << d.id << " " << op.seq << " acknowledged differently";
      ++report_.replays;
      return;
    }
    const Json ack = Json::parse(raw);
    EXPECT_EQ(ack["op_id"], op.opID);
    const bool applied = ack["status"] == "applied";
    applied ? ++report_.applied : ++report_.conflicts;
    if (op.type == "prefs.save") return watchPrefs(op, ack, applied);

    ModelNote& m = model_[op.noteID];
    if (!applied) {
      ASSERT_EQ(ack["status"], "conflict") << raw;
      const bool stale = op.base != m.revision;
      const bool gone = !m.exists && m.revision > 0;
      const bool pinOfNothing = op.type == "note.pin" && !m.exists;
      EXPECT_TRUE(stale || gone || pinOfNothing) << "needless conflict: " << raw;
      EXPECT_EQ(ack.value("current_revision", int64_t{0}), m.revision) << raw;
      // The device must still get this text to the server: remembered until it does.
      if (op.type == "note.save") awaiting_.insert({d.id, op.noteID});
      return;
    }
    // Applied: made against the revision the server held, and exactly one step on.
    EXPECT_EQ(op.base, m.revision) << "write on a stale base applied: " << raw;
    EXPECT_FALSE(!m.exists && m.revision > 0) << "a deleted note came back: " << raw;
    EXPECT_EQ(ack["revision"], m.revision + 1) << raw;
    m.revision += 1;
    if (op.type == "note.save") {
      if (!m.exists) m.pinned = op.pinned;
      m.exists = true;
      m.title = op.title;
      m.content = op.content;
      awaiting_.erase({d.id, op.noteID});
      if (auto copy = copies_.find({d.id, op.noteID}); copy != copies_.end())
        awaiting_.erase({d.id, copy->second});
    } else if (op.type == "note.pin") {
      m.pinned = op.pinned;
    } else {
      m.exists = false;
    }
  }

  void watchPrefs(const QueuedOp& op, const Json& ack, bool applied) {
    const bool baseDiffers = op.base != prefsModelRevision_;
    bool fieldConflict = false;
    for (const auto& [field, wanted] : op.patch) {
      auto base = op.patchBase.find(field);
      const Json& now = prefsModel_[field];
      if (base == op.patchBase.end() || (now != base->second && now != wanted))
        fieldConflict = true;
    }
    if (!applied) {
      EXPECT_TRUE(baseDiffers && fieldConflict) << "needless preference conflict";
      EXPECT_EQ(ack.value("current_revision", int64_t{0}), prefsModelRevision_);
      return;
    }
    EXPECT_FALSE(baseDiffers && fieldConflict) << "preference change overwritten silently";
    EXPECT_EQ(ack["revision"], prefsModelRevision_ + 1);
    prefsModelRevision_ += 1;
    for (const auto& [field, wanted] : op.patch) prefsModel_[field] = wanted;
  }

  // ---- the end ----

  void converge() {
    for (Device& d : devices_) d.online = true;
    for (int round = 0; round < 20; ++round) {
      ++report_.convergenceRounds;
      const int before = report_.applied;
      bool queued = false;
      for (Device& d : devices_) sync(d, false);
      for (Device& d : devices_) queued = queued || !d.queue.empty();
      if (!queued && report_.applied == before) return;
    }
    ADD_FAILURE() << "the fleet did not converge in 20 rounds";
  }

  void expectAgreement() {
    // The server against the model.
    const Json listed = jsonOf(devices_[0].client.get("/api/notes"));
    std::map<std::string, LocalNote> server;
    std::vector<std::string> ids;
    for (const Json& n : listed) ids.push_back(n["id"]);
    for (size_t i = 0; i < ids.size(); i += 25) {
      std::string query;
      for (size_t k = i; k < ids.size() && k < i + 25; ++k)
        query += (query.empty() ? "" : ",") + ids[k];
      const Json body = jsonOf(devices_[0].client.get("/api/sync/notes?ids=" + query));
      for (const Json& n : body["notes"]) server[n["id"]] = localFrom(n);
      EXPECT_TRUE(body["missing"].empty());
    }
    size_t live = 0;
    for (const auto& [id, m] : model_) {
      if (!m.exists) {
        EXPECT_EQ(server.count(id), 0u) << id << " should be deleted";
        continue;
      }
      ++live;
      ASSERT_EQ(server.count(id), 1u) << id << " is missing on the server";
      EXPECT_EQ(server[id].content, m.content) << id;
      EXPECT_EQ(server[id].revision, m.revision) << id;
      EXPECT_EQ(server[id].pinned, m.pinned) << id;
    }
    EXPECT_EQ(server.size(), live);
    const Json prefs = jsonOf(devices_[0].client.get("/api/prefs"));
    EXPECT_EQ(remoteFields(prefs), prefsModel_);
    EXPECT_EQ(prefs["revision"], prefsModelRevision_);

    // Every device against the server.
    for (const Device& d : devices_) {
      EXPECT_EQ(d.notes.size(), server.size()) << d.id;
      for (const auto& [id, note] : server) {
        auto mine = d.notes.find(id);
        ASSERT_NE(mine, d.notes.end()) << d.id << " lacks " << id;
        EXPECT_EQ(mine->second.content, note.content) << d.id << " " << id;
        EXPECT_EQ(mine->second.revision, note.revision) << d.id << " " << id;
        EXPECT_EQ(mine->second.pinned, note.pinned) << d.id << " " << id;
        EXPECT_EQ(mine->second.title, note.title) << d.id << " " << id;
      }
      EXPECT_EQ(d.prefs, prefsModel_) << d.id;
      EXPECT_EQ(d.prefsRevision, prefsModelRevision_) << d.id;
    }
    // No edit that met a conflict was dropped on the way.
    for (const auto& [device, note] : awaiting_)
      ADD_FAILURE() << device << "'s edit of " << note << " never reached the server";
  }

  TestServer& server_;
  FleetOptions options_;
  std::mt19937 rng_;
  std::vector<Device> devices_;
  FleetReport report_;

  std::map<std::pair<std::string, int64_t>, std::string> acks_;
  std::map<std::string, ModelNote> model_;
  std::map<std::string, Json> prefsModel_;
  int64_t prefsModelRevision_ = 0;
  std::set<std::pair<std::string, std::string>> awaiting_;
  std::map<std::pair<std::string, std::string>, std::string> copies_;
};

}  // namespace tarn::testing
