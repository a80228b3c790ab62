#include "platform/pavlet/bundle/gzip_member.h"

#include <zlib.h>

#include <algorithm>

namespace pavlet::server {
namespace {

void PutLE32(std::string& out, unsigned long v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::string GzipMember(std::string_view content) {
  // Written by hand rather than by zlib's gzip wrapper, which would stamp the
  // build machine's OS into byte 9; a fixed header keeps builds reproducible.
  static constexpr unsigned char kHeader[kGzipHeaderSize] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 0xff};

  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(reinterpret_cast<const char*>(kHeader), kGzipHeaderSize);
  out.resize(kGzipHeaderSize + deflateBound(&z, content.size()));

  // deflateBound covers the whole input in one call, but avail_in is 32 bits:
  // feed larger inputs in pieces.
  auto* in = reinterpret_cast<const Bytef*>(content.data());
  std::size_t left = content.size();
  z.next_out = reinterpret_cast<Bytef*>(out.data() + kGzipHeaderSize);
  z.avail_out = static_cast<uInt>(out.size() - kGzipHeaderSize);
  int rc = Z_OK;
  do {
    uInt piece = left > (1u << 30) ? (1u << 30) : static_cast<uInt>(left);
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = piece;
    rc = deflate(&z, piece == left ? Z_FINISH : Z_NO_FLUSH);
    in += piece;
    left -= piece;
  } while (rc == Z_OK && left > 0);
  out.resize(kGzipHeaderSize + z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return {};

  unsigned long crc = crc32(0, nullptr, 0);
  for (std::size_t off = 0; off < content.size(); off += (1u << 30)) {
    std::size_t n = std::min<std::size_t>(content.size() - off, 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(content.data() + off), static_cast<uInt>(n));
  }
  PutLE32(out, crc);
  PutLE32(out, static_cast<unsigned long>(content.size() & 0xffffffffu));
  return out;
}

}  // namespace pavlet::server
