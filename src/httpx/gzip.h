// A response writer that gzips the body on its way to the client. Headers and the
// status pass straight through (with "Content-Encoding: gzip" added and any
// "Content-Length" dropped); body bytes go through a level-1 deflate stream, and
// flush() pushes what is compressed so far to the client.
#pragma once

#include <zlib.h>

#include <memory>

#include "httpx/http.h"

namespace tarn::httpx {

class GzipWriter final : public ResponseWriter {
 public:
  // Wraps inner; the compressor itself is set up on the first bytes to compress.
  static std::unique_ptr<GzipWriter> create(ResponseWriter& inner);
  ~GzipWriter() override;

  Headers& headers() override { return inner_.headers(); }
  void writeHeader(int status) override;
  Status write(std::string_view data) override;
  Status flush() override;
  void setWriteDeadline(SteadyTime deadline) override { inner_.setWriteDeadline(deadline); }
  bool headerWritten() const override { return inner_.headerWritten(); }
  int status() const override { return inner_.status(); }

  // Sends a complete gzip stream made earlier (for content that never changes, so it
  // is compressed once rather than per request). Only valid before any other body
  // write; the writer is closed afterwards.
  Status writePrecompressed(std::string_view gzipped);

  // Writes the gzip trailer; call once after the handler returned.
  Status close();

 private:
  explicit GzipWriter(ResponseWriter& inner) : inner_(inner) {}
  Status deflateSome(std::string_view data, int mode);
  Status startStream();

  ResponseWriter& inner_;
  z_stream stream_{};
  bool closed_ = false;
  bool started_ = false;
};

// The whole of data as one gzip stream at the same level the writer uses.
std::string gzipCompress(std::string_view data);

}  // namespace tarn::httpx
