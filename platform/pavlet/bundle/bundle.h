// The console bundle: a read-only set of files addressed by relative path.
//
// Bundle::Open() returns the bundle embedded at build time (embedded.h); the
// constructor builds one from (path, content) pairs, which tests use. Every
// file is held as one gzip member with a fixed 10-byte header, so a handler
// can send the gzip coding (Gzip()) or the raw deflate coding (Deflate()) as
// stored, without compressing per request. Content() inflates a file the
// first time it is asked for and keeps the result.
//
// Lookup rules (Find): the path is cleaned (dot segments resolved, repeated
// slashes merged, a final slash dropped) and one leading "/" is removed. A
// path that then still climbs out of the root ("..", "../x") is refused with
// "Can't find a resource outside the box". Otherwise it names a file, a
// directory, or nothing. Directories are implicit: the text before the last
// "/" of a file's path is one, and the root "" is one as soon as a file lies
// at the top; other prefixes ("src" when files lie only in src/assets/images)
// are not. A path with an extension is never a directory.
//
// Every file and directory carries the same modification time, ModTime(): for
// the embedded bundle the moment it was first opened, which is at start-up.
//
// Threads: a Bundle is immutable after construction except for the lazily
// inflated contents, which are filled under std::call_once; every method may
// be called from any thread. Nothing is ever read from disk.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/util/errors/errors.h"

namespace pavlet::server {

// One file of the bundle.
class BundleFile {
 public:
  // `gzip` must stay alive as long as this file (the embedded table does);
  // see also the owning constructor below.
  BundleFile(std::string path, std::string_view gzip, std::size_t size);
  // Owns its compressed bytes.
  BundleFile(std::string path, std::string&& gzip, std::size_t size);
  BundleFile(const BundleFile&) = delete;
  BundleFile& operator=(const BundleFile&) = delete;

  const std::string& path() const { return path_; }  // "assets/main.js": no leading "/"
  std::string_view name() const;                     // the last path segment
  std::size_t size() const { return size_; }         // uncompressed length

  // The stored gzip member, as a response body with Content-Encoding: gzip.
  std::string_view Gzip() const { return gzip_; }
  // The raw deflate stream inside it, for Content-Encoding: deflate.
  std::string_view Deflate() const;
  // The uncompressed bytes, inflated on first use and kept. An error when the
  // stored bytes are not a valid gzip member of the recorded size (a defect of
  // the build, reported the same way to every caller).
  Result<std::string_view> Content() const;

 private:
  std::string path_;
  std::string owned_;
  std::string_view gzip_;
  std::size_t size_;
  mutable std::once_flag inflated_once_;
  mutable std::string content_;
  mutable Error inflate_error_;
};

enum class EntryKind { kNotFound, kFile, kDir };

// What a path names.
struct BundleEntry {
  EntryKind kind = EntryKind::kNotFound;
  std::string path;                  // the cleaned path, without a leading "/"; "" is the root
  const BundleFile* file = nullptr;  // set when kind is kFile
};

// One item of a directory listing.
struct BundleChild {
  std::string name;  // the last path segment
  bool dir = false;
  const BundleFile* file = nullptr;  // set for files
};

class Bundle {
 public:
  // The embedded bundle; the first call fixes its modification time.
  static const Bundle& Open();

  // A bundle holding `files` as (path, content); each content is compressed
  // here the same way the build does. Paths are stored as given (relative,
  // "/"-separated); a repeated path keeps its last content.
  explicit Bundle(const std::vector<std::pair<std::string, std::string>>& files,
                  std::chrono::system_clock::time_point mod_time = std::chrono::system_clock::now());

  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  // Looks `path` up by the rules above. The only error is the refusal of a
  // path outside the root; "not found" is a result, not an error.
  Result<BundleEntry> Find(std::string_view path) const;

  // The files and directories directly inside the directory `dir` (a cleaned
  // path as in BundleEntry::path), sorted by name; empty when `dir` is not a
  // directory.
  std::vector<BundleChild> Children(std::string_view dir) const;

  std::chrono::system_clock::time_point ModTime() const { return mod_time_; }

  // All files, sorted by path.
  const std::vector<std::unique_ptr<BundleFile>>& Files() const { return files_; }

 private:
  struct EmbeddedTag {};
  Bundle(EmbeddedTag, std::chrono::system_clock::time_point mod_time);
  void Index();
  const BundleFile* FindFile(std::string_view path) const;
  bool IsDir(std::string_view path) const;

  std::vector<std::unique_ptr<BundleFile>> files_;  // sorted by path
  std::vector<std::string> dirs_;                   // sorted, unique
  std::chrono::system_clock::time_point mod_time_;
};

// Cleans a slash-separated path the way the lookup does before anything
// else: "." segments and repeated slashes go, ".." removes the segment before
// it (and, in a rooted path, stops at the root), a final "/" goes. The empty
// path becomes ".". Exposed for the static-file handler and for tests.
std::string CleanPath(std::string_view path);

}  // namespace pavlet::server
