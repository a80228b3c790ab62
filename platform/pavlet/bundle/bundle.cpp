/*
 * Holds each bundle file as one gzip member and serves it three ways: the member as stored, the
 * raw deflate slice between the fixed header and the trailer, or the inflated bytes kept after a
 * call_once. A Bundle takes its files from the embedded table or from pairs compressed here. Index
 * then sorts them by path, lets the last of a repeated path win, and derives the sorted list of
 * parent directories. Find runs CleanPath and looks in files first, then directories; Children
 * walks the same two sorted vectors.
 */
#include "platform/pavlet/bundle/bundle.h"

#include <zlib.h>

#include <algorithm>

#include "platform/pavlet/bundle/embedded.h"
#include "platform/pavlet/bundle/gzip_member.h"

namespace pavlet::server {
namespace {

// Inflates one gzip member of our own making and checks it against its
// trailer and the recorded size.
Result<std::string> Inflate(std::string_view gzip, std::size_t size) {
  // Any header flag would add optional fields and move the deflate stream
  // that Deflate() hands out, so only the fixed header is accepted.
  if (gzip.size() < kGzipHeaderSize + kGzipTrailerSize || static_cast<unsigned char>(gzip[0]) != 0x1f ||
      static_cast<unsigned char>(gzip[1]) != 0x8b || gzip[3] != 0) {
    // Only the two magic bytes and the flag byte are checked here; zlib judges the rest of the
    // header.
    return Fail(Errorf("not a gzip member ({} bytes)", gzip.size()));
  }
  // The output is sized to the recorded length up front, so a correct member inflates into it with
  // no reallocation.
  std::string out(size, '\0');
  z_stream z{};
  // 15 + 16: zlib parses the gzip header and checks the CRC-32 and length.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return Fail(Error::New("cannot start inflating"));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data()));
  z.avail_in = static_cast<uInt>(gzip.size());
  // One byte of room past the end, so that content longer than recorded is
  // caught rather than cut.
  char spare;
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  // If the first call filled the buffer without ending the stream, one more call with a single
  // spare byte lets zlib finish the trailer. Exactly one extra byte of content then shows up as a
  // size mismatch; more extra content leaves the stream unended, and the member is reported
  // corrupt.
  if (rc != Z_STREAM_END && z.avail_out == 0) {
    z.next_out = reinterpret_cast<Bytef*>(&spare);
    z.avail_out = 1;
    rc = inflate(&z, Z_FINISH);
  }
  // These are copied out before inflateEnd tears the stream down.
  std::size_t produced = z.total_out;
  // Unconsumed input after the stream end means bytes follow the member.
  bool trailing = z.avail_in != 0;
  const char* msg = z.msg;
  inflateEnd(&z);
  if (rc != Z_STREAM_END) {
    return Fail(Errorf("corrupt gzip member: {}", msg ? msg : "inflate stopped early"));
  }
  if (trailing) return Fail(Error::New("bytes after the gzip member"));
  // For example, "hello, world" (12 bytes) recorded as 11 fills the buffer, spills one byte into
  // spare, ends, and fails with "holds 12 bytes, 11 recorded". Recorded as 13, it ends with one
  // byte of room left and fails the same way.
  if (produced != size) return Fail(Errorf("gzip member holds {} bytes, {} recorded", produced, size));
  return out;
}

// The extension of the last path segment, as in "a.b/c.js" -> ".js".
bool HasExtension(std::string_view path) {
  // True when the last segment contains a dot: "a.b/c" is false because its only dot lies before
  // the last slash, while "v1.2/x.js" is true.
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  return dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash);
}

// Everything before the last slash, or "" for a top-level path, so the root is the parent of
// "app.js".
std::string_view ParentOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

}  // namespace

// Only a view of the compressed bytes is stored.
BundleFile::BundleFile(std::string path, std::string_view gzip, std::size_t size)
    : path_(std::move(path)), gzip_(gzip), size_(size) {}

// owned_ is declared before gzip_, so it is constructed first and gzip_ views the moved-in string;
// that member order must be kept.
BundleFile::BundleFile(std::string path, std::string&& gzip, std::size_t size)
    : path_(std::move(path)), owned_(std::move(gzip)), gzip_(owned_), size_(size) {}

// A path without a slash is its own name.
std::string_view BundleFile::name() const {
  std::size_t slash = path_.rfind('/');
  return slash == std::string::npos ? std::string_view(path_) : std::string_view(path_).substr(slash + 1);
}

// A member too short to hold header and trailer yields an empty view rather than an out-of-range
// slice.
std::string_view BundleFile::Deflate() const {
  if (gzip_.size() < kGzipHeaderSize + kGzipTrailerSize) return {};
  return gzip_.substr(kGzipHeaderSize, gzip_.size() - kGzipHeaderSize - kGzipTrailerSize);
}

Result<std::string_view> BundleFile::Content() const {
  // Concurrent first callers wait for a single inflation. The outcome, content or wrapped error,
  // is kept, so a failure is never retried.
  std::call_once(inflated_once_, [this] {
    auto r = Inflate(gzip_, size_);
    if (r) {
      content_ = std::move(*r);
    } else {
      inflate_error_ = r.error().Wrap(fmt::format("bundle file {}", path_));
    }
  });
  if (inflate_error_) return Fail(inflate_error_);
  return std::string_view(content_);
}

