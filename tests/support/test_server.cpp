/*
 * Runs one server instance inside the test's process. The constructor fixes the notes and database
 * paths once, and start() builds its configuration from them, so restart() opens what the earlier
 * instance left. Between stop() and start() there is no instance, and port() and app() must not be
 * called.
 */
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tarn::testing {

TestServer::TestServer(Options options) : options_(std::move(options)) {
  notesDir_ = dir_.file("notes");
  dbPath_ = dir_.file("tarn.db");
  start();
}

TestServer::~TestServer() { stop(); }

server::RuntimeConfig TestServer::config() const {
  server::RuntimeConfig config;
  config.appName = options_.appName;
  config.password = options_.password;
  config.port = "0";
  config.notesDir = notesDir_;
  config.dbPath = dbPath_;
  config.trustProxy = options_.trustProxy;
  config.disableVaultChanges = options_.disableVaultChanges;
  config.artificialDelay = options_.artificialDelay;
  config.aiConcurrency = 4;
  return config;
}

void TestServer::start() {
  auto started = server::Instance::start(config());
  if (!started.ok()) throw std::runtime_error("start test server: " + started.error().message());
  instance_ = std::move(started).value();
}

void TestServer::stop() {
  // Lets the destructor run after a test has already stopped the server.
  if (!instance_) return;
  instance_->stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  instance_.reset();
}

void TestServer::restart() {
  stop();
  start();
}

}  // namespace tarn::testing
