/*
 * Implements text path helpers plus two FileSystem implementations. OsFs maps each call to a POSIX
 * call and turns failures into Error::Sys values that name the operation and path. OsFile owns one
 * descriptor and closes it on destruction unless Close already ran. MemFs keeps a map from cleaned
 * path to shared Node under one mutex, which each MemFile also locks through its raw back pointer,
 * so a MemFile must not outlive its MemFs. MemFs test hooks inject short writes or failures into
 * MemFile::Write and Rename.
 */
#include "platform/util/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include <fmt/format.h>

namespace pavlet {

// ---------------------------------------------------------------------------
// Paths

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    // Empty parts from repeated slashes, and "." parts, are dropped.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the previous real part. In a rooted path an extra ".." is dropped ("/../x"
      // becomes "/x"). In a relative path it is kept ("a/../../b" becomes "../b").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // Nothing left, e.g. "a/..", gives ".".
  if (out.empty()) out = ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // An empty side is ignored, so JoinPath("", "x/") is "x".
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

std::string DirName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes "/x" give "/" rather than an empty string; "a/b/" gives "a/b".
  return CleanPath(path.substr(0, slash + 1));
}

// Trailing slashes are stripped, but a lone "/" is kept. "/a/b/" gives "b", "/" gives "/", and ""
// gives "".
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  char buf[PATH_MAX];
  // Fails with a "getwd: ..." message when the working directory cannot be read.
  if (!::getcwd(buf, sizeof buf)) return Fail(Error::Sys(errno, "getwd"));
  return JoinPath(buf, path);
}

namespace {

std::string NineDigits(std::mt19937_64& rng) {
  // The modulo keeps 0..999999999, zero-padded to nine digits, e.g. 42 gives "000000042".
  return fmt::format("{:09d}", rng() % 1000000000ULL);
}

// ---------------------------------------------------------------------------
// OS files

class OsFile final : public File {
 public:
  OsFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~OsFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& Name() const override { return name_; }
  // Loops over partial writes and retries EINTR. A zero-byte write stops the loop and returns the
  // short count without an error.
  Result<std::size_t> Write(std::string_view data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::Sys(errno, "write", name_));
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }
  Error Sync() override {
    if (::fsync(fd_) != 0) return Error::Sys(errno, "sync", name_);
    return {};
  }
  // fd_ is set to -1 before closing, so neither the destructor nor a second Close touches the
  // descriptor again; the second Close reports EBADF.
  Error Close() override {
    if (fd_ < 0) return Error::Sys(EBADF, "close", name_);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Error::Sys(errno, "close", name_);
    return {};
  }

 private:
  int fd_;
  std::string name_;
};

// One generator for every OsFs instance; the mutex serialises it because TempFile may run on
// several threads.
std::mutex os_rng_mu;
std::mt19937_64 os_rng{std::random_device{}()};

}  // namespace

Result<std::string> OsFs::ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Sys(errno, "open", path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      int e = errno;
      ::close(fd);
      return Fail(Error::Sys(e, "read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<FileInfo> OsFs::Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::Sys(errno, "stat", path));
  // The mode keeps permission and special bits (07777); the name is BaseName of the path as given.
  return FileInfo{BaseName(path), S_ISDIR(st.st_mode), static_cast<mode_t>(st.st_mode & 07777),
                  static_cast<std::int64_t>(st.st_size)};
}

Result<std::unique_ptr<File>> OsFs::OpenFile(const std::string& path, int flags, mode_t perm) {
  // O_CLOEXEC is always added to the caller's flags; `perm` matters only when the file is created.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, perm);
  if (fd < 0) return Fail(Error::Sys(errno, "open", path));
  return std::make_unique<OsFile>(fd, path);
}

Result<std::unique_ptr<File>> OsFs::TempFile(const std::string& dir, const std::string& prefix) {
  Error last;
  // O_EXCL makes a taken name fail with EEXIST. Only that error retries; any other fails at once.
  // After 10000 collisions, the last EEXIST is returned.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string digits;
    {
      std::lock_guard lock(os_rng_mu);
      digits = NineDigits(os_rng);
    }
    std::string name = JoinPath(dir, prefix + digits);
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_unique<OsFile>(fd, name);
    if (errno != EEXIST) return Fail(Error::Sys(errno, "open", name));
    last = Error::Sys(errno, "open", name);
  }
  return Fail(last);
}

Error OsFs::Chmod(const std::string& path, mode_t perm) {
  if (::chmod(path.c_str(), perm) != 0) return Error::Sys(errno, "chmod", path);
  return {};
}

Error OsFs::Rename(const std::string& from, const std::string& to) {
  // Reads "rename <from> <to>: <system text>".
  if (::rename(from.c_str(), to.c_str()) != 0) return Error::Sys(errno, "rename " + from, to);
  return {};
}

Error OsFs::Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  // Where unlink reports EISDIR for a directory, rmdir is tried; if that fails, rmdir's errno is
  // reported.
  if (errno == EISDIR && ::rmdir(path.c_str()) == 0) return {};
  return Error::Sys(errno, "remove", path);
}

