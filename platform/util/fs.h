// File-system abstraction.
//
// Every file access of the program's own code goes through a FileSystem, so
// that tests can run on MemFs. OsFs is the real one. Both are safe to use from
// several threads at once. Failures come back as errors that read like the
// system's own ("open /x: no such file or directory") and carry errno.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "platform/util/errors/errors.h"

namespace pavlet {

struct FileInfo {
  std::string name;  // last path element
  bool is_dir = false;
  mode_t mode = 0;   // permission bits
  std::int64_t size = 0;
};

class File {
 public:
  virtual ~File() = default;
  virtual const std::string& Name() const = 0;
  virtual Result<std::size_t> Write(std::string_view data) = 0;
  // Forces written data to stable storage.
  virtual Error Sync() = 0;
  // Closing twice is harmless; the second close reports an error.
  virtual Error Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  // flags as for open(2): O_RDONLY, O_WRONLY, O_RDWR, O_CREAT, O_EXCL, O_TRUNC, O_APPEND.
  virtual Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, mode_t perm) = 0;
  // Creates dir/prefixNNNNNNNNN (nine pseudo-random digits) exclusively, for
  // reading and writing with mode 0600; tries up to 10000 names.
  virtual Result<std::unique_ptr<File>> TempFile(const std::string& dir, const std::string& prefix) = 0;
  virtual Error Chmod(const std::string& path, mode_t perm) = 0;
  virtual Error Rename(const std::string& from, const std::string& to) = 0;
  virtual Error Remove(const std::string& path) = 0;
  // Forces a directory's entries (after a rename in it) to stable storage.
  virtual Error SyncDir(const std::string& dir) = 0;
  // True only for the operating system's file system.
  virtual bool IsOs() const = 0;
};

// The operating system's file system.
class OsFs final : public FileSystem {
 public:
  Result<std::string> ReadFile(const std::string& path) override;
  Result<FileInfo> Stat(const std::string& path) override;
  Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, mode_t perm) override;
  Result<std::unique_ptr<File>> TempFile(const std::string& dir, const std::string& prefix) override;
  Error Chmod(const std::string& path, mode_t perm) override;
  Error Rename(const std::string& from, const std::string& to) override;
  Error Remove(const std::string& path) override;
  Error SyncDir(const std::string& dir) override;
  bool IsOs() const override { return true; }
  // Ownership change; only the real file system has owners.
  Error Chown(const std::string& path, uid_t uid, gid_t gid);
};

// An in-memory file system for tests. Paths are taken literally (absolute,
// normalised). Directories are created with MkdirAll; a file's parent must
// exist. Permission bits are recorded and honoured for opening (write needs
// 0200, read 0400) so that tests can show what a read-only file does.
class MemFs : public FileSystem {
 public:
  MemFs();
  Result<std::string> ReadFile(const std::string& path) override;
  Result<FileInfo> Stat(const std::string& path) override;
  Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, mode_t perm) override;
  Result<std::unique_ptr<File>> TempFile(const std::string& dir, const std::string& prefix) override;
  Error Chmod(const std::string& path, mode_t perm) override;
  Error Rename(const std::string& from, const std::string& to) override;
  Error Remove(const std::string& path) override;
  Error SyncDir(const std::string& dir) override;
  bool IsOs() const override { return false; }

  Error MkdirAll(const std::string& path, mode_t perm = 0755);
  Error WriteFile(const std::string& path, std::string_view data, mode_t perm = 0644);
  // Every path present, files and directories, sorted.
  std::map<std::string, FileInfo> List();

  // Fault injection for tests: the next writes to any file write at most
  // `limit` bytes (a short write, no error), or fail with `err`.
  void SetWriteLimit(std::optional<std::size_t> limit);
  void SetWriteError(Error err);
  void SetRenameError(Error err);

 private:
  struct Node;
  class MemFile;
  std::shared_ptr<Node> Lookup(const std::string& path);
  Error CheckParent(const std::string& path);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Node>> nodes_;
  std::mt19937_64 rng_;
  std::optional<std::size_t> write_limit_;
  Error write_error_;
  Error rename_error_;
};

// Path helpers (pure text, like the usual "clean" and "join").
std::string CleanPath(std::string_view path);
std::string JoinPath(std::string_view a, std::string_view b);
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);
// Makes `path` absolute against the process's working directory, then cleans it.
Result<std::string> AbsPath(std::string_view path);

}  // namespace pavlet
