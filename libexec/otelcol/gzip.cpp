/*
 * Inflates and deflates whole gzip bodies in memory with zlib; both directions share one window
 * setting, and each call owns its z_stream from start to end, so no state passes between calls.
 */
#include "libexec/otelcol/gzip.h"

#include <zlib.h>

#include "util/fmt.h"

namespace halyard::otelcol {

namespace {

// 15 window bits plus 16: a gzip header and trailer around the deflate data.
constexpr int kGzipWindow = 15 + 16;

}  // namespace

Result<std::string> Gunzip(std::string_view in, size_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, kGzipWindow) != Z_OK) return Unexpected(errors::New("gzip: cannot start inflating"));
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[64 * 1024];
  int rc = Z_OK;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, sizeof buf - zs.avail_out);
    // Checked after each chunk of at most 64 KiB, so a small body that inflates hugely is refused
    // no more than one chunk past limit.
    if (out.size() > limit) {
      inflateEnd(&zs);
      return Unexpected(errors::New(Sprintf("gzip: body larger than %d bytes", limit)));
    }
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      // Another member follows.
      if (inflateReset(&zs) != Z_OK) break;
      continue;
    }
    // Input is used up and the buffer still has room, so the stream was cut short. A full buffer
    // goes round again instead, as zlib may still hold output.
    if (zs.avail_in == 0 && zs.avail_out != 0) {
      rc = Z_BUF_ERROR;
      break;
    }
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    return Unexpected(errors::New(rc == Z_BUF_ERROR ? "gzip: unexpected end of data" : "gzip: invalid data"));
  }
  return out;
}

std::string Gzip(std::string_view in) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY);
  // deflateBound is the worst-case size, which lets the one Z_FINISH call below write the whole
  // stream; total_out then trims the rest.
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace halyard::otelcol
