// A seeded simulation of a fleet of offline-first devices syncing through the real
// server over HTTP; the one engine behind the sync fleet tests and `make soak`.
//
// Each simulated device keeps a local copy of the notes and of three preference
// fields, edits them while offline (saves, creations, deletions, pins, preference
// patches, with or without a base revision, and the odd no-op), queues one operation
// per note (later edits of a note coalesce into its queued operation while that has
// not been sent), and when online pushes its queue and pulls the change feed: GET
// /api/sync from its cursor, then GET /api/sync/notes in groups of 25. Conflicts are
// resolved the way a careful client does: a save is re-sent on the remote revision
// (or as a conflict copy when the note was deleted), a delete or pin yields to the
// remote note, a preference patch keeps the fields nobody else touched.
//
// Pushes go wrong the ways they do in the field: a reply is lost after the server
// sent it; a push is abandoned (its socket closed before the reply, or half-way
// through the request); a batch starts again before its first unacknowledged
// operation; all online devices push at the same moment from their own threads; and,
// with KilledFleetServer, the server dies in the middle of pushes and recovery.
//
// The disk goes wrong too (where the server allows it): for spells of a few steps every
// rename of a note file fails, so journal rows fail, are quarantined and block their
// notes; a pending stage file may be damaged on disk meanwhile, which no retry can mend.
// Devices then meet the server's per-note answers: an operation on a blocked note is
// acknowledged "blocked" and set aside, to be sent again as a new operation later; a
// bulk read names a blocked note "unavailable", and the device keeps its copy and asks
// again; a note whose damaged row the server resolved comes with "lost_revisions", and
// a device whose copy is at a lost revision keeps its text as a conflict copy. The
// quarantined rows are retried as the server's loop does, and every note heals.
//
// The harness keeps its own model of the server, fed from the server's operation
// record in the order the server applied the operations (rows are appended one
// transaction at a time, so their order is the server's), whoever pushed them and
// whether or not anyone heard the reply (a resolution of a damaged row, which no
// operation records, is read from the lost revisions when an answer shows it).
// Checked as they happen:
//   - each applied change takes its note exactly one revision further from the base
//     its device named (no write against a stale base applies silently, no deleted
//     note comes back); each conflict is a real one and reports the true revision;
//   - the server records only operations a device sent, each once;
//   - every reply a device hears is byte-identical to the record of its operation;
//   - every edit that met a conflict or a blocked note later reaches the server, and
//     the text of every revision the server lost comes back from the device that had
//     it (unless that device itself wrote over or deleted the note since).
// At the end every device syncs until nothing moves; then all devices, the model,
// the server's replies, its database and its notes directory must agree: every
// device's last sequence and records, one feed row per applied change with
// consecutive revisions, the running totals, each note's file holding its newest
// applied save (and none for deleted notes), no journal rows or stray stage files.
// Finally every device re-sends every operation it ever sent, from the first: all
// must be answered byte for byte from the record, and none applied again.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "server/sync_fleet_server.h"
#include "server/sync_push_support.h"
#include "store/db.h"

namespace tarn::testing {

struct FleetOptions {
  uint32_t seed = 1;
  int devices = 3;
  int steps = 150;      // random device actions before the final convergence
  int sharedNotes = 3;  // notes every device starts with
  int lostReplyPercent = 10;
  int abandonPercent = 8;
  int restartBatchPercent = 20;  // a batch that starts before its first unsent operation
  int burstPercent = 5;          // a step where every online device pushes at once
  int diskFaultPercent = 0;      // a step that starts a spell of failing renames
  int damagePercent = 0;         // during a spell, a step that damages a pending stage
};

struct FleetReport {
  int saves = 0, creations = 0, deletions = 0, pins = 0, prefPatches = 0, noops = 0;
  int pushes = 0, lostReplies = 0, abandoned = 0, unanswered = 0, bursts = 0, pulls = 0;
  int operations = 0, applied = 0, conflicts = 0, conflictCopies = 0;
  int repliesCompared = 0, replays = 0;
  int editsChecked = 0;  // applied changes whose effect the model followed and checked
  int editsLost = 0;     // conflicting edits that never reached the server
  int serverDeaths = 0;
  int convergenceRounds = 0;
  int diskSpells = 0, damagedStages = 0, blocked = 0, heldReleases = 0, unavailable = 0;
  int resolutions = 0, lostTextCopies = 0;

