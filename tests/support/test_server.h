// The real server, in-process, on a loopback port picked by the system, over a
// fresh temporary notes directory and database.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "server/instance.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tarn::testing {

class TestServer {
 public:
  struct Options {
    std::string password = "correct horse battery staple";
    bool trustProxy = false;
    bool disableVaultChanges = false;
    std::chrono::milliseconds artificialDelay{0};
    std::string appName = "TARN";
  };

  TestServer() : TestServer(Options{}) {}
  explicit TestServer(Options options);
  ~TestServer();

  // Stops and starts the server again over the same directory and database.
  void restart();
  void stop();

  int port() const { return instance_->port(); }
  HttpClient client() const { return HttpClient(port()); }
  server::App& app() { return instance_->app(); }
  server::Instance& instance() { return *instance_; }
  const std::string& notesDir() const { return notesDir_; }
  const std::string& dbPath() const { return dbPath_; }
  const Options& options() const { return options_; }
  server::RuntimeConfig config() const;

 private:
  void start();

  Options options_;
  TempDir dir_;
  std::string notesDir_;
  std::string dbPath_;
  std::unique_ptr<server::Instance> instance_;
};

}  // namespace tarn::testing
