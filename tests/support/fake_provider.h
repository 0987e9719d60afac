// The scripted fake AI endpoint (fake_provider.mjs) as a child process of the test:
// started on 127.0.0.1 with an HTTP port and, on request, an HTTPS port whose
// certificate (for the router service's host and "router.test") is signed by a CA
// made with openssl for this run. Ends when the object goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "httpx/json.h"
#include "support/temp_dir.h"

namespace tarn::testing {

class FakeProvider {
 public:
  explicit FakeProvider(bool tls = false);
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  bool started() const { return httpPort_ > 0; }
  int httpPort() const { return httpPort_; }
  int httpsPort() const { return httpsPort_; }
  // The CA that signed the HTTPS certificate ("" without TLS).
  std::string caFile() const { return tls_ ? dir_.file("ca.pem") : ""; }
  // "http://127.0.0.1:PORT" + path.
  std::string url(const std::string& path) const;

  // Queues replies for a path (see fake_provider.mjs for their form).
  void script(const std::string& path, const std::vector<Json>& replies);
  // Every request received so far.
  Json requests() const;
  // {"now": N, "max": M}: requests being answered, and the most at once since reset.
  Json concurrency() const;
  void reset();

 private:
  bool makeCertificates();

  bool tls_ = false;
  TempDir dir_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int httpPort_ = 0;
  int httpsPort_ = 0;
};

// One reply of the fake: status, headers and body pieces.
Json fakeReply(int status, const Json& headers, const std::vector<std::string>& chunks,
                      const std::string& end = "finish", int delayMs = 0);

}  // namespace tarn::testing
