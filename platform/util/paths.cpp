/*
 * Finds the first existing path in a list and implements the setters of the two path flag types.
 * Each Set checks its text before storing anything, so a refused value leaves the flag's earlier
 * path in place.
 */
#include "platform/util/paths.h"

#include "platform/util/errors/invariant.h"

namespace pavlet {

Result<std::string> ResolveFirstPath(FileSystem& fs, const std::vector<std::string>& paths) {
  // Collects the non-empty candidates tried, comma-separated, for the error text; with none, the
  // message ends in an empty list.
  std::string tried;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    if (fs.Stat(p)) return p;
    if (!tried.empty()) tried += ", ";
    tried += p;
  }
  return Fail(Errorf("Failed to locate any of the following files: {}", tried));
}

Error PflagFilePath::Set(std::string_view text) {
  if (text.empty()) return Errorf("cannot use an empty value");
  Invariant(fs_ != nullptr, "Call to SetFs is mandatory for PflagFilePath");
  if (!fs_) return Errorf("Call to SetFs is mandatory for PflagFilePath");
  auto abs = AbsPath(text);
  if (!abs) return abs.error();
  auto info = fs_->Stat(*abs);
  // The error names the text as typed, not its absolute form, so users see what they wrote.
  if (!info) return Error::Sys(info.error().Errno(), "stat", text);
  if (info->is_dir) return Errorf("must be a path to a file");
  path_ = *abs;
  return {};
}

Result<std::string> PflagFilePath::ReadFile() const {
  if (!fs_) return Fail(Errorf("Call to SetFs is mandatory for PflagFilePath"));
  return fs_->ReadFile(path_);
}

Error PflagAbsPath::Set(std::string_view text) {
  if (text.empty()) return Errorf("cannot use an empty value");
  auto abs = AbsPath(text);
  if (!abs) return abs.error();
  path_ = *abs;
  return {};
}

}  // namespace pavlet
