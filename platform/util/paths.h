// Path search and the two path-valued flag types.
//
// ResolveFirstPath finds the first existing path of a list. PflagFilePath
// holds the absolute path of an existing file; PflagAbsPath holds a path made
// absolute without any existence check. Both validate when set, so a bad flag
// value is reported by the command-line parser before anything runs.
#pragma once

#include <string>
#include <vector>

#include "platform/util/errors/errors.h"
#include "platform/util/fs.h"
#include "platform/util/pflag/flag_set.h"

namespace pavlet {

// The first path whose status can be read (a directory counts), skipping
// empty texts; else "Failed to locate any of the following files: a, b".
Result<std::string> ResolveFirstPath(FileSystem& fs, const std::vector<std::string>& paths);

class PflagFilePath final : public pflag::Value {
 public:
  // The file system the path is checked against; mandatory before Set.
  PflagFilePath& SetFs(FileSystem* fs) {
    fs_ = fs;
    return *this;
  }
  Error Set(std::string_view text) override;
  std::string String() const override { return path_; }
  std::string Type() const override { return "FILE_PATH"; }
  Result<std::string> ReadFile() const;

 private:
  std::string path_;
  FileSystem* fs_ = nullptr;
};

class PflagAbsPath final : public pflag::Value {
 public:
  Error Set(std::string_view text) override;
  std::string String() const override { return path_; }
  std::string Type() const override { return "ABSOLUTE_PATH"; }

 private:
  std::string path_;
};

}  // namespace pavlet
