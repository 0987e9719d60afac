// The application state shared by every handler, built once at start-up.
//
// Lock order: noteMu first, then a database transaction. Any path that may touch a
// note file or its row holds noteMu for its whole run (handlers that save, delete or
// read content, pushes, journal recovery), and so does the login decision. The content
// cache and the event broker each lock only themselves and call nothing while locked.
// aiMu serialises AI configuration changes and is never held across a model call.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "httpx/http.h"
#include "journal/journal.h"
#include "store/db.h"
#include "store/sync_operations.h"

namespace tarn::server {

// A one-shot signal: once fired it stays fired.
class Signal {
 public:
  void fire() { fired_.store(true); }
  bool fired() const { return fired_.load(); }

 private:
  std::atomic<bool> fired_{false};
};

struct AppConfig {
  std::string password;
  bool requireStrongPasswords = false;
  bool disableVaultChanges = false;
  bool trustProxy = false;
  int aiConcurrency = 4;
  std::string notesDir;  // absolute
};

}  // namespace tarn::server

namespace tarn::auth {
class SessionStore;
class RateLimiter;
}  // namespace tarn::auth
namespace tarn::note {
class Cache;
}
namespace tarn::store {
class VaultStatusMemo;
}
namespace tarn::event {
class Broker;
}
namespace tarn::ai {
class Manager;
struct ManagerOptions;
}  // namespace tarn::ai

namespace tarn::server {

// Handlers are free functions named handle<Resource><Verb> taking the App first,
// declared in the header of their resource (auth_handlers.h, notes_handlers.h, ...);
// routes.cpp binds them into the route table. Members are set once at start-up, in
// start-up order, before the first request can arrive.
struct App {
  store::DB* db = nullptr;
  std::string instanceID;
  AppConfig config;

  std::mutex noteMu;
  // Orders AI configuration changes; model calls never run under it.
  std::mutex aiMu;
  // The AI manager while AI is enabled and in use (server/ai_state.h); guarded by aiMu.
  std::shared_ptr<ai::Manager> aiManager;
  // Adjusts the options of each manager made (tests shorten time-outs, move clocks).
  std::function<void(ai::ManagerOptions&)> aiManagerOptions;
  Signal streamsClosed;

  std::shared_ptr<auth::SessionStore> sessions;
  // The vault status the sign-in check reports, from memory while nothing was written.
  std::shared_ptr<store::VaultStatusMemo> vaultStatus;
  std::shared_ptr<auth::RateLimiter> rateLimiter;
  std::shared_ptr<note::Cache> noteCache;
  std::shared_ptr<event::Broker> events;

  // What each file-operation journal keeps between calls (server/journals.h): when
  // to sweep, when to retry quarantined rows, whom to tell of a healed note.
  journal::JournalState plaintextJournalState;
  journal::JournalState vaultJournalState;

  // Where the last pruning of sync operation payloads stopped, so the next one need
  // not walk the compacted history again (store/sync_operations.h). A hint kept in
  // memory only; guarded by noteMu, which every sync push holds.
  store::SyncPayloadCursor syncPayloadCursor;
};

}  // namespace tarn::server
