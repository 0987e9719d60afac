// A running Tarn instance: the database, the shared App record, the web assets,
// the background loops and the HTTP server, built by the start-up sequence. Main
// runs one for the process; tests run them in-process on port 0.
#pragma once

#include <chrono>
#include <memory>

#include "base/error.h"
#include "httpx/server.h"
#include "server/app.h"
#include "server/config.h"
#include "store/db.h"
#include "web/assets.h"

namespace tarn {
class PeriodicLoop;
}
namespace tarn::auth {
class CleanupLoop;
}

namespace tarn::server {

class Instance {
 public:
  // Runs the start-up sequence from the web assets to listening. Errors carry the
  // fatal start-up message ("database: ...", "init db: ...").
  static Result<std::unique_ptr<Instance>> start(const RuntimeConfig& config);
  ~Instance();

  int port() const { return server_->port(); }
  App& app() { return app_; }
  store::DB& db() { return *db_; }
  const web::Assets& assets() const { return assets_; }

  // Graceful stop: ends event streams, lets requests finish until the deadline, stops
  // the background loops and closes the database. Returns false when requests were
  // still running at the deadline; the database is then left open.
  bool stop(std::chrono::steady_clock::time_point deadline);

 private:
  Instance(std::unique_ptr<store::DB> db, web::Assets assets);

  std::unique_ptr<store::DB> db_;
  web::Assets assets_;
  App app_;
  std::unique_ptr<httpx::Server> server_;
  std::unique_ptr<auth::CleanupLoop> cleanup_;
  std::unique_ptr<PeriodicLoop> dailySweep_;
  std::unique_ptr<PeriodicLoop> journalRetries_;
  bool stopped_ = false;
};

}  // namespace tarn::server
