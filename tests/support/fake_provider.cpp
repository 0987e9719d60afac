/*
 * Runs a Node script as a child process and steers it over HTTP. The constructor makes
 * certificates if TLS is wanted, starts the child with pipes on its standard input and output, and
 * reads one JSON line naming its ports. Failures there are not thrown: the ports stay 0, so
 * started() has to be checked before anything else is used. Scripting and queries go through the
 * plain HTTP port even with TLS on. The input pipe is held open for the object's life, and closing
 * it tells the child to stop.
 */
#include "support/fake_provider.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/http_client.h"

namespace tarn::testing {
namespace {

// Quotes for the shell; the path itself must not contain a single quote.
std::string quoted(const std::string& path) { return "'" + path + "'"; }

// Output is discarded, so the exit status is the only sign of success.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Reads one line from fd within the time limit.
std::string readLine(int fd, std::chrono::milliseconds timeout) {
  // One deadline for the whole line: slow single bytes do not extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  while (line.empty() || line.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Timeout, end of input and errors all return "", and a partial line is dropped.
    if (left.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char c;
    if (::read(fd, &c, 1) != 1) return "";
    line.push_back(c);
  }
  return line;
}

}  // namespace

// The order matters: the CA must exist before it can sign the server's request. The && chain stops
// at the first command that fails.
bool FakeProvider::makeCertificates() {
  const std::string ca = dir_.file("ca.pem");
  const std::string caKey = dir_.file("ca.key");
  const std::string key = dir_.file("server.key");
  const std::string csr = dir_.file("server.csr");
  const std::string cert = dir_.file("server.pem");
  const std::string ext = dir_.file("server.ext");
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before openssl reads it.
  std::ofstream(ext) << "subjectAltName=DNS:openrouter.ai,DNS:router.test\n"
                        "basicConstraints=CA:FALSE\n";
  // -nodes leaves the keys unencrypted, so openssl does not stop to ask for a passphrase.
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  return run("openssl req -x509" + ec + " -keyout " + quoted(caKey) + " -out " + quoted(ca) +
             " -days 1 -subj '/CN=Tarn Test CA'"
             " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign") &&
         run("openssl req" + ec + " -keyout " + quoted(key) + " -out " + quoted(csr) +
             " -subj '/CN=openrouter.ai'") &&
         run("openssl x509 -req -in " + quoted(csr) + " -CA " + quoted(ca) + " -CAkey " +
             quoted(caKey) + " -CAcreateserial -days 1 -out " + quoted(cert) + " -extfile " +
             quoted(ext));
}

FakeProvider::FakeProvider(bool tls) : tls_(tls) {
  if (tls_ && !makeCertificates()) return;
  int in[2], out[2];
  // Close-on-exec matters: if the child inherited the write end of its own input, it would never
  // see that input end. The dup2 copies on 0 and 1 do not carry the flag and so survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  std::vector<std::string> args = {"/usr/bin/node", TARN_FAKE_PROVIDER_SCRIPT};
  if (tls_) {
    args.insert(args.end(), {"--cert", dir_.file("server.pem"), "--key", dir_.file("server.key")});
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    // The pointers refer into args, which therefore must stay unchanged until execv; the list ends
    // with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  stdinFd_ = in[1];
  // The parent has closed its copy of the write end, so a child that dies early ends this read at
  // once instead of using up the 20 seconds.
  const std::string line = readLine(out[0], std::chrono::seconds(20));
  ::close(out[0]);
  auto ports = json::parse(line);
  if (!ports.ok() || !ports->is_object()) return;
  // A missing key gives 0, which started() reports as not started.
  httpPort_ = ports->value("http", 0);
  httpsPort_ = ports->value("https", 0);
}

FakeProvider::~FakeProvider() {
  if (stdinFd_ >= 0) ::close(stdinFd_);  // the fake exits when its input ends
  if (pid_ <= 0) return;
  // Waits up to 100 x 20 ms = 2 seconds for a voluntary exit, then kills. Either way waitpid
  // collects the child, so no zombie is left.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string FakeProvider::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(httpPort_) + path;
}

void FakeProvider::script(const std::string& path, const std::vector<Json>& replies) {
  const Json body = {{"path", path}, {"replies", replies}};
  HttpClient(httpPort_).post("/__script", body.dump());
}

// An unreadable answer becomes an empty array, so callers can iterate without a check.
Json FakeProvider::requests() const {
  auto parsed = json::parse(HttpClient(httpPort_).get("/__requests").body);
  return parsed.ok() ? *parsed : Json::array();
}

Json FakeProvider::concurrency() const {
  auto parsed = json::parse(HttpClient(httpPort_).get("/__concurrency").body);
  return parsed.ok() ? *parsed : Json::object();
}

void FakeProvider::reset() { HttpClient(httpPort_).post("/__reset", ""); }

// The delay is repeated on each piece: "a" and "b" with 5 give two entries, both with delayMs 5.
Json fakeReply(int status, const Json& headers, const std::vector<std::string>& chunks,
                      const std::string& end, int delayMs) {
  Json list = Json::array();
  for (const std::string& c : chunks) list.push_back({{"data", c}, {"delayMs", delayMs}});
  return {{"status", status}, {"headers", headers}, {"chunks", list}, {"end", end}};
}

}  // namespace tarn::testing
