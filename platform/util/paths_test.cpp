/*
 * Tests path search and the two path flag types against an in-memory file system, then CleanPath's
 * normalisation as a table.
 */
#include "platform/util/paths.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace pavlet {
namespace {

TEST(ResolveFirstPath, FirstExistingWinsAndDirectoriesCount) {
  MemFs fs;
  ASSERT_FALSE(fs.MkdirAll("/etc/zorbel"));
  ASSERT_FALSE(fs.WriteFile("/b", "x"));
  // The empty text is skipped and /a is absent, so /b wins; a directory counts as found, so in the
  // second call order alone decides.
  EXPECT_EQ(*ResolveFirstPath(fs, {"", "/a", "/b", "/etc/zorbel"}), "/b");
  EXPECT_EQ(*ResolveFirstPath(fs, {"/etc/zorbel", "/b"}), "/etc/zorbel");
}

TEST(ResolveFirstPath, ListsTheCandidatesItTried) {
  MemFs fs;
  auto r = ResolveFirstPath(fs, {"", "/nonexistent/a", "/nonexistent/b"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Failed to locate any of the following files: /nonexistent/a, /nonexistent/b");
  EXPECT_EQ(ResolveFirstPath(fs, {"", ""}).error().Text(), "Failed to locate any of the following files: ");
}

TEST(PflagFilePath, ValidatesAndNormalises) {
  MemFs fs;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // AbsPath works from the real working directory, so that directory is recreated inside MemFs for
  // the relative cases to resolve.
  ASSERT_FALSE(fs.MkdirAll(cwd));
  ASSERT_FALSE(fs.WriteFile(std::string(cwd) + "/conf.hcl", "port = 1"));

  // "." resolves to the working directory, which is a directory and so refused; a missing file's
  // error quotes the text as given; extra slashes, dots and .. are cleaned away.
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"", "", "cannot use an empty value"},
      {".", "", "must be a path to a file"},
      {"./conf.hcl", std::string(cwd) + "/conf.hcl", ""},
      {std::string(cwd) + "//./sub/../conf.hcl", std::string(cwd) + "/conf.hcl", ""},
      {"missing.hcl", "", "stat missing.hcl: no such file or directory"},
  };
  for (const auto& c : cases) {
    PflagFilePath p;
    p.SetFs(&fs);
    Error e = p.Set(c.in);
    EXPECT_EQ(e.Text(), c.err) << c.in;
    EXPECT_EQ(p.String(), c.want) << c.in;
  }
  EXPECT_EQ(PflagFilePath().Type(), "FILE_PATH");
}

TEST(PflagAbsPath, MakesAbsoluteWithoutChecking) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  PflagAbsPath p;
  EXPECT_EQ(p.Set("").Text(), "cannot use an empty value");
  // Nothing is checked for existence: logs need not exist, and logs/.. cancels out, leaving
  // cwd/pavlet.log.
  EXPECT_FALSE(p.Set("logs/../pavlet.log"));
  EXPECT_EQ(p.String(), std::string(cwd) + "/pavlet.log");
  EXPECT_EQ(p.Type(), "ABSOLUTE_PATH");
}

// Empty becomes ".", ".." above the root stays at the root, a trailing slash is dropped, and a
// leading ".." of a relative path is kept.
TEST(CleanPath, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", "."}, {"/", "/"}, {"/..", "/"}, {"a//b/./c/..", "a/b"}, {"../a", "../a"}, {"/a/b/", "/a/b"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pavlet