Error OsFs::SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::Sys(errno, "open", dir);
  Error err;
  // The descriptor is closed either way; only the sync failure is reported.
  if (::fsync(fd) != 0) err = Error::Sys(errno, "sync", dir);
  ::close(fd);
  return err;
}

Error OsFs::Chown(const std::string& path, uid_t uid, gid_t gid) {
  if (::chown(path.c_str(), uid, gid) != 0) return Error::Sys(errno, "chown", path);
  return {};
}

// ---------------------------------------------------------------------------
// In-memory files

struct MemFs::Node {
  bool is_dir = false;
  mode_t mode = 0;
  // Held by pointer so that truncation can replace a file's contents with a new string.
  std::shared_ptr<std::string> data = std::make_shared<std::string>();
};

class MemFs::MemFile final : public File {
 public:
  MemFile(MemFs* fs, std::string name, std::shared_ptr<Node> node, bool append)
      : fs_(fs), name_(std::move(name)), node_(std::move(node)), append_(append) {}
  const std::string& Name() const override { return name_; }
  Result<std::size_t> Write(std::string_view data) override {
    // Every write holds the file system's mutex, so writes are serialised with all MemFs
    // operations.
    std::lock_guard lock(fs_->mu_);
    if (closed_) return Fail(Error::Sys(EBADF, "write", name_));
    // An injected error takes precedence over the write limit and fails the write before anything
    // is stored.
    if (fs_->write_error_) return Fail(fs_->write_error_);
    std::size_t n = data.size();
    // A write limit shortens the write and returns the smaller count, with no error.
    if (fs_->write_limit_) n = std::min(n, *fs_->write_limit_);
    std::string& d = *node_->data;
    // Append mode moves to the current end before each write, so interleaved appenders never
    // overwrite each other.
    if (append_) offset_ = d.size();
    // Grows the string with NUL bytes when the offset lies past the end, e.g. after another open
    // truncated the node: offset 10 on empty data writing 3 bytes gives 13 bytes.
    if (d.size() < offset_ + n) d.resize(offset_ + n);
    d.replace(offset_, n, data.substr(0, n));
    offset_ += n;
    return n;
  }
  Error Sync() override { return {}; }
  Error Close() override {
    std::lock_guard lock(fs_->mu_);
    // After Close, a second Close fails with EBADF, and so does any Write.
    if (closed_) return Error::Sys(EBADF, "close", name_);
    closed_ = true;
    return {};
  }

 private:
  MemFs* fs_;
  std::string name_;
  std::shared_ptr<Node> node_;
  bool append_;
  std::size_t offset_ = 0;
  bool closed_ = false;
};

// Starts with only the root directory "/", mode 0755; the name generator is seeded from
// random_device.
MemFs::MemFs() : rng_(std::random_device{}()) {
  auto root = std::make_shared<Node>();
  root->is_dir = true;
  root->mode = 0755;
  nodes_["/"] = root;
}

// Cleans the path before the lookup; callers hold mu_.
std::shared_ptr<MemFs::Node> MemFs::Lookup(const std::string& path) {
  auto it = nodes_.find(CleanPath(path));
  return it == nodes_.end() ? nullptr : it->second;
}

Error MemFs::CheckParent(const std::string& path) {
  auto parent = Lookup(DirName(path));
  if (!parent) return Error::Sys(ENOENT, "open", path);
  if (!parent->is_dir) return Error::Sys(ENOTDIR, "open", path);
  // Creating inside a directory needs its owner write bit 0200.
  if (!(parent->mode & 0200)) return Error::Sys(EACCES, "open", path);
  return {};
}

Result<std::string> MemFs::ReadFile(const std::string& path) {
  std::lock_guard lock(mu_);
  auto n = Lookup(path);
  if (!n) return Fail(Error::Sys(ENOENT, "open", path));
  if (n->is_dir) return Fail(Error::Sys(EISDIR, "read", path));
  // Reading needs the owner read bit 0400.
  if (!(n->mode & 0400)) return Fail(Error::Sys(EACCES, "open", path));
  return *n->data;
}

Result<FileInfo> MemFs::Stat(const std::string& path) {
  std::lock_guard lock(mu_);
  auto n = Lookup(path);
  if (!n) return Fail(Error::Sys(ENOENT, "stat", path));
  // Stat checks no permissions; directories report size 0 because their data is never written.
  return FileInfo{BaseName(path), n->is_dir, n->mode, static_cast<std::int64_t>(n->data->size())};
}

