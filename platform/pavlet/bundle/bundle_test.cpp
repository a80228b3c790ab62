/*
 * Tests the bundle against a small one built in the fixture and against the embedded one. They
 * cover path cleaning and lookup, the refusal of paths above the root, and the gzip and deflate
 * forms decoding to the same content. They also cover one shared inflation across threads, errors
 * for damaged members, directory listings and repeated paths. Finally, they check that the
 * embedded index page refers only to files the bundle holds.
 */
#include "platform/pavlet/bundle/bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <set>
#include <thread>

#include "platform/pavlet/bundle/embedded.h"
#include "platform/pavlet/bundle/gzip_member.h"
#include "platform/pavlet/bundle/index_template.h"

namespace pavlet::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Inflates a headerless deflate stream (negative window bits) in 4096-byte steps while inflate
// returns Z_OK. The expectations demand a real stream end with no input left, which shows the
// slice starts and stops exactly at the stream's edges.
std::string RawInflate(std::string_view deflate) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string out;
  char buf[4096];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflate.data()));
  z.avail_in = static_cast<uInt>(deflate.size());
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // Appends what this step produced: the buffer size minus the room left.
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the deflate stream";
  inflateEnd(&z);
  return out;
}

// The values of the attributes that begin with any of `starts` (name, "=" and
// the opening quote), in page order.
std::vector<std::string> AttributeValues(std::string_view page, std::vector<std::string_view> starts) {
  // Every prefix is tried at every offset; each value runs from after its prefix to the next
  // double quote.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < page.size(); ++i) {
    for (std::string_view s : starts) {
      if (page.substr(i, s.size()) != s) continue;
      std::size_t from = i + s.size();
      std::size_t end = page.find('"', from);
      out.emplace_back(page.substr(from, end - from));
    }
  }
  return out;
}

// A bundle shaped like the real one: files at the top, images deep below
// src/ (so src itself is no directory), one more favicon under deploy/.
class BundleTest : public ::testing::Test {
 protected:
  // The files include content with NUL bytes, an empty file, a 100003-byte file and a second
  // favicon.ico under deploy/.
  BundleTest()
      : bundle_({{"app.js", "console.log('app')"},
                 {"index-pavlet.html", "<title>{{.JsBaseURL}}</title>"},
                 {"favicon.ico", std::string("\0\0\1\0binary", 10)},
                 {"empty.txt", ""},
                 {"src/assets/images/banner.svg", "<svg/>"},
                 {"deploy/favicon.ico", "other"},
                 {"node_modules/pkg/dist/font.woff2", std::string(100000, 'x') + "end"}},
                start_) {}

  // Declared before bundle_, so it is initialised first and the constructor can pass it on;
  // swapping the two members would hand the bundle an uninitialised time.
  std::chrono::system_clock::time_point start_ =
      std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  Bundle bundle_;
};