  FleetReport& operator+=(const FleetReport& o) {
    saves += o.saves, creations += o.creations, deletions += o.deletions, pins += o.pins;
    prefPatches += o.prefPatches, noops += o.noops, pushes += o.pushes;
    lostReplies += o.lostReplies, abandoned += o.abandoned, unanswered += o.unanswered;
    bursts += o.bursts, pulls += o.pulls, operations += o.operations, applied += o.applied;
    conflicts += o.conflicts, conflictCopies += o.conflictCopies;
    repliesCompared += o.repliesCompared, replays += o.replays;
    editsChecked += o.editsChecked, editsLost += o.editsLost, serverDeaths += o.serverDeaths;
    convergenceRounds += o.convergenceRounds;
    diskSpells += o.diskSpells, damagedStages += o.damagedStages, blocked += o.blocked;
    heldReleases += o.heldReleases, unavailable += o.unavailable;
    resolutions += o.resolutions, lostTextCopies += o.lostTextCopies;
    return *this;
  }
};

// One line of counts, for the runs' logs.
inline std::string describe(const FleetReport& r) {
  char line[1024];
  std::snprintf(
      line, sizeof line,
      "edits: %d saves, %d creations, %d deletions, %d pins, %d preference patches, %d no-ops; "
      "%d pushes (%d replies lost, %d abandoned, %d cut off by the server's death; %d "
      "bursts), %d pulls; %d operations recorded: %d applied, %d conflicts reported, %d "
      "conflict copies; %d replies compared with the record (%d replays); %d acknowledged "
      "edits checked, %d lost; %d server deaths; %d disk spells (%d stages damaged): %d "
      "operations blocked, %d sets released, %d notes unavailable to a read, %d rows "
      "resolved, %d lost texts kept as copies; converged in %d rounds",
      r.saves, r.creations, r.deletions, r.pins, r.prefPatches, r.noops, r.pushes,
      r.lostReplies, r.abandoned, r.unanswered, r.bursts, r.pulls, r.operations, r.applied,
      r.conflicts, r.conflictCopies, r.repliesCompared, r.replays, r.editsChecked, r.editsLost,
      r.serverDeaths, r.diskSpells, r.damagedStages, r.blocked, r.heldReleases, r.unavailable,
      r.resolutions, r.lostTextCopies, r.convergenceRounds);
  return line;
}

class FleetSimulation {
 public:
  FleetSimulation(FleetServer& server, FleetOptions options)
      : server_(server), options_(options), rng_(options.seed) {}

  FleetReport run() {
    setUp();
    for (int step = 0; step < options_.steps && !::testing::Test::HasFatalFailure(); ++step) {
      disk();
      if (chance(options_.burstPercent)) {
        burst();
      } else {
        act(*devices_[pick(devices_.size())], step);
      }
    }
    server_.calm();
    if (spell_ > 0) server_.setDiskFailing(false);
    spell_ = 0;
    if (!::testing::Test::HasFatalFailure()) converge();
    if (!::testing::Test::HasFailure()) expectAgreement();
    if (!::testing::Test::HasFailure()) expectEverythingReplays();
    report_.editsLost += static_cast<int>(awaiting_.size());
    report_.serverDeaths = server_.deaths();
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
    std::string noteID;  // "__prefs__" for preference patches, "" for no-ops
    int64_t base = 0;
    bool baseless = false;  // a preference patch sent without a base revision
    std::string title;
    std::string content;
    bool pinned = false;
    std::map<std::string, Json> patch;
    std::map<std::string, Json> patchBase;
    bool attempted = false;  // sent at least once: frozen from then on
  };

  struct Device {
    std::string id;
    std::string cookie;
    bool online = true;
    int64_t nextSeq = 1;
    int64_t cursor = 0;
    std::map<std::string, LocalNote> notes;
    std::vector<QueuedOp> queue;
    std::deque<QueuedOp> settled;   // the last few settled operations, oldest first
    std::set<std::string> refetch;  // changed on the server while guarded here
    // Operations the server answered "blocked", set aside per note in their order.
    std::map<std::string, std::vector<QueuedOp>> held;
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
    std::map<int64_t, std::string> textAt{};  // the text at each revision ("" once deleted)
    std::map<int64_t, std::string> savedBy{};  // the device whose save made each revision
  };

  enum class Delivery { kRead, kLoseReply, kAbandon };

  // One push: the operations in order (some may be re-sends of settled ones).
  struct Batch {
    std::vector<QueuedOp> ops;
    std::string body;
    Delivery delivery = Delivery::kRead;
    int life = 0;  // of the server it was sent to
    size_t abandonBytes = 0;
    std::chrono::microseconds abandonDelay{0};
  };

  static constexpr const char* kPrefsKey = "__prefs__";
  static constexpr size_t kBatchLimit = 100;
  static constexpr size_t kSettledKept = 5;

  // ---- set-up ----

  void setUp() {
    seeder_ = newDevice("seeder");
    for (int i = 0; i < options_.sharedNotes; ++i) {
      const std::string id = "shared-" + std::to_string(i);
      seeder_->notes[id] = {"Shared " + std::to_string(i), "# shared " + std::to_string(i) + "\n"};
      enqueueSave(*seeder_, id);
    }
    pushQueue(*seeder_, /*mayFail=*/false);
    EXPECT_TRUE(seeder_->queue.empty());

    const Json prefs = jsonOf(get(*seeder_, "/api/prefs"));
    prefsModel_ = remoteFields(prefs);
    prefsModelRevision_ = prefs["revision"];
    for (int i = 0; i < options_.devices; ++i)
      devices_.push_back(newDevice("device-" + std::to_string(i)));
    for (auto& d : devices_) sync(*d, false);
  }

