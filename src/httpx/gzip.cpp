/*
 * Compresses reply bytes on their way to an inner writer, or a whole string in memory. Writes,
 * flushes and the final close meet in deflateSome, which sets the compressor up on first use and
 * hands on each buffer of output. The head goes out before the first body byte, and closed_ ends
 * compression, whether close() or a precompressed body set it.
 */
#include "httpx/gzip.h"

namespace tarn::httpx {

std::unique_ptr<GzipWriter> GzipWriter::create(ResponseWriter& inner) {
  return std::unique_ptr<GzipWriter>(new GzipWriter(inner));
}

GzipWriter::~GzipWriter() {
  if (started_) deflateEnd(&stream_);
}

// The compressor's state is a few hundred KiB, so it is only set up once there is
// something to compress: a reply made of precompressed bytes never needs it.
Status GzipWriter::startStream() {
  if (started_) return okStatus();
  // windowBits 15 + 16 selects the gzip wrapper.
  if (deflateInit2(&stream_, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Error("gzip: cannot set up the compressor");
  started_ = true;
  return okStatus();
}

void GzipWriter::writeHeader(int status) {
  if (inner_.headerWritten()) return;
  inner_.headers().set("Content-Encoding", "gzip");
  inner_.headers().remove("Content-Length");
  inner_.writeHeader(status);
}

Status GzipWriter::deflateSome(std::string_view data, int mode) {
  TARN_TRY(startStream());
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream_.avail_in = static_cast<uInt>(data.size());
  char out[16 * 1024];
  // A full output buffer may mean more is pending, so 40 KiB of output takes rounds of 16, 16 and
  // 8 KiB. An extra round with nothing left returns Z_BUF_ERROR, which is harmless.
  do {
    stream_.next_out = reinterpret_cast<Bytef*>(out);
    stream_.avail_out = sizeof out;
    int rc = deflate(&stream_, mode);
    if (rc == Z_STREAM_ERROR) return Error("gzip: stream error");
    size_t produced = sizeof out - stream_.avail_out;
    if (produced > 0) TARN_TRY(inner_.write(std::string_view(out, produced)));
  } while (stream_.avail_out == 0 || stream_.avail_in > 0);
  return okStatus();
}

Status GzipWriter::write(std::string_view data) {
  if (!inner_.headerWritten()) writeHeader(200);
  if (closed_) return Error("gzip: write after close");
  if (data.empty()) return okStatus();
  return deflateSome(data, Z_NO_FLUSH);
}

Status GzipWriter::flush() {
  if (!inner_.headerWritten()) writeHeader(200);
  // Z_SYNC_FLUSH ends on a byte boundary, so the client can decode everything written so far.
  if (!closed_) TARN_TRY(deflateSome({}, Z_SYNC_FLUSH));
  return inner_.flush();
}

Status GzipWriter::writePrecompressed(std::string_view gzipped) {
  if (closed_ || started_) return Error("gzip: stream already started");
  if (!inner_.headerWritten()) writeHeader(200);
  closed_ = true;
  return inner_.write(gzipped);
}

std::string gzipCompress(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound gives the worst-case size, so a single Z_FINISH call has room for it all.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

Status GzipWriter::close() {
  if (closed_) return okStatus();
  if (!inner_.headerWritten()) writeHeader(200);
  // Set first, so a failed close is not retried. Without any body, the client still gets a valid
  // empty gzip stream.
  closed_ = true;
  return deflateSome({}, Z_FINISH);
}

}  // namespace tarn::httpx