TEST_F(BundleTest, FindResolvesPaths) {
  struct Case {
    std::string_view path;
    EntryKind kind;
    std::string_view clean;
  };
  // Each case gives the input, the kind expected and the cleaned path Find reports. For example,
  // "//app.js" cleans to "/app.js" and loses its slash, and a path with an embedded NUL keeps the
  // NUL, so it matches nothing.
  const Case cases[] = {
      {"app.js", EntryKind::kFile, "app.js"},
      {"/app.js", EntryKind::kFile, "app.js"},
      {"//app.js", EntryKind::kFile, "app.js"},
      {"./app.js", EntryKind::kFile, "app.js"},
      {"src/assets/../../app.js", EntryKind::kFile, "app.js"},
      {"src/assets/images/../images/banner.svg", EntryKind::kFile, "src/assets/images/banner.svg"},
      {"/../app.js", EntryKind::kFile, "app.js"},  // a rooted path cannot climb above its root
      {"src/assets/images/banner.svg/", EntryKind::kFile, "src/assets/images/banner.svg"},
      {"", EntryKind::kDir, ""},
      {"/", EntryKind::kDir, ""},
      {".", EntryKind::kDir, ""},
      {"src/assets/images", EntryKind::kDir, "src/assets/images"},
      {"/src/assets/images/", EntryKind::kDir, "src/assets/images"},
      {"deploy", EntryKind::kDir, "deploy"},
      {"node_modules/pkg/dist", EntryKind::kDir, "node_modules/pkg/dist"},
      // Only direct parents of files are directories.
      {"src", EntryKind::kNotFound, "src"},
      {"src/assets", EntryKind::kNotFound, "src/assets"},
      {"node_modules", EntryKind::kNotFound, "node_modules"},
      {"src/assets/images/missing.png", EntryKind::kNotFound, "src/assets/images/missing.png"},
      {"APP.JS", EntryKind::kNotFound, "APP.JS"},
      {"app", EntryKind::kNotFound, "app"},
      {"app.js.map", EntryKind::kNotFound, "app.js.map"},
      {std::string_view("app.js\0", 7), EntryKind::kNotFound, std::string_view("app.js\0", 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto e = bundle_.Find(c.path);
    ASSERT_TRUE(e) << e.error().Text();
    EXPECT_EQ(e->kind, c.kind);
    EXPECT_EQ(e->path, c.clean);
    // The file pointer must be set exactly when the entry is a file.
    EXPECT_EQ(e->file != nullptr, c.kind == EntryKind::kFile);
    if (e->file) {
      EXPECT_EQ(e->file->path(), c.clean);
    }
  }
}

TEST_F(BundleTest, FindRefusesPathsOutsideTheRoot) {
  // Each of these cleans to ".." or to a path under "../"; for example, "src/../../x" and "./../x"
  // both become "../x".
  for (std::string_view path : {"..", "../", "../x", "../app.js", "src/../../x", "a/../..", "./../x"}) {
    SCOPED_TRACE(path);
    auto e = bundle_.Find(path);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Text(), "Can't find a resource outside the box");
  }
}

TEST(CleanPathTest, ResolvesSegments) {
  // Each pair is input and expected result; rooted inputs keep one leading slash, so "//" gives
  // "/" and "/a/../../b" gives "/b".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "."},         {"/", "/"},      {".", "."},           {"a//b/./c/..", "a/b"},
      {"a/b/", "a/b"},   {"/../a", "/a"}, {"/a/../../b", "/b"}, {"../../a", "../../a"},
      {"a/../..", ".."}, {"a/..", "."},   {"//", "/"},          {"a/./../b/", "b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST_F(BundleTest, StoredFormsHoldTheContent) {
  for (const auto& f : bundle_.Files()) {
    SCOPED_TRACE(f->path());
    auto content = f->Content();
    ASSERT_TRUE(content) << content.error().Text();
    // The kept content must have the length recorded at construction.
    EXPECT_EQ(content->size(), f->size());
    // The gzip member carries the fixed header, and the deflate slice is a
    // complete raw stream of the same content.
    EXPECT_EQ(f->Gzip().substr(0, 10), std::string_view("\x1f\x8b\x08\0\0\0\0\0\x02\xff", 10));
    // RawInflate fails its expectations if the slice holds anything other than one complete
    // deflate stream.
    EXPECT_EQ(RawInflate(f->Deflate()), *content);
  }
  auto banner = bundle_.Find("src/assets/images/banner.svg");
  EXPECT_EQ(*banner->file->Content(), "<svg/>");
  EXPECT_EQ(banner->file->name(), "banner.svg");
  // The NUL bytes survive compression and inflation because the content is built with an explicit
  // length.
  EXPECT_EQ(*bundle_.Find("favicon.ico")->file->Content(), std::string_view("\0\0\1\0binary", 10));
  // The fixture's fixed instant comes back unchanged.
  EXPECT_EQ(bundle_.ModTime(), start_);
}

TEST_F(BundleTest, ContentIsInflatedOnceForAllThreads) {
  // The 100003-byte file needs more than a few inflate steps.
  const BundleFile* font = bundle_.Find("node_modules/pkg/dist/font.woff2")->file;
  std::vector<const char*> seen(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Four threads call Content at once; equal data pointers afterwards show they all got a view
    // of one kept string.
    threads.emplace_back([&, i] { seen[i] = font->Content()->data(); });
  }
  for (auto& t : threads) t.join();
  for (const char* p : seen) EXPECT_EQ(p, seen[0]);
  // The last three bytes follow 100000 'x's, so substr(100000) checks the tail.
  EXPECT_EQ(font->Content()->substr(100000), "end");
}

TEST(BundleFileTest, BadStoredBytesAreAnError) {
  std::string good = GzipMember("hello, world");
  std::string flipped = good;
  // Byte 14 lies past the 10-byte header, inside the deflate data, so the flip damages the stream
  // itself.
  flipped[14] ^= 0x55;
  const struct {
    std::string_view name;
    std::string gzip;
    std::size_t size;
  } cases[] = {
      {"not gzip", "hello, world", 12},
      {"too short", good.substr(0, 12), 12},
      {"truncated", good.substr(0, good.size() - 3), 12},
      {"corrupt", flipped, 12},
      {"size too small", good, 11},
      {"size too large", good, 13},
      {"trailing bytes", good + "x", 12},
  };
  // For the size cases: 11 leaves a byte spilled into the spare, while 13 leaves room unfilled;
  // both are reported as a size mismatch.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // std::string(c.gzip) is a temporary, so the owning constructor is chosen and keeps the bytes
    // after the temporary is gone.
    BundleFile f("x.txt", std::string(c.gzip), c.size);
    auto r = f.Content();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), HasSubstr("bundle file x.txt: "));
    // Later calls report the same failure instead of trying again.
    EXPECT_TRUE(f.Content().error().Is(r.error()));
  }
}