  std::unique_ptr<Device> newDevice(const std::string& id) {
    auto d = std::make_unique<Device>();
    d->id = id;
    HttpResponse r;
    HttpRequest login;
    login.method = "POST";
    login.target = "/api/login";
    login.body = Json{{"password", server_.password()}}.dump();
    login.headers = {{"Content-Type", "application/json"}};
    for (int attempt = 0; attempt < 5 && r.status != 200; ++attempt) {
      const int life = server_.life();
      r = sendSafely(HttpClient(server_.port()), login);
      if (r.status == 0 && !reviveAfter(life)) break;
    }
    EXPECT_EQ(r.status, 200) << r.body;
    d->cookie = "session=" + cookieFrom(r, "session");
    return d;
  }

  // ---- requests ----

  HttpClient clientOf(const Device& d) {
    HttpClient client(server_.port());
    client.cookies = d.cookie;
    return client;
  }

  static HttpResponse sendSafely(const HttpClient& client, const HttpRequest& req) {
    try {
      return client.send(req);
    } catch (const std::exception&) {
      return HttpResponse{};  // the connection broke: the server is gone
    }
  }

  // Brings the server back after a request of this life found it gone. False when it
  // cannot (a server that should never go away cannot).
  bool reviveAfter(int life) { return life != server_.life() || server_.revive(); }

  // A read; asked again after the server comes back when it died meanwhile.
  HttpResponse get(const Device& d, const std::string& target) {
    HttpRequest req;
    req.target = target;
    for (int attempt = 0; attempt < 20; ++attempt) {
      const int life = server_.life();
      HttpResponse r = sendSafely(clientOf(d), req);
      if (r.status != 0) return r;
      if (!reviveAfter(life)) break;
    }
    ADD_FAILURE() << d.id << " GET " << target << ": no answer";
    return HttpResponse{};
  }

  // ---- the disk ----

  // Starts a spell of failing renames now and then, ends it after a few steps, damages
  // a pending stage file now and then while it lasts, and lets the server retry its
  // quarantined rows now and then, as its own loop would.
  void disk() {
    if (!server_.injectsDiskFaults()) return;
    if (chance(3)) server_.retryQuarantined();
    if (spell_ > 0) {
      if (chance(options_.damagePercent)) damageStage();
      if (--spell_ == 0) server_.setDiskFailing(false);
      return;
    }
    if (!chance(options_.diskFaultPercent)) return;
    spell_ = 2 + static_cast<int>(pick(9));
    ++report_.diskSpells;
    server_.setDiskFailing(true);
  }

  // The disk changes a stage file that a journal row still waits to rename: the text it
  // held exists nowhere else on the server any more.
  void damageStage() {
    std::vector<std::string> stages;
    {
      auto conn = records().conn();
      auto read = conn.prepare("SELECT stage_name FROM file_operations WHERE action = 'replace'")
                      .each([&](const store::Stmt& s) { stages.push_back(s.text(0)); });
      ASSERT_TRUE(read.ok()) << read.error().message();
    }
    if (stages.empty()) return;
    const std::string path = server_.notesDir() + "/" + stages[pick(stages.size())];
    if (!std::filesystem::exists(path)) return;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "damaged on disk " << rng_();
    ++report_.damagedStages;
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
      patchPrefs(d);
    } else if (roll < 88) {
      enqueue(d, "noop", "");
      ++report_.noops;
    }
    if (d.online && chance(50)) sync(d, true);
  }

  QueuedOp* pendingFor(Device& d, const std::string& noteID) {
    for (QueuedOp& op : d.queue)
      if (op.noteID == noteID) return &op;
    return nullptr;
  }

  // Something of the note waits on this device: queued, or set aside while blocked.
  bool guarded(Device& d, const std::string& noteID) {
    return pendingFor(d, noteID) != nullptr || d.held.count(noteID) > 0;
  }

  // A conflict copy the server made of a damaged stage file (its ID is the server's).
  // Devices only read these, so the model can take them as the server made them.
  static bool madeByServer(const std::string& id) {
    return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
  }

  // Notes a user would not touch now: their changes wait for the server.
  bool untouchable(Device& d, const std::string& id) {
    return d.held.count(id) > 0 || madeByServer(id);
  }

