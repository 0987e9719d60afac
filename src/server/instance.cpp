#include "server/instance.h"

#include <sys/stat.h>

#include <filesystem>

#include "ai/session/manager.h"
#include "auth/rate_limiter.h"
#include "auth/session_store.h"
#include "auth/cleanup_loop.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/periodic_loop.h"
#include "event/broker.h"
#include "note/cache.h"
#include "server/cookies.h"
#include "server/journals.h"
#include "server/maintenance.h"
#include "server/routes.h"
#include "store/instance.h"
#include "store/migrations.h"
#include "store/vault_config.h"
#include "vault/migration.h"

namespace tarn::server {

namespace {

Result<std::string> makeNotesDir(const std::string& configured) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(configured, ec);
  if (ec) return Error("invalid notes directory: " + ec.message());
  std::string dir = absolute.lexically_normal().string();
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  bool created = std::filesystem::create_directories(dir, ec);
  if (ec) return Error("cannot create notes directory: " + ec.message());
  // The process umask is 077; a notes directory we create is still 0755.
  if (created) ::chmod(dir.c_str(), 0755);
  return dir;
}

}  // namespace

Instance::Instance(std::unique_ptr<store::DB> db, web::Assets assets)
    : db_(std::move(db)), assets_(std::move(assets)) {}

Instance::~Instance() {
  if (!stopped_) stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

Result<std::unique_ptr<Instance>> Instance::start(const RuntimeConfig& config) {
  auto assets = web::Assets::create(config.appName);
  if (!assets.ok()) return assets.error().wrap("web assets");
  web::setCurrentRevision(assets->revision());

  auto notesDir = makeNotesDir(config.notesDir);
  if (!notesDir.ok()) return notesDir.error();

  auto opened = store::DB::open(config.dbPath);
  if (!opened.ok()) return opened.error().wrap("database");
  std::unique_ptr<Instance> inst(new Instance(std::move(opened).value(), std::move(assets).value()));
  store::DB& db = *inst->db_;

  TARN_TRY_WRAP(store::initDB(db, config.dbPath), "init db");
  auto instanceID = store::instanceID(db);
  if (!instanceID.ok()) return instanceID.error().wrap("read instance identity");
  auto vault = store::getVaultConfig(db);
  if (!vault.ok()) return vault.error().wrap("vault config");
  TARN_TRY(validateRuntimeCredentials(*vault, config));

  App& app = inst->app_;
  app.db = &db;
  app.instanceID = *instanceID;
  app.config.password = config.password;
  app.config.requireStrongPasswords = config.requireStrongPasswords;
  app.config.disableVaultChanges = config.disableVaultChanges;
  app.config.trustProxy = config.trustProxy;
  app.config.aiConcurrency = config.aiConcurrency;
  app.config.notesDir = *notesDir;

  app.sessions = std::make_shared<auth::SessionStore>(db);
  app.vaultStatus = std::make_shared<store::VaultStatusMemo>(db);
  app.rateLimiter = std::make_shared<auth::RateLimiter>(db);

  if (!store::vaultEncrypted(*vault))
    TARN_TRY_WRAP(validatePlaintextStorage(*notesDir), "notes storage");
  app.noteCache = std::make_shared<note::Cache>();
  app.events = std::make_shared<event::Broker>();

  // Every interrupted file step is finished before the first request can arrive.
  announceJournalChanges(app);
  TARN_TRY_WRAP(plaintextJournal(app).recover(), "recover pending file operations");
  {
    std::lock_guard<std::mutex> notes(app.noteMu);
    TARN_TRY_WRAP(vault::resumeVaultCleanup(vault::Storage{db, app.config.notesDir}),
                  "resume encrypted vault cleanup");
  }
  TARN_TRY_WRAP(vaultJournal(app).recover(), "recover encrypted file operations");
  // A quarantined row may have failed for a reason that has passed since.
  retryQuarantinedRows(app, std::chrono::system_clock::now(), /*all=*/true);
  runDailySweep(app);

  inst->cleanup_ = std::make_unique<auth::CleanupLoop>(*app.sessions, *app.rateLimiter);
  inst->cleanup_->start();
  inst->dailySweep_ = std::make_unique<PeriodicLoop>(kDailySweepInterval, [&app] {
    runDailySweep(app);
  });
  inst->dailySweep_->start();
  inst->journalRetries_ = std::make_unique<PeriodicLoop>(kJournalRetryTick, [&app] {
    retryQuarantinedRows(app, std::chrono::system_clock::now(), /*all=*/false);
  });
  inst->journalRetries_->start();

  if (config.artificialDelay.count() > 0)
    logLine("artificial request delay enabled: " + formatDuration(config.artificialDelay) +
            " per request");

  httpx::ServerOptions serverOptions;
  // Behind a reverse proxy every client arrives from the proxy's address.
  if (config.trustProxy) serverOptions.maxConnectionsPerAddress = SIZE_MAX;
  // The web application's files are served from memory and never wait, so they are
  // answered on the I/O threads, and so is the sign-in check while the session and the
  // vault status it reports are both current in memory (a revocation or a write that
  // lands in between sends its handler to the database once, briefly). The
  // artificial delay sleeps, so it turns this off.
  if (config.artificialDelay.count() == 0)
    serverOptions.runInline = [&app](const httpx::Request& r) {
      if (!r.path.starts_with("/api/")) return true;
      if (r.method != "GET" || r.path != "/api/check") return false;
      const auto token = r.cookie(kSessionCookie);
      return token && app.vaultStatus && app.vaultStatus->fromMemory() &&
             app.sessions->validFromMemory(*token);
    };
  inst->server_ = std::make_unique<httpx::Server>(
      newHandler(app, inst->assets_, config.artificialDelay), std::move(serverOptions));
  inst->server_->onShutdown([&app] {
    app.streamsClosed.fire();
    app.events->close();  // wakes every open event stream at once
  });
  TARN_TRY_WRAP(inst->server_->listen("", config.port), "server");
  TARN_TRY_WRAP(inst->server_->serve(), "server");
  return inst;
}

namespace {

// Takes the AI manager out of the App and stops it: its calls, jobs and job waits end
// at once. The caller's reference joins the jobs when it goes.
std::shared_ptr<ai::Manager> stopAI(App& app) {
  std::shared_ptr<ai::Manager> ai;
  {
    std::lock_guard<std::mutex> lock(app.aiMu);
    ai = std::move(app.aiManager);
    app.aiManager.reset();
  }
  if (ai) ai->stop();
  return ai;
}

}  // namespace

bool Instance::stop(std::chrono::steady_clock::time_point deadline) {
  if (stopped_) return true;
  stopped_ = true;
  // Model calls and job waits would hold their requests open past the deadline.
  std::shared_ptr<ai::Manager> ai = stopAI(app_);
  // A start-up that failed before listening has no server to drain.
  if (server_ && !server_->shutdown(deadline)) return false;
  // The loop must be joined before the database it cleans closes.
  if (cleanup_) cleanup_->stop();
  if (dailySweep_) dailySweep_->stop();
  if (journalRetries_) journalRetries_->stop();
  // So must the AI jobs (also of a manager made while the server drained), which
  // record their calls in it.
  std::shared_ptr<ai::Manager> late = stopAI(app_);
  ai.reset();
  late.reset();
  db_->close();
  return true;
}

}  // namespace tarn::server