TEST_F(BundleTest, ChildrenListsFilesAndDirectories) {
  auto names = [](const std::vector<BundleChild>& children) {
    std::vector<std::string> out;
    // Directories get a trailing "/" so one list shows both kinds.
    for (const auto& c : children) out.push_back(c.name + (c.dir ? "/" : ""));
    return out;
  };
  // src and node_modules hold no file directly, so they are no directories.
  EXPECT_THAT(names(bundle_.Children("")),
              ElementsAre("app.js", "deploy/", "empty.txt", "favicon.ico", "index-pavlet.html"));
  EXPECT_THAT(names(bundle_.Children("src/assets/images")), ElementsAre("banner.svg"));
  // src holds no file directly, and app.js is a file, so both yield an empty listing.
  EXPECT_TRUE(bundle_.Children("src").empty());
  EXPECT_TRUE(bundle_.Children("app.js").empty());
  // Children hands out the same BundleFile pointers as Find.
  EXPECT_EQ(bundle_.Children("deploy").at(0).file, bundle_.Find("deploy/favicon.ico")->file);
}

TEST(BundleConstructionTest, RepeatedPathKeepsTheLastContent) {
  // a.txt appears twice; Index must keep only the later one.
  Bundle b({{"a.txt", "first"}, {"b.txt", "b"}, {"a.txt", "second"}});
  ASSERT_EQ(b.Files().size(), 2u);
  EXPECT_EQ(*b.Find("a.txt")->file->Content(), "second");
}

// The bundle built from frontend/ and compiled into the program.
TEST(EmbeddedBundleTest, HoldsTheConsole) {
  const Bundle& b = Bundle::Open();
  // Open returns the same instance on every call.
  EXPECT_EQ(&b, &Bundle::Open());
  // Equal counts show the embedded table repeats no path, since Index would have merged any
  // repeat.
  EXPECT_EQ(b.Files().size(), EmbeddedFiles().size());
  EXPECT_EQ(b.Find("")->kind, EntryKind::kDir);
  EXPECT_EQ(b.Find("/favicon.ico")->kind, EntryKind::kFile);

  std::set<std::string> paths;
  for (const auto& f : b.Files()) {
    ASSERT_TRUE(f->Content()) << f->path();
    paths.insert(f->path());
  }

  auto tpl = b.Find("index-pavlet.html");
  ASSERT_EQ(tpl->kind, EntryKind::kFile);
  std::string_view text = *tpl->file->Content();
  // The page is a template; its base element depends on JsBaseURL.
  EXPECT_THAT(std::string(text), HasSubstr(R"(<base href="{{.JsBaseURL}}dist/">)"));

  // Every file the page refers to is in the bundle (relative to dist/).
  auto parsed = IndexTemplate::Parse("index.html", text);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  IndexData data;
  // With this value the base element renders as "/console/dist/", the one value skipped below.
  data.JsBaseURL = "/console/";
  auto page = parsed->Render(data);
  ASSERT_TRUE(page) << page.error().Text();
  int refs = 0, scripts = 0;
  // Every other src and href value must be a bundle path exactly as written.
  for (const std::string& target : AttributeValues(*page, {"src=\"", "href=\""})) {
    if (target == "/console/dist/") continue;  // the base element itself
    ++refs;
    EXPECT_TRUE(paths.count(target)) << target << " is not in the bundle";
    // The bool adds as 0 or 1.
    scripts += target.ends_with(".js");
  }
  EXPECT_GE(refs, 3);  // favicon, style sheet, entry script
  EXPECT_GE(scripts, 1);
  // The page must carry the root element the script mounts into.
  EXPECT_THAT(*page, HasSubstr(R"(<div id="react-root"></div>)"));
  // The page loads nothing from any other host.
  EXPECT_THAT(*page, ::testing::Not(HasSubstr("//")));
}

}  // namespace
}  // namespace pavlet::server