// Splits on every slash and rebuilds from a stack of kept segments. For example, "a/./../b/" gives
// a, ., .., b and an empty segment, leaving only b, so the result is "b". For "a/../..", the first
// ".." pops a and the second, in an unrooted path, is counted as leading, giving "..".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> segs;
  std::size_t leading_up = 0;  // ".." kept at the front of an unrooted path
  std::size_t i = 0;
  // The <= lets the text after the last slash, or the empty segment after a final slash, be
  // visited; i ends at size+1.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segs.empty()) {
        segs.pop_back();
      } else if (!rooted) {
        ++leading_up;
      }
      continue;
    }
    segs.push_back(seg);
  }
  // A rooted result already ends in "/", so the separator test below adds no second slash before
  // the first segment.
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < leading_up; ++k) out += k == 0 ? ".." : "/..";
  for (std::string_view seg : segs) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += seg;
  }
  // An empty result, as from "a/..", becomes "."; a rooted path with nothing left stays "/".
  return out.empty() ? "." : out;
}

Bundle::Bundle(const std::vector<std::pair<std::string, std::string>>& files,
               std::chrono::system_clock::time_point mod_time)
    : mod_time_(mod_time) {
  for (const auto& [path, content] : files) {
    // GzipMember compresses each content into an owned member; the size recorded is that of the
    // uncompressed text.
    files_.push_back(std::make_unique<BundleFile>(path, GzipMember(content), content.size()));
  }
  Index();
}

Bundle::Bundle(EmbeddedTag, std::chrono::system_clock::time_point mod_time) : mod_time_(mod_time) {
  for (const EmbeddedFile& f : EmbeddedFiles()) {
    // Each entry comes from a const table entry, so the non-owning constructor is used and its
    // bytes are viewed in place.
    files_.push_back(std::make_unique<BundleFile>(std::string(f.path), f.gzip, f.size));
  }
  Index();
}

const Bundle& Bundle::Open() {
  // This is a function-local static, so it is built once, on the first call; that call also fixes
  // the modification time.
  static const Bundle embedded(EmbeddedTag{}, std::chrono::system_clock::now());
  return embedded;
}

void Bundle::Index() {
  // Sorted for binary search; of a repeated path the last one given wins.
  std::stable_sort(files_.begin(), files_.end(),
                   [](const auto& a, const auto& b) { return a->path() < b->path(); });
  auto dup = [](const auto& a, const auto& b) { return a->path() == b->path(); };
  std::vector<std::unique_ptr<BundleFile>> unique;
  for (auto& f : files_) {
    if (!unique.empty() && dup(unique.back(), f)) {
      unique.back() = std::move(f);
    } else {
      unique.push_back(std::move(f));
    }
  }
  files_ = std::move(unique);

  // Each file contributes its parent, "" for a top-level file; sorting and unique leave every
  // directory once for binary_search.
  for (const auto& f : files_) dirs_.emplace_back(ParentOf(f->path()));
  std::sort(dirs_.begin(), dirs_.end());
  dirs_.erase(std::unique(dirs_.begin(), dirs_.end()), dirs_.end());
}

const BundleFile* Bundle::FindFile(std::string_view path) const {
  // lower_bound finds the first path not less than the key; the equality check below confirms an
  // exact match.
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const auto& f, std::string_view p) { return f->path() < p; });
  return it != files_.end() && (*it)->path() == path ? it->get() : nullptr;
}

bool Bundle::IsDir(std::string_view path) const {
  // The extension test comes first, so "v1.2" is refused as a directory even when files lie under
  // it.
  return !HasExtension(path) && std::binary_search(dirs_.begin(), dirs_.end(), path);
}

Result<BundleEntry> Bundle::Find(std::string_view path) const {
  // After cleaning, both "." and a leading "/" reduce to "", the root key. Only an unrooted input
  // can still begin with "..", because CleanPath stops rooted paths at the root.
  std::string clean = CleanPath(path);
  if (clean.starts_with('/')) clean.erase(0, 1);
  if (clean == ".") clean.clear();
  if (clean == ".." || clean.starts_with("../")) {
    return Fail(Error::New("Can't find a resource outside the box"));
  }
  BundleEntry e;
  // Files are tried first, so a path that is both a file and a directory reports the file.
  if (const BundleFile* f = FindFile(clean)) {
    e.kind = EntryKind::kFile;
    e.file = f;
  } else if (IsDir(clean)) {
    e.kind = EntryKind::kDir;
  }
  // The cleaned path is set for every kind, including kNotFound.
  e.path = std::move(clean);
  return e;
}

std::vector<BundleChild> Bundle::Children(std::string_view dir) const {
  std::vector<BundleChild> out;
  if (!IsDir(dir)) return out;
  // For the root the prefix is empty, so every file matches the prefix and only those with no
  // slash in the rest are listed.
  const std::string prefix = dir.empty() ? std::string() : std::string(dir) + "/";
  // Files lie in one sorted run starting at the prefix.
  auto it = std::lower_bound(files_.begin(), files_.end(), prefix,
                             [](const auto& f, const std::string& p) { return f->path() < p; });
  for (; it != files_.end() && (*it)->path().starts_with(prefix); ++it) {
    std::string_view rest = std::string_view((*it)->path()).substr(prefix.size());
    if (rest.find('/') == std::string_view::npos) out.push_back({std::string(rest), false, it->get()});
  }
  // Directories directly inside: only those that are directories themselves.
  for (const std::string& d : dirs_) {
    // Requiring d to be longer than the prefix skips the directory itself, including the root ""
    // when listing the root.
    if (d.size() <= prefix.size() || !d.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(d).substr(prefix.size());
    // Only a directory whose path lies directly inside dir and has no extension is listed,
    // matching IsDir; so "src" never appears, because only "src/assets/images" is in dirs_.
    if (rest.find('/') == std::string_view::npos && !HasExtension(d)) {
      out.push_back({std::string(rest), true, nullptr});
    }
  }
  // Files and directories are merged into one order by name.
  std::sort(out.begin(), out.end(),
            [](const BundleChild& a, const BundleChild& b) { return a.name < b.name; });
  return out;
}

}  // namespace pavlet::server
