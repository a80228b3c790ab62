// Versioned HCL files.
//
// A versioned file is an HCL document whose top-level "version" names the
// layout of the rest. A VersionedFile knows every layout a kind of file has
// had, oldest first; loading migrates step by step to the newest layout and
// saving always writes the newest. Files are replaced atomically through a
// temporary file in the same directory, flushed to stable storage before and
// after the rename, so a crash never leaves a partial or empty file.
//
// Nothing here keeps state or takes locks; a VersionedFile is immutable after
// it is defined and may be shared by all threads.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/util/errors/errors.h"
#include "platform/util/fs.h"
#include "platform/util/hcl/hcl.h"
#include "platform/util/user.h"

namespace pavlet {

// One layout's in-memory value.
class Version {
 public:
  virtual ~Version() = default;
  // Fills this fresh, empty value from a value of the layout just before it.
  virtual Error MigrateFrom(const Version& previous) = 0;
  // The layout number, from 1.
  virtual int LayoutVersion() const = 0;
  // Reads the document's items (the "version" key lands in no field).
  virtual Error DecodeHCL(const hcl::Node& document) = 0;
  // The document's items, in field order, for the HCL writer.
  virtual std::vector<hcl::WItem> EncodeHCL() const = 0;
  // The value with its field names, for diagnostics.
  virtual std::string Describe() const = 0;
};

using VersionFactory = std::function<std::unique_ptr<Version>()>;

class VersionedFile {
 public:
  // The factory at position i (from 1) must make layout i; a mismatch is a
  // fatal programming error and stops the program.
  static VersionedFile Define(std::vector<VersionFactory> versions);

  Result<std::unique_ptr<Version>> LoadFromDisk(FileSystem& fs, const std::string& path) const;
  Result<std::unique_ptr<Version>> Unmarshal(std::string_view bytes) const;
  Result<std::string> Marshal(const Version& version) const;
  Error SaveToDisk(FileSystem& fs, const std::string& path, const std::optional<UserInfo>& user,
                   const Version& version) const;

 private:
  explicit VersionedFile(std::vector<VersionFactory> versions) : versions_(std::move(versions)) {}
  // Migrates to the newest layout; returns null and sets err on failure, or
  // returns nullptr with no error when `value` already is the newest (the
  // caller then uses `value` itself).
  Result<std::unique_ptr<Version>> MigrateToNewest(const Version& value) const;

  std::vector<VersionFactory> versions_;
};

// Replaces the file at `path` by `data` with exactly the mode `perm`.
Error atomicWrite(FileSystem& fs, const std::string& path, std::string_view data, mode_t perm);
// Gives `path` to `user` when fs is the real file system and the user id
// differs from the process's; otherwise does nothing.
Error Chown(FileSystem& fs, const std::string& path, const std::optional<UserInfo>& user);
// Opens the existing file for writing (no create, no truncate) and closes it:
// proves that it could be written.
Error WriteDryRun(FileSystem& fs, const std::string& path);

}  // namespace pavlet
