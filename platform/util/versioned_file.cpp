/*
 * Loads and saves HCL files whose top-level version key selects one of a list of layout factories.
 * Define checks that factory i builds layout version i+1. Unmarshal clamps the file's version into
 * range, decodes with that layout, then MigrateToNewest chains MigrateFrom through each later
 * layout. Marshal migrates the same way and writes the newest version number before the encoded
 * body. SaveToDisk writes that text through atomicWrite and then applies Chown.
 */
#include "platform/util/versioned_file.h"

#include <unistd.h>

#include "platform/util/errors/invariant.h"

namespace pavlet {

VersionedFile VersionedFile::Define(std::vector<VersionFactory> versions) {
  Invariant(!versions.empty(), "a versioned file needs at least one layout");
  for (std::size_t i = 0; i < versions.size(); ++i) {
    // Each factory is called once here only to check its layout number; the sample is then
    // discarded.
    auto sample = versions[i]();
    int want = static_cast<int>(i + 1);
    if (!sample || sample->LayoutVersion() != want) {
      // A wrong list is a programming error: stop at once, whatever the build.
      std::string shown = sample ? sample->Describe() : std::string("<nil>");
      InvariantHandler(fmt::format("Expected {} to have version {}", shown, want));
      // The abort stops the process even if InvariantHandler returns.
      std::abort();
    }
  }
  return VersionedFile(std::move(versions));
}

Result<std::unique_ptr<Version>> VersionedFile::LoadFromDisk(FileSystem& fs,
                                                             const std::string& path) const {
  auto bytes = fs.ReadFile(path);
  if (!bytes) return Fail(bytes.error().Wrap(fmt::format("could not read file {}", path)));
  return Unmarshal(*bytes);
}

Result<std::unique_ptr<Version>> VersionedFile::Unmarshal(std::string_view bytes) const {
  auto doc = hcl::Parse(bytes);
  if (!doc) return Fail(doc.error().Wrap("invalid HCL"));
  std::int64_t v = 0;
  if (Error e = hcl::GetInt(**doc, "version", v)) return Fail(e.Wrap("invalid HCL"));
  const auto newest = static_cast<std::int64_t>(versions_.size());
  // Out-of-range versions are clamped, not rejected. With 3 layouts, 0 or -2 decodes as layout 1
  // and 7 decodes as layout 3.
  if (v <= 0) v = 1;
  if (v > newest) v = newest;
  auto value = versions_[static_cast<std::size_t>(v - 1)]();
  if (Error e = value->DecodeHCL(**doc)) return Fail(e);
  auto migrated = MigrateToNewest(*value);
  if (!migrated) return Fail(migrated.error());
  // A null result means the value was already the newest, so the decoded value is returned as it
  // is.
  return *migrated ? std::move(*migrated) : std::move(value);
}

Result<std::unique_ptr<Version>> VersionedFile::MigrateToNewest(const Version& value) const {
  std::unique_ptr<Version> current;
  const Version* prev = &value;
  // Starts at index LayoutVersion(), the next layout. A version-1 value with 3 layouts goes
  // through versions_[1], then versions_[2], each step reading the previous result.
  for (std::size_t k = static_cast<std::size_t>(value.LayoutVersion()); k < versions_.size(); ++k) {
    auto next = versions_[k]();
    if (Error e = next->MigrateFrom(*prev)) return Fail(e);
    current = std::move(next);
    prev = current.get();
  }
  // Null when no step ran.
  return current;
}

Result<std::string> VersionedFile::Marshal(const Version& version) const {
  auto migrated = MigrateToNewest(version);
  if (!migrated) return Fail(migrated.error());
  const Version& newest = *migrated ? **migrated : version;
  std::string out = fmt::format("version = {}\n\n", newest.LayoutVersion());
  out += hcl::Render(newest.EncodeHCL());
  return out;
}

Error VersionedFile::SaveToDisk(FileSystem& fs, const std::string& path,
                                const std::optional<UserInfo>& user, const Version& version) const {
  auto bytes = Marshal(version);
  if (!bytes) return bytes.error();
  // 0640 gives the owner read and write, the group read, and others nothing.
  if (Error e = atomicWrite(fs, path, *bytes, 0640)) return e;
  return Chown(fs, path, user);
}

Error atomicWrite(FileSystem& fs, const std::string& path, std::string_view data, mode_t perm) {
  const std::string dir = DirName(path);
  // The temporary file sits in the target's directory, so the rename stays within one directory.
  auto tmp = fs.TempFile(dir, BaseName(path));
  if (!tmp) return tmp.error();
  std::unique_ptr<File> file = std::move(*tmp);
  const std::string tmp_name = file->Name();
  bool renamed = false;
  // Whatever happens below, the temporary file is closed and removed.
  struct Cleanup {
    FileSystem& fs;
    File& file;
    const std::string& name;
    bool& renamed;
    // Runs on every return. After a successful rename the temporary name no longer exists, so
    // Remove is skipped. Close runs again here even after the explicit Close, and its error is
    // ignored.
    ~Cleanup() {
      (void)file.Close();
      if (!renamed) (void)fs.Remove(name);
    }
  } cleanup{fs, *file, tmp_name, renamed};

  if (Error e = fs.Chmod(tmp_name, perm)) return e;
  auto n = file->Write(data);
  if (!n) return n.error();
  // A short write counts as failure. For example, 100 bytes asked and 60 written gives "expected
  // to write 100 bytes, wrote 60".
  if (*n < data.size()) return Errorf("expected to write {} bytes, wrote {}", data.size(), *n);
  // The data must be on stable storage before the rename makes it the file;
  // otherwise a crash could leave an empty file in its place.
  if (Error e = file->Sync()) return e;
  if (Error e = file->Close()) return e;
  if (Error e = fs.Rename(tmp_name, path)) return e;
  renamed = true;
  // And the rename itself must survive a crash.
  return fs.SyncDir(dir);
}

Error Chown(FileSystem& fs, const std::string& path, const std::optional<UserInfo>& user) {
  // A missing user is an error, not a no-op.
  if (!user) return Errorf("Violated invariant: user must not be nil");
  auto* os = dynamic_cast<OsFs*>(&fs);
  // Ownership changes only on the OS filesystem and only when the target uid differs from the
  // process's real uid; otherwise the call succeeds without doing anything.
  if (!os || !fs.IsOs() || user->UID == ::getuid()) return {};
  return os->Chown(path, user->UID, user->GID);
}

Error WriteDryRun(FileSystem& fs, const std::string& path) {
  // Opened write-only and closed at once, writing nothing. The flags ask for neither create nor
  // truncate.
  auto f = fs.OpenFile(path, O_WRONLY, 0777);
  if (!f) return f.error();
  return (*f)->Close();
}

}  // namespace pavlet