  // A note of the device's copy that may take an edit of this type now: none queued
  // for it, or an unsent one of the same type to coalesce into.
  std::optional<std::string> editableNote(Device& d, const std::string& type) {
    std::vector<std::string> ids;
    for (const auto& [id, note] : d.notes) {
      if (untouchable(d, id)) continue;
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
      if (!guarded(d, id) && !untouchable(d, id) && note.revision > 0) ids.push_back(id);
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

  void patchPrefs(Device& d) {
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
      op->baseless = chance(20);
    }
    // The newest value wins; the base stays the oldest value the device saw.
    op->patch[field] = value;
    op->patchBase.emplace(field, d.prefs[field]);
    d.prefs[field] = value;
    ++report_.prefPatches;
  }

  // ---- pushing ----

  void sync(Device& d, bool mayFail) {
    if (!d.held.empty() && (converging_ || chance(30))) release(d);
    pushQueue(d, mayFail);
    pull(d);
  }

  // Operations set aside for a blocked note go back in the queue as new operations
  // (a fresh sequence and op ID, the same change and base), each note's in its order.
  void release(Device& d) {
    ++report_.heldReleases;
    for (const auto& [id, ops] : d.held) {
      for (const QueuedOp& held : ops) {
        QueuedOp again = held;
        again.seq = d.nextSeq++;
        again.opID = d.id + "-" + std::to_string(again.seq);
        again.attempted = false;
        d.queue.push_back(std::move(again));
      }
    }
    d.held.clear();
  }

  static Json wireOp(const QueuedOp& op) {
    Json out{{"client_sequence", op.seq}, {"op_id", op.opID}, {"type", op.type}};
    if (op.type == "noop") return out;
    if (op.type == "prefs.save") {
      out["note_id"] = kPrefsKey;
      if (!op.baseless) out["base_revision"] = op.base;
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

  // The next batch of the device's queue, sometimes led by re-sends of operations it
  // already settled; the first send of each operation is remembered.
  Batch nextBatch(Device& d, bool mayFail) {
    Batch b;
    if (!d.settled.empty() && d.settled.back().seq + 1 == d.queue.front().seq &&
        chance(options_.restartBatchPercent)) {
      const size_t back = 1 + pick(d.settled.size());
      b.ops.assign(d.settled.end() - static_cast<std::ptrdiff_t>(back), d.settled.end());
    }
    for (size_t i = 0; i < d.queue.size() && b.ops.size() < kBatchLimit; ++i) {
      QueuedOp& op = d.queue[i];
      if (!op.attempted) sent_[{d.id, op.seq}] = op;
      op.attempted = true;
      b.ops.push_back(op);
    }
    Json ops = Json::array();
    for (const QueuedOp& op : b.ops) ops.push_back(wireOp(op));
    b.body = pushBody(d.id, ops);
    b.life = server_.life();
    if (mayFail && chance(options_.abandonPercent)) {
      b.delivery = Delivery::kAbandon;
      b.abandonBytes = chance(25) ? pick(b.body.size()) : b.body.size();
      b.abandonDelay = std::chrono::microseconds(pick(3000));
    } else if (mayFail && chance(options_.lostReplyPercent)) {
      b.delivery = Delivery::kLoseReply;
    }
    return b;
  }

  // Sends the batch: only the network, so several devices may do it at once.
  static HttpResponse deliver(const HttpClient& client, const Batch& b) {
    if (b.delivery == Delivery::kAbandon) {
      abandonPush(client, b.body, b.abandonBytes, b.abandonDelay);
      return HttpResponse{};
    }
    HttpRequest req;
    req.method = "POST";
    req.target = "/api/sync/push";
    req.body = b.body;
    req.headers = {{"Content-Type", "application/json"}};
    return sendSafely(client, req);
  }

  // The device takes in the reply, if it got one; true when it did.
  bool hear(Device& d, const Batch& b, const HttpResponse& r) {
    ++report_.pushes;
    if (b.delivery == Delivery::kAbandon) {
      ++report_.abandoned;
      return false;
    }
    if (r.status == 0) {  // the server died under the push
      ++report_.unanswered;
      if (!reviveAfter(b.life)) ADD_FAILURE() << d.id << " push: no answer";
      return false;
    }
    if (r.status == 500 && jsonOf(r).value("code", "") == "apply_sync_operation_failed" &&
        server_.disksMayFail()) {
      // A file step failed after its operation committed (the disk failed): the device
      // heard nothing and sends again; the record answers.
      catchUp();
      return false;
    }
    if (r.status != 200) {
      ADD_FAILURE() << d.id << " push: " << r.status << " " << r.body;
      return false;
    }
    server_.replyHeard();
    const std::vector<std::string> acks = rawAcknowledgements(r.body);
    if (acks.size() != b.ops.size()) {
      ADD_FAILURE() << d.id << " got " << acks.size() << " acknowledgements for "
                    << b.ops.size() << " operations";
      return false;
    }
    catchUp();
    for (size_t i = 0; i < acks.size(); ++i) compareWithRecord(d, b.ops[i], acks[i]);
    if (b.delivery == Delivery::kLoseReply) {
      ++report_.lostReplies;
      return false;  // the device never heard; its operations stay queued, frozen
    }
    for (size_t i = 0; i < acks.size(); ++i) settle(d, b.ops[i], Json::parse(acks[i]));
    return true;
  }

  // A device that may fail gives up until its next sync when it hears nothing; one
  // that may not (the seeder, the final rounds) tries again while the server dies.
  void pushQueue(Device& d, bool mayFail) {
    int unheard = 0;
    while (!d.queue.empty() && !::testing::Test::HasFailure()) {
      const Batch b = nextBatch(d, mayFail);
      if (hear(d, b, deliver(clientOf(d), b))) {
        unheard = 0;
        continue;
      }
      if (mayFail) return;
      if (++unheard == 20) {
        ADD_FAILURE() << d.id << " heard no reply to 20 pushes in a row";
        return;
      }
    }
  }

  // Every online device with something queued pushes one batch, all at once.
  void burst() {
    std::vector<Device*> pushing;
    for (auto& d : devices_)
      if (d->online && !d->queue.empty()) pushing.push_back(d.get());
    if (pushing.size() < 2) return;
    ++report_.bursts;
    std::vector<Batch> batches;
    std::vector<HttpClient> clients;
    for (Device* d : pushing) {
      batches.push_back(nextBatch(*d, true));
      clients.push_back(clientOf(*d));
    }
    std::vector<HttpResponse> replies(pushing.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < pushing.size(); ++i)
      threads.emplace_back([&, i] { replies[i] = deliver(clients[i], batches[i]); });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < pushing.size(); ++i) hear(*pushing[i], batches[i], replies[i]);
  }

  // ---- pulling ----

  void pull(Device& d) {
    ++report_.pulls;
    std::map<std::string, bool> changed;  // note -> deleted
    for (;;) {
      auto r = get(d, "/api/sync?since=" + std::to_string(d.cursor) + "&limit=500");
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
      if (guarded(d, id)) {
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
      if (guarded(d, *it)) {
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
      auto r = get(d, "/api/sync/notes?ids=" + ids);
      ASSERT_EQ(r.status, 200) << r.body;
      const Json body = jsonOf(r);
      for (const Json& n : body["notes"]) takeRemote(d, n);
      for (const Json& id : body["missing"]) d.notes.erase(id.get<std::string>());
      // A note the server cannot write yet: the copy here stays, and it is asked for
      // again by the next pull (the feed will not name it again).
      for (const Json& u : body["unavailable"]) {
        EXPECT_EQ(u["code"], "note_file_recovery_blocked") << u;
        ++report_.unavailable;
        d.refetch.insert(u["id"].get<std::string>());
      }
    }
    if (!pendingFor(d, kPrefsKey)) {
      const Json prefs = jsonOf(get(d, "/api/prefs"));
      d.prefs = remoteFields(prefs);
      d.prefsRevision = prefs["revision"];
    }
  }

  static LocalNote localFrom(const Json& n) {
    return {n["title"], n["content"], n["revision"], n["pinned"]};
  }

  // The server's note replaces the device's copy. A copy at a revision the server lost
  // keeps its text first, as a conflict copy to be saved.
  void takeRemote(Device& d, const Json& n) {
    const std::string id = n["id"];
    auto mine = d.notes.find(id);
    if (mine != d.notes.end() && n.contains("lost_revisions")) {
      const LocalNote local = mine->second;
      for (const Json& lost : n["lost_revisions"]) {
        if (lost != local.revision || (local.content == n["content"] && local.title == n["title"]))
          continue;
        const std::string copy = d.id + "-copy-" + std::to_string(d.created++);
        d.notes[copy] = {local.title + " (conflict copy)", local.content, 0, false};
        enqueueSave(d, copy);
        lostTextCopies_[{d.id, copy}] = {id, local.revision};
        ++report_.lostTextCopies;
        break;
      }
    }
    d.notes[id] = localFrom(n);
  }

  static std::map<std::string, Json> remoteFields(const Json& prefs) {
    std::map<std::string, Json> fields;
    for (const char* f : {"theme", "startView", "fontSize"})
      fields[f] = prefs.contains(f) ? prefs[f] : Json("");
    return fields;
  }

  // ---- the device resolves what it heard ----

  void settle(Device& d, const QueuedOp& op, const Json& ack) {
    auto it = std::find_if(d.queue.begin(), d.queue.end(),
                           [&](const QueuedOp& q) { return q.seq == op.seq; });
    if (it == d.queue.end()) return;  // already settled from an earlier reply
    const QueuedOp sent = *it;
    d.queue.erase(it);
    d.settled.push_back(sent);
    if (d.settled.size() > kSettledKept) d.settled.pop_front();
    const std::string status = ack["status"];
    if (status == "blocked") {
      EXPECT_EQ(ack["code"], "note_file_recovery_blocked") << ack.dump();
      d.held[sent.noteID].push_back(sent);
      return;
    }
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
    auto r = get(d, "/api/notes/" + sent.noteID);
    if (r.status == 503 && server_.disksMayFail()) {
      // Blocked since the conflict: the change waits with the note's other ones and
      // meets its conflict again once the note heals.
      EXPECT_EQ(jsonOf(r)["code"], "note_file_recovery_blocked") << r.body;
      d.held[sent.noteID].push_back(sent);
      return;
    }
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
    takeRemote(d, jsonOf(r));
    if (sent.type == "note.pin" && d.notes[sent.noteID].pinned != sent.pinned) {
      d.notes[sent.noteID].pinned = sent.pinned;
      QueuedOp& again = enqueue(d, "note.pin", sent.noteID);
      again.base = d.notes[sent.noteID].revision;
      again.pinned = sent.pinned;
    }
  }

  void resolvePrefsConflict(Device& d, const QueuedOp& sent) {
    const Json remote = jsonOf(get(d, "/api/prefs"));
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

  store::DB& records() {
    if (!records_) {
      auto db = store::DB::open(server_.dbPath());
      EXPECT_TRUE(db.ok()) << db.error().message();
      if (db.ok()) records_ = std::move(*db);
    }
    return *records_;
  }

  // Follows the operation record from where it was last read, in the server's order.
  void catchUp() {
    struct Row {
      int64_t rowid;
      std::string device;
      int64_t seq;
      std::string result;
    };
    std::vector<Row> rows;
    {
      auto conn = records().conn();
      auto read = conn.prepare("SELECT rowid, device_id, client_sequence, result FROM "
                               "sync_operations WHERE rowid > ? ORDER BY rowid")
                      .bind(lastRecord_)
                      .each([&](const store::Stmt& s) {
                        rows.push_back({s.int64(0), s.text(1), s.int64(2), s.text(3)});
                      });
      ASSERT_TRUE(read.ok()) << read.error().message();
    }
    for (const Row& row : rows) {
      lastRecord_ = row.rowid;
      auto sent = sent_.find({row.device, row.seq});
      if (sent == sent_.end()) {
        ADD_FAILURE() << "the server recorded " << row.device << " " << row.seq
                      << ", which was never sent";
        continue;
      }
      auto [seen, fresh] = acks_.try_emplace({row.device, row.seq}, row.result);
      if (!fresh) {
        ADD_FAILURE() << row.device << " " << row.seq << " was recorded twice";
        continue;
      }
      watch(row.device, sent->second, row.result);
    }
  }

  // A reply the device heard must be the record of its operation, byte for byte.
  void compareWithRecord(const Device& d, const QueuedOp& op, const std::string& raw) {
    ++report_.repliesCompared;
    auto recorded = acks_.find({d.id, op.seq});
    if (recorded == acks_.end()) {
      ADD_FAILURE() << d.id << " heard a reply for " << op.seq << " that nothing records: "
                    << raw;
      return;
    }
    EXPECT_EQ(recorded->second, raw) << d.id << " " << op.seq << " acknowledged differently";
    if (!heard_.insert({d.id, op.seq}).second) ++report_.replays;
  }

  // One recorded operation, in the order the server applied it.
  void watch(const std::string& device, const QueuedOp& op, const std::string& raw) {
    ++report_.operations;
    const Json ack = Json::parse(raw);
    EXPECT_EQ(ack["op_id"], op.opID);
    const std::string status = ack["status"];
    if (status == "blocked") {
      // Nothing applied; the device sends it again as a new operation later.
      ++report_.blocked;
      EXPECT_TRUE(op.type == "note.save" || op.type == "note.delete" || op.type == "note.pin")
          << raw;
      if (op.type == "note.save") awaiting_.insert({device, op.noteID});
      return;
    }
    const bool applied = status == "applied";
    applied ? ++report_.applied : ++report_.conflicts;
    if (op.type == "noop") {
      EXPECT_TRUE(applied) << raw;
      return;
    }
    if (applied) ++report_.editsChecked;
    if (op.type == "prefs.save") return watchPrefs(op, ack, applied);

    ModelNote& m = model_[op.noteID];
    if (!applied) {
      ASSERT_EQ(status, "conflict") << raw;
      if (ack.value("current_revision", int64_t{0}) == m.revision + 1) resolveIfLost(op.noteID);
      const bool stale = op.base != m.revision;
      const bool gone = !m.exists && m.revision > 0;
      const bool pinOfNothing = op.type == "note.pin" && !m.exists;
      EXPECT_TRUE(stale || gone || pinOfNothing) << "needless conflict: " << raw;
      EXPECT_EQ(ack.value("current_revision", int64_t{0}), m.revision) << raw;
      // The device must still get this text to the server: remembered until it does.
      if (op.type == "note.save") awaiting_.insert({device, op.noteID});
      if (op.type == "note.delete") deletedBy_.insert({device, op.noteID});
      return;
    }
    if (op.base == m.revision + 1) resolveIfLost(op.noteID);
    // Applied: made against the revision the server held, and exactly one step on.
    EXPECT_EQ(op.base, m.revision) << "write on a stale base applied: " << raw;
    EXPECT_FALSE(!m.exists && m.revision > 0) << "a deleted note came back: " << raw;
    EXPECT_EQ(ack["revision"], m.revision + 1) << raw;
    m.revision += 1;
    ++appliedNoteChanges_;
    if (op.type == "note.save") {
      if (!m.exists) m.pinned = op.pinned;
      m.exists = true;
      m.title = op.title;
      m.content = op.content;
      m.savedBy[m.revision] = device;
      awaiting_.erase({device, op.noteID});
      if (auto copy = copies_.find({device, op.noteID}); copy != copies_.end())
        awaiting_.erase({device, copy->second});
      lastSaveBase_[{device, op.noteID}] = op.base;
      ++textsSaved_[{device, op.content}];
      // The copy a device made of its text of a lost revision reached the server (its
      // user may have edited the copy before it was sent).
      if (auto copy = lostTextCopies_.find({device, op.noteID}); copy != lostTextCopies_.end())
        copiedBack_.insert({device, copy->second.first, copy->second.second});
    } else if (op.type == "note.pin") {
      m.pinned = op.pinned;
    } else {
      m.exists = false;
      m.content.clear();
      deletedBy_.insert({device, op.noteID});
    }
    m.textAt[m.revision] = m.content;
  }

  // Every text the server lost came back (the device that had it saved it again, as a
  // copy, after the save that was lost), unless that device wrote over the note since
  // (a save on top of the new revision) or deleted it, or someone deleted the note before
  // that device heard of the loss (a deletion carries no lost revisions, so nothing tells
  // the device).
  void expectLostTextsBack() {
    for (const LostText& lost : lostTexts_) {
      auto save = lastSaveBase_.find({lost.device, lost.noteID});
      const bool overwritten = save != lastSaveBase_.end() && save->second > lost.revision;
      const bool deleted = deletedBy_.count({lost.device, lost.noteID}) > 0 ||
                           !model_[lost.noteID].exists;
      const bool savedAgain = textsSaved_[{lost.device, lost.text}] >= 2 ||
                              copiedBack_.count({lost.device, lost.noteID, lost.revision}) > 0;
      if (savedAgain || overwritten || deleted) continue;
      ++report_.editsLost;
      ADD_FAILURE() << lost.device << "'s text of " << lost.noteID << " at revision "
                    << lost.revision << ", lost by the server, never came back";
    }
  }

  // Whether the server recorded the revision as lost for the note.
  bool lostRevisionRecorded(const std::string& noteID, int64_t revision) {
    auto conn = records().conn();
    int64_t found = 0;
    EXPECT_TRUE(conn.prepare("SELECT COUNT(*) FROM lost_note_revisions WHERE note_id = ? AND"
                             " revision = ?")
                    .bind(noteID, revision)
                    .one([&](const store::Stmt& s) { found = s.int64(0); })
                    .ok());
    return found > 0;
  }

  // The server resolved a row of the note that could never complete (its stage was
  // damaged): the note moved on one revision, to the text its file still held, which
  // is the text before the lost revision. No operation records that, so the model
  // follows when an answer shows it, or at the end. The device whose save was lost
  // must bring its text back.
  bool resolveIfLost(const std::string& noteID) {
    ModelNote& m = model_[noteID];
    if (!m.exists || !lostRevisionRecorded(noteID, m.revision)) return false;
    const int64_t lost = m.revision;
    const std::string lostText = m.content;
    auto before = m.textAt.find(lost - 1);
    m.content = before != m.textAt.end() ? before->second : "";
    m.revision += 1;
    m.textAt[m.revision] = m.content;
    ++appliedNoteChanges_;
    ++report_.resolutions;
    if (auto author = m.savedBy.find(lost); author != m.savedBy.end() && lostText != m.content)
      lostTexts_.push_back({author->second, noteID, lost, lostText});
    return true;
  }

  void watchPrefs(const QueuedOp& op, const Json& ack, bool applied) {
    const bool baseDiffers = !op.baseless && op.base != prefsModelRevision_;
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
    converging_ = true;
    for (auto& d : devices_) d->online = true;
    for (int round = 0; round < 20; ++round) {
      ++report_.convergenceRounds;
      server_.retryQuarantined();
      const int before = report_.operations;
      bool queued = false;
      for (auto& d : devices_) sync(*d, false);
      catchUp();
      for (auto& d : devices_) queued = queued || !d->queue.empty() || !d->held.empty();
      if (!queued && report_.operations == before) return;
    }
    ADD_FAILURE() << "the fleet did not converge in 20 rounds";
  }

  std::map<std::string, LocalNote> serverNotes() {
    const Json listed = jsonOf(get(*devices_[0], "/api/notes"));
    std::map<std::string, LocalNote> server;
    std::vector<std::string> ids;
    for (const Json& n : listed) ids.push_back(n["id"]);
    for (size_t i = 0; i < ids.size(); i += 25) {
      std::string query;
      for (size_t k = i; k < ids.size() && k < i + 25; ++k)
        query += (query.empty() ? "" : ",") + ids[k];
      const Json body = jsonOf(get(*devices_[0], "/api/sync/notes?ids=" + query));
      for (const Json& n : body["notes"]) server[n["id"]] = localFrom(n);
      EXPECT_TRUE(body["missing"].empty());
      EXPECT_TRUE(body["unavailable"].empty()) << body["unavailable"];
    }
    return server;
  }

  void expectAgreement() {
    // Resolutions no answer has shown yet.
    for (auto& [id, m] : model_)
      while (resolveIfLost(id)) {
      }
    // The server's replies against the model.
    std::map<std::string, LocalNote> server = serverNotes();
    // The copies the server made of damaged stages, as it made them: one revision.
    for (const auto& [id, note] : server) {
      if (model_.count(id) || !madeByServer(id)) continue;
      EXPECT_EQ(note.revision, 1) << id;
      model_[id] = {note.revision, true, note.title, note.content, note.pinned};
      appliedNoteChanges_ += note.revision;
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
    const Json prefs = jsonOf(get(*devices_[0], "/api/prefs"));
    EXPECT_EQ(remoteFields(prefs), prefsModel_);
    EXPECT_EQ(prefs["revision"], prefsModelRevision_);

    // Every device against the server.
    for (const auto& dp : devices_) {
      const Device& d = *dp;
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
    // No edit that met a conflict or a blocked note was dropped on the way, and every
    // text the server lost came back from the device that had it.
    for (const auto& [device, note] : awaiting_)
      ADD_FAILURE() << device << "'s edit of " << note << " never reached the server";
    expectLostTextsBack();

    expectStoredState();
  }

  // The database and the notes directory behind the replies.
  void expectStoredState() {
    store::DB& db = records();
    std::vector<const Device*> all{seeder_.get()};
    for (const auto& d : devices_) all.push_back(d.get());
    for (const Device* d : all) {
      const std::string where = " WHERE device_id = '" + d->id + "'";
      EXPECT_EQ(dbInt(db, "SELECT last_sequence FROM sync_device_state" + where), d->nextSeq - 1)
          << d->id;
      EXPECT_EQ(dbInt(db, "SELECT COUNT(*) FROM sync_operations" + where), d->nextSeq - 1)
          << d->id;
    }
    // One feed row per applied change, each note's rows one revision apart.
    EXPECT_EQ(dbInt(db, "SELECT COUNT(*) FROM sync_changes"), appliedNoteChanges_);
    std::map<std::string, int64_t> feedRevision;
    {
      auto conn = db.conn();
      (void)conn.prepare("SELECT note_id, revision FROM sync_changes ORDER BY sequence")
          .each([&](const store::Stmt& s) {
            int64_t& last = feedRevision[s.text(0)];
            EXPECT_EQ(s.int64(1), last + 1) << s.text(0);
            last = s.int64(1);
          });
    }
    EXPECT_EQ(dbInt(db, "SELECT revision FROM prefs WHERE id = 1"), prefsModelRevision_);
    // The running totals match the records.
    EXPECT_EQ(dbInt(db, "SELECT operation_count FROM sync_operation_stats"),
              dbInt(db, "SELECT COUNT(*) FROM sync_operations"));
    EXPECT_EQ(dbInt(db, "SELECT payload_bytes FROM sync_operation_stats"),
              dbInt(db, "SELECT SUM(LENGTH(CAST(operation AS BLOB))) FROM sync_operations"));

    // Each note's file holds its newest applied save; deleted notes have none.
    const std::string dir = server_.notesDir();
    for (const auto& [id, m] : model_) {
      const std::string path = dir + "/" + id + ".md";
      if (!m.exists) {
        EXPECT_FALSE(std::filesystem::exists(path)) << path;
        continue;
      }
      std::ifstream in(path, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), m.content) << path;
    }
    EXPECT_EQ(dbInt(db, "SELECT COUNT(*) FROM file_operations"), 0);
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      EXPECT_NE(entry.path().filename().string().rfind(".tarn-", 0), 0u) << entry.path();
  }

  // Every operation sent again from the first: answered from the record, byte for
  // byte, and nothing applied a second time.
  void expectEverythingReplays() {
    const int before = report_.operations;
    std::vector<Device*> all{seeder_.get()};
    for (auto& d : devices_) all.push_back(d.get());
    for (Device* d : all) {
      std::vector<QueuedOp> history;
      for (auto it = sent_.lower_bound({d->id, 0}); it != sent_.end() && it->first.first == d->id;
           ++it)
        history.push_back(it->second);
      for (size_t start = 0; start < history.size(); start += kBatchLimit) {
        Batch b;
        b.ops.assign(history.begin() + static_cast<std::ptrdiff_t>(start),
                     history.begin() + static_cast<std::ptrdiff_t>(
                                           std::min(history.size(), start + kBatchLimit)));
        Json ops = Json::array();
        for (const QueuedOp& op : b.ops) ops.push_back(wireOp(op));
        b.body = pushBody(d->id, ops);
        b.life = server_.life();
        ASSERT_TRUE(hear(*d, b, deliver(clientOf(*d), b))) << d->id;
      }
    }
    catchUp();
    EXPECT_EQ(report_.operations, before) << "a re-sent operation was applied again";
  }

  FleetServer& server_;
  FleetOptions options_;
  std::mt19937 rng_;
  std::unique_ptr<Device> seeder_;
  std::vector<std::unique_ptr<Device>> devices_;
  FleetReport report_;

  std::unique_ptr<store::DB> records_;
  int64_t lastRecord_ = 0;
  std::map<std::pair<std::string, int64_t>, QueuedOp> sent_;     // first send of each
  std::map<std::pair<std::string, int64_t>, std::string> acks_;  // the record of each
  std::set<std::pair<std::string, int64_t>> heard_;
  std::map<std::string, ModelNote> model_;
  int64_t appliedNoteChanges_ = 0;
  std::map<std::string, Json> prefsModel_;
  int64_t prefsModelRevision_ = 0;
  std::set<std::pair<std::string, std::string>> awaiting_;
  // Each revision the server lost, with the device that saved it and its text.
  struct LostText {
    std::string device;
    std::string noteID;
    int64_t revision = 0;
    std::string text;
  };
  std::vector<LostText> lostTexts_;
  std::map<std::pair<std::string, std::string>, int64_t> lastSaveBase_;  // applied saves
  std::set<std::pair<std::string, std::string>> deletedBy_;  // deletes sent, by anyone's answer
  std::map<std::pair<std::string, std::string>, int> textsSaved_;  // applied saves of each text
  // (device, copy) -> (note, revision) of the copies devices made of texts the server lost,
  // and those copies once saved.
  std::map<std::pair<std::string, std::string>, std::pair<std::string, int64_t>> lostTextCopies_;
  std::set<std::tuple<std::string, std::string, int64_t>> copiedBack_;
  int spell_ = 0;  // steps the current spell of failing renames still lasts
  bool converging_ = false;
  std::map<std::pair<std::string, std::string>, std::string> copies_;
};

}  // namespace tarn::testing