Result<std::unique_ptr<File>> MemFs::OpenFile(const std::string& path, int flags, mode_t perm) {
  std::lock_guard lock(mu_);
  std::string p = CleanPath(path);
  auto n = Lookup(p);
  // O_WRONLY and O_RDWR both count as writing.
  bool wants_write = (flags & O_ACCMODE) != O_RDONLY;
  if (n) {
    if ((flags & O_CREAT) && (flags & O_EXCL)) return Fail(Error::Sys(EEXIST, "open", path));
    if (n->is_dir && wants_write) return Fail(Error::Sys(EISDIR, "open", path));
    if (wants_write && !(n->mode & 0200)) return Fail(Error::Sys(EACCES, "open", path));
    if (!wants_write && !(n->mode & 0400)) return Fail(Error::Sys(EACCES, "open", path));
    // The new string is attached to the node, so other open handles on it write into the truncated
    // contents.
    if (flags & O_TRUNC) n->data = std::make_shared<std::string>();
  } else {
    if (!(flags & O_CREAT)) return Fail(Error::Sys(ENOENT, "open", path));
    if (Error e = CheckParent(p)) return Fail(e);
    n = std::make_shared<Node>();
    // New files keep only the 0777 bits of `perm`.
    n->mode = perm & 0777;
    nodes_[p] = n;
  }
  // The handle is named by the cleaned path.
  return std::make_unique<MemFile>(this, p, n, (flags & O_APPEND) != 0);
}

Result<std::unique_ptr<File>> MemFs::TempFile(const std::string& dir, const std::string& prefix) {
  std::lock_guard lock(mu_);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = JoinPath(dir, prefix + NineDigits(rng_));
    // JoinPath already cleans the name, so it can be compared with the map keys directly.
    if (nodes_.count(name)) continue;
    // A missing or unwritable parent fails at once instead of retrying.
    if (Error e = CheckParent(name)) return Fail(e);
    auto n = std::make_shared<Node>();
    n->mode = 0600;
    nodes_[name] = n;
    return std::make_unique<MemFile>(this, name, n, false);
  }
  // All 10000 names taken: EEXIST, reported against "dir/prefix*".
  return Fail(Error::Sys(EEXIST, "open", JoinPath(dir, prefix + "*")));
}

Error MemFs::Chmod(const std::string& path, mode_t perm) {
  std::lock_guard lock(mu_);
  auto n = Lookup(path);
  if (!n) return Error::Sys(ENOENT, "chmod", path);
  n->mode = perm & 07777;
  return {};
}

Error MemFs::Rename(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  // An injected rename error is returned unchanged, before any path checks.
  if (rename_error_) return rename_error_;
  std::string f = CleanPath(from), t = CleanPath(to);
  auto n = Lookup(f);
  if (!n) return Error::Sys(ENOENT, "rename " + from, to);
  // A parent failure is reported again as a rename failure with the same errno.
  if (Error e = CheckParent(t)) return Error::Sys(e.Errno(), "rename " + from, to);
  nodes_.erase(f);
  // Any node already at `to` is replaced; open handles keep the moved node.
  nodes_[t] = n;
  return {};
}

Error MemFs::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  std::string p = CleanPath(path);
  // Erases only the entry at this exact path.
  if (!nodes_.erase(p)) return Error::Sys(ENOENT, "remove", path);
  return {};
}

Error MemFs::SyncDir(const std::string&) { return {}; }

// Visits each prefix of the cleaned path, e.g. "/a/b" visits "/a" then "/a/b". Existing
// directories keep their mode, and a file on the way fails with ENOTDIR.
Error MemFs::MkdirAll(const std::string& path, mode_t perm) {
  std::lock_guard lock(mu_);
  std::string p = CleanPath(path);
  std::string cur;
  std::size_t i = 1;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    cur = p.substr(0, j);
    if (!cur.empty()) {
      auto n = Lookup(cur);
      if (n && !n->is_dir) return Error::Sys(ENOTDIR, "mkdir", cur);
      if (!n) {
        n = std::make_shared<Node>();
        n->is_dir = true;
        n->mode = perm;
        nodes_[cur] = n;
      }
    }
    i = j + 1;
  }
  return {};
}

Error MemFs::WriteFile(const std::string& path, std::string_view data, mode_t perm) {
  // OpenFile creates or truncates and checks permissions; the handle it returns is discarded, and
  // the data is then stored directly under the lock.
  auto f = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, perm);
  if (!f) return f.error();
  std::lock_guard lock(mu_);
  *Lookup(path)->data = std::string(data);
  return {};
}

std::map<std::string, FileInfo> MemFs::List() {
  std::lock_guard lock(mu_);
  std::map<std::string, FileInfo> out;
  for (const auto& [p, n] : nodes_)
    out[p] = FileInfo{BaseName(p), n->is_dir, n->mode, static_cast<std::int64_t>(n->data->size())};
  return out;
}

void MemFs::SetWriteLimit(std::optional<std::size_t> limit) {
  std::lock_guard lock(mu_);
  // The limit, like the two injected errors below, stays in force until it is set again; nullopt
  // or an empty Error turns it off.
  write_limit_ = limit;
}

void MemFs::SetWriteError(Error err) {
  std::lock_guard lock(mu_);
  write_error_ = std::move(err);
}

void MemFs::SetRenameError(Error err) {
  std::lock_guard lock(mu_);
  rename_error_ = std::move(err);
}

}  // namespace pavlet
