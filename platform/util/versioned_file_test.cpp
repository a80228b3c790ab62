/*
 * Tests VersionedFile with a two-layout record, DocV1 then DocV2, and the file helpers declared
 * beside it. Parsing, migration and marshalling are checked on strings alone. The save path is
 * checked against MemFs, whose write limit and rename error inject failures, and once against the
 * real disk through OsFs. The last tests cover WriteDryRun, Chown and the text form of UserInfo.
 */
#include "platform/util/versioned_file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pavlet {
namespace {

using ::testing::HasSubstr;

// Two layouts of a small record: layout 1 has "name", layout 2 renamed it to
// "title" and added "count".
struct DocV1 final : Version {
  std::string name;
  // Layout 1 has no earlier layout to fill from, so this simply succeeds.
  Error MigrateFrom(const Version&) override { return {}; }
  int LayoutVersion() const override { return 1; }
  Error DecodeHCL(const hcl::Node& d) override { return hcl::GetString(d, "name", name); }
  std::vector<hcl::WItem> EncodeHCL() const override {
    if (name.empty()) return {};
    return {{.key = "name", .value = hcl::QuoteRaw(name)}};
  }
  std::string Describe() const override { return "&{name:" + name + "}"; }
};

struct DocV2 final : Version {
  std::string title;
  std::int64_t count = 0;
  Error MigrateFrom(const Version& prev) override {
    // Migration is only ever fed the value of the layout just before, so anything that is not a
    // DocV1 is refused.
    auto* v1 = dynamic_cast<const DocV1*>(&prev);
    if (!v1) return Errorf("not a layout 1 value");
    if (v1->name == "poison") return Errorf("cannot migrate poison");
    title = v1->name;
    return {};
  }
  int LayoutVersion() const override { return 2; }
  Error DecodeHCL(const hcl::Node& d) override {
    if (Error e = hcl::GetString(d, "title", title)) return e;
    return hcl::GetInt(d, "count", count);
  }
  std::vector<hcl::WItem> EncodeHCL() const override {
    return {{.key = "title", .value = hcl::QuoteRaw(title)}, {.key = "count", .value = std::to_string(count)}};
  }
  std::string Describe() const override { return "&{title:" + title + "}"; }
};

const VersionedFile& OneLayout() {
  // A function-local static, so the definition is built once, on first use, and then shared by
  // every test.
  static const VersionedFile f = VersionedFile::Define({[] { return std::unique_ptr<Version>(new DocV1()); }});
  return f;
}

const VersionedFile& TwoLayouts() {
  static const VersionedFile f = VersionedFile::Define({
      [] { return std::unique_ptr<Version>(new DocV1()); },
      [] { return std::unique_ptr<Version>(new DocV2()); },
  });
  return f;
}

// Every case must come back as a DocV2. For example, "version = 0" is read as layout 1, so name
// "b" lands in DocV1 and migration copies it into title "b".
TEST(VersionedFile, VersionNumbersOutOfRangeAreClamped) {
  struct Case {
    std::string doc;
    std::string want_title;
  } cases[] = {
      {"name = \"a\"", "a"},                       // no version: layout 1, migrated
      {"version = 0\nname = \"b\"", "b"},          // 0 counts as 1
      {"version = -3\nname = \"c\"", "c"},         // negative counts as 1
      {"version = 9\ntitle = \"d\"", "d"},         // newer than known: read as newest
      {"  {\"version\": 2, \"title\": \"e\"}", "e"},  // JSON form
      {"", ""},                                    // empty document: layout 1, zero values
  };
  for (const auto& c : cases) {
    auto v = TwoLayouts().Unmarshal(c.doc);
    ASSERT_TRUE(v) << c.doc << ": " << v.error().Text();
    auto* v2 = dynamic_cast<DocV2*>(v->get());
    ASSERT_NE(v2, nullptr) << c.doc;
    EXPECT_EQ(v2->title, c.want_title) << c.doc;
  }
}

TEST(VersionedFile, ErrorsKeepTheirCause) {
  // A key with no value is malformed HCL, and the error keeps the parser's "At" position prefix.
  auto bad = TwoLayouts().Unmarshal("version = \n");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), testing::StartsWith("invalid HCL: At "));

  auto migrate = TwoLayouts().Unmarshal("name = \"poison\"");
  ASSERT_FALSE(migrate);
  EXPECT_EQ(migrate.error().Text(), "cannot migrate poison");

  auto kind = TwoLayouts().Unmarshal("version = 2\ncount = true");
  ASSERT_FALSE(kind);
  EXPECT_THAT(kind.error().Text(), HasSubstr("count"));

  MemFs fs;
  auto missing = TwoLayouts().LoadFromDisk(fs, "/nope.hcl");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "could not read file /nope.hcl: open /nope.hcl: no such file or directory");
}

TEST(VersionedFile, MarshalWritesNewestLayout) {
  DocV1 old;
  old.name = "x";
  auto bytes = TwoLayouts().Marshal(old);
  ASSERT_TRUE(bytes);
  // Trace: name "x" migrates to title "x" and count keeps its default 0. The version line is
  // written first, and the items follow separated by blank lines.
  EXPECT_EQ(*bytes, "version = 2\n\ntitle = \"x\"\n\ncount = 0\n");

  DocV1 empty;
  EXPECT_EQ(*OneLayout().Marshal(empty), "version = 1\n\n\n");
}

