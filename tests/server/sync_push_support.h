// Helpers for the sync push tests: operation builders, pushes (read normally, or
// abandoned by a client that closes its socket before the reply), the raw text of
// each acknowledgement as it went over the wire, and direct reads of the database.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <vector>

#include "httpx/json.h"
#include "server/notes_api_support.h"
#include "store/db.h"

namespace tarn::testing {


inline Json saveOp(int64_t seq, const std::string& opID, const std::string& noteID,
                   int64_t base, const std::string& content, const std::string& title = "t") {
  return Json{{"client_sequence", seq}, {"op_id", opID},         {"type", "note.save"},
              {"note_id", noteID},      {"base_revision", base}, {"title", title},
              {"content", content}};
}

inline Json deleteOp(int64_t seq, const std::string& opID, const std::string& noteID,
                     int64_t base) {
  return Json{{"client_sequence", seq},
              {"op_id", opID},
              {"type", "note.delete"},
              {"note_id", noteID},
              {"base_revision", base}};
}

inline Json pinOp(int64_t seq, const std::string& opID, const std::string& noteID, int64_t base,
                  bool pinned) {
  return Json{{"client_sequence", seq}, {"op_id", opID},         {"type", "note.pin"},
              {"note_id", noteID},      {"base_revision", base}, {"pinned", pinned}};
}

inline Json noopOp(int64_t seq, const std::string& opID) {
  return Json{{"client_sequence", seq}, {"op_id", opID}, {"type", "noop"}};
}

// A field-wise preference patch: the changed fields and the values they had before.
inline Json prefsPatchOp(int64_t seq, const std::string& opID, std::optional<int64_t> base,
                         const Json& patch, const Json& was) {
  Json op{{"client_sequence", seq},
          {"op_id", opID},
          {"type", "prefs.save"},
          {"note_id", "__prefs__"},
          {"prefs", Json{{"_sync_patch", patch}, {"_sync_base", was}}}};
  if (base) op["base_revision"] = *base;
  return op;
}

inline std::string pushBody(const std::string& device, const Json& ops) {
  return Json{{"device_id", device}, {"operations", ops}}.dump();
}

inline HttpResponse push(const HttpClient& client, const std::string& device, const Json& ops,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpRequest req;
  req.method = "POST";
  req.target = "/api/sync/push";
  req.body = pushBody(device, ops);
  req.headers = std::move(headers);
  req.headers.emplace_back("Content-Type", "application/json");
  try {
    return client.send(req);
  } catch (const std::exception&) {
    return HttpResponse{};  // status 0: the server is gone
  }
}

// Sends the push (all of it, or only its first `sendBytes` bytes) and closes the
// socket without reading a byte of the reply, as a client whose connection dropped.
inline void abandonPush(const HttpClient& client, const std::string& body, size_t sendBytes,
                        std::chrono::microseconds before_close) {
  int fd = -1;
  try {
    fd = client.connectRaw();
  } catch (const std::exception&) {
    return;  // the server is gone
  }
  if (fd < 0) return;
  std::string req = "POST /api/sync/push HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    "Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n";
  if (!client.cookies.empty()) req += "Cookie: " + client.cookies + "\r\n";
  req += "\r\n" + body.substr(0, std::min(sendBytes, body.size()));
  size_t sent = 0;
  while (sent < req.size()) {
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  if (before_close.count() > 0) ::usleep(static_cast<useconds_t>(before_close.count()));
  ::close(fd);
}

// The raw text of each element of "acknowledged", exactly as written. Elements are
// flat objects whose strings never hold braces (IDs and status words only).
inline std::vector<std::string> rawAcknowledgements(const std::string& body) {
  std::vector<std::string> out;
  const size_t start = body.find("\"acknowledged\":[");
  if (start == std::string::npos) return out;
  size_t i = start + 16;
  while (i < body.size() && body[i] != ']') {
    if (body[i] != '{') {
      ++i;
      continue;
    }
    const size_t end = body.find('}', i);
    if (end == std::string::npos) break;
    out.push_back(body.substr(i, end - i + 1));
    i = end + 1;
  }
  return out;
}

inline int64_t dbInt(store::DB& db, const std::string& sql) {
  auto conn = db.conn();
  int64_t value = -1;
  (void)conn.prepare(sql).one([&](const store::Stmt& s) { value = s.int64(0); });
  return value;
}

inline std::vector<std::string> dbTexts(store::DB& db, const std::string& sql) {
  auto conn = db.conn();
  std::vector<std::string> values;
  (void)conn.prepare(sql).each([&](const store::Stmt& s) { values.push_back(s.text(0)); });
  return values;
}

}  // namespace tarn::testing