TEST(VersionedFile, ShortWriteLeavesTargetUnchanged) {
  MemFs fs;
  ASSERT_FALSE(fs.MkdirAll("/d"));
  ASSERT_FALSE(fs.WriteFile("/d/f", "old"));
  // Writes stop after 64 bytes, so the 120-byte write reports both counts, and the target still
  // holds "old".
  fs.SetWriteLimit(64);
  Error e = atomicWrite(fs, "/d/f", std::string(120, 'x'), 0640);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "expected to write 120 bytes, wrote 64");
  EXPECT_EQ(*fs.ReadFile("/d/f"), "old");
  EXPECT_EQ(fs.List().size(), 3u) << "the temporary file must be removed";  // "/", "/d", "/d/f"
}

TEST(VersionedFile, FailedRenameLeavesTargetAndNoTemporary) {
  MemFs fs;
  ASSERT_FALSE(fs.MkdirAll("/d"));
  ASSERT_FALSE(fs.WriteFile("/d/f", "old"));
  fs.SetRenameError(Errorf("rename refused"));
  // The rename error is returned as it stands, not wrapped.
  EXPECT_EQ(atomicWrite(fs, "/d/f", "new", 0640).Text(), "rename refused");
  EXPECT_EQ(*fs.ReadFile("/d/f"), "old");
  EXPECT_EQ(fs.List().size(), 3u);
}

// Makes a fresh unique directory under PAVLET_TEST_TMP, or /tmp when that is unset. The mkdir
// result is ignored because the root may already exist.
std::string TestDir() {
  const char* base = std::getenv("PAVLET_TEST_TMP");
  std::string root = base ? base : "/tmp";
  ::mkdir(root.c_str(), 0755);
  std::string tmpl = root + "/vf-XXXXXX";
  return ::mkdtemp(tmpl.data());
}

TEST(VersionedFile, SaveOnRealDiskSetsModeAndLeavesNoTemporary) {
  OsFs fs;
  std::string dir = TestDir();
  std::string path = dir + "/state.hcl";
  {
    auto f = fs.OpenFile(path, O_WRONLY | O_CREAT, 0666);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Write("old"));
  }
  ::chmod(path.c_str(), 0604);
  ::umask(077);  // the mode is set explicitly, so the mask must not reduce it
  DocV1 doc;
  doc.name = "saved";
  ASSERT_FALSE(OneLayout().SaveToDisk(fs, path, GetCurrentUserInfo(), doc));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file started at 0604 under umask 077, yet ends at exactly 0640. So the saved mode is
  // neither copied from the old file nor reduced by the mask.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(*fs.ReadFile(path), "version = 1\n\nname = \"saved\"\n");
  // Entries whose names start with '.' are skipped, which drops "." and "..". Exactly one left
  // means no temporary file remains beside state.hcl.
  int entries = 0;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) entries += e->d_name[0] != '.';
  ::closedir(d);
  EXPECT_EQ(entries, 1);
  ::umask(022);
}

TEST(VersionedFile, TemporaryNamesArePrefixAndNineDigits) {
  MemFs fs;
  ASSERT_FALSE(fs.MkdirAll("/d"));
  auto f = fs.TempFile("/d", "pavlet.hcl");
  ASSERT_TRUE(f);
  // Temporary names are the directory, the given prefix and nine digits, and each file is created
  // with mode 0600.
  EXPECT_THAT((*f)->Name(), testing::MatchesRegex("/d/pavlet\\.hcl[0-9]{9}"));
  EXPECT_EQ(fs.Stat((*f)->Name())->mode, 0600u);
}

TEST(WriteDryRun, ProvesWritabilityWithoutChanging) {
  MemFs fs;
  ASSERT_FALSE(fs.WriteFile("/ro", "keep", 0444));
  ASSERT_FALSE(fs.WriteFile("/rw", "keep", 0644));
  EXPECT_EQ(WriteDryRun(fs, "/ro").Text(), "open /ro: permission denied");
  EXPECT_EQ(WriteDryRun(fs, "/missing").Text(), "open /missing: no such file or directory");
  EXPECT_FALSE(fs.Stat("/missing"));
  EXPECT_FALSE(WriteDryRun(fs, "/rw"));
  EXPECT_EQ(*fs.ReadFile("/ro"), "keep");
  EXPECT_EQ(*fs.ReadFile("/rw"), "keep");
}

TEST(Chown, OnlyTheRealFileSystemAndAnotherUser) {
  MemFs mem;
  // A missing user is rejected even on MemFs, before the in-memory case is considered.
  EXPECT_EQ(Chown(mem, "/x", std::nullopt).Text(), "Violated invariant: user must not be nil");
  EXPECT_FALSE(Chown(mem, "/x", UserInfo{4242, 4242}));  // in memory: nothing to do
  OsFs os;
  UserInfo me = GetCurrentUserInfo();
  // Only the uid is compared: a different gid with the same uid does nothing, so the path need not
  // exist.
  EXPECT_FALSE(Chown(os, "/does/not/matter", UserInfo{me.UID, me.GID + 1}));  // same uid: nothing
}

// Id 0 is shown with the name root, and other ids are shown as bare numbers.
TEST(UserInfo, String) {
  EXPECT_EQ(String(std::nullopt), "<unknown user>");
  EXPECT_EQ(String(UserInfo{0, 0}), "uid=0(root) gid=0(root)");
  EXPECT_EQ(String(UserInfo{0, 4242}), "uid=0(root) gid=4242");
  EXPECT_EQ(String(UserInfo{4243, 4242}), "uid=4243 gid=4242");
}

}  // namespace
}  // namespace pavlet
