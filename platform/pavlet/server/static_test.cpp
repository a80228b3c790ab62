/*
 * Exercises the static handler end to end over small in-memory bundles, with no network: each test
 * builds a Bundle with a fixed modification time, wraps it with StaticHandler under a prefix, and
 * drives requests through testing::Serve. Serve takes a method, a target and a callback that fills
 * in request headers, and returns a recorded reply whose code, headers, body, stable_data pointer
 * and flush count the tests inspect. inflateBytes undoes gzip or raw deflate so compressed bodies
 * can be compared with plain text. The last two tests call DetectContentType and the HTTP date
 * helpers directly.
 */
#include "platform/pavlet/server/static.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/pavlet/server/test_http_util.h"

namespace pavlet::server {
namespace {

using testing::Serve;

// `bits` 31 is gzip, -15 raw deflate.
std::string inflateBytes(std::string_view in, int bits) {
  // Zero-initialising the stream leaves zalloc, zfree and opaque null, which makes zlib use its
  // default allocator.
  z_stream z{};
  inflateInit2(&z, bits);
  std::string out;
  char buf[4096];
  // zlib's next_in is not const, hence the cast; inflate only reads the input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = in.size();
  int rc;
  // Drains output in 4096-byte pieces; inflate keeps returning Z_OK while it makes progress, so
  // any other code ends the loop, and the check below turns a truncated or corrupt stream into a
  // failure.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END) << "compressed body does not end cleanly";
  return out;
}

// Every fixture bundle carries this time; kModTime is its HTTP-date text, which RoundTrip checks
// both ways and every Last-Modified and date-condition case compares against.
const auto kMod = std::chrono::system_clock::from_time_t(1700000000);
constexpr std::string_view kModTime = "Tue, 14 Nov 2023 22:13:20 GMT";

// Deterministic and repetitive, so a fresh call gives the same text to compare a served body with.
std::string bigScript() {
  std::string s;
  for (int i = 0; i < 2000; ++i) s += "console.log(" + std::to_string(i) + ");\n";
  return s;
}

class StaticTest : public ::testing::Test {
 protected:
  // Shaped like the console bundle: files at the top, and deep below a
  // folder ("src") that holds only folders.
  Bundle tree_{{
                   {"app.0123456789abcdef0123.js", bigScript()},
                   {"index-pavlet.html", "<!DOCTYPE html><title>{{.JsBaseURL}}</title>"},
                   {"favicon.ico", std::string("\x00\x00\x01\x00\x01\x00", 6)},
                   {"notes", "plain words, no extension"},
                   {"src/assets/images/banner.svg", "<svg/>"},
                   {"docs/index.html", "<p>docs</p>"},
               },
               kMod};
  // Declared after tree_, so the bundle is built before the handler that refers to it and is
  // destroyed after it.
  http::Handler h_ = StaticHandler(tree_, "/console/dist/");

  // Headers are added in the given order before the handler runs; GET unless a method is passed.
  testing::Served get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                      std::string method = "GET") {
    return Serve(h_, std::move(method), std::move(target), [&](http::Request& r) {
      for (auto& [k, v] : headers) r.headers.Add(k, v);
    });
  }
};

// Each file must come back whole, with a length equal to its body and no coding when no
// Accept-Encoding is sent.
TEST_F(StaticTest, ServesFilesWithTypeAndDate) {
  struct Case {
    std::string target, type;
  } cases[] = {
      {"/console/dist/app.0123456789abcdef0123.js", "application/javascript"},
      {"/console/dist/index-pavlet.html", "text/html; charset=utf-8"},
      {"/console/dist/favicon.ico", "image/x-icon"},
      {"/console/dist/notes", "text/plain; charset=utf-8"},  // sniffed
      {"/console/dist/src/assets/images/banner.svg", "image/svg+xml"},
  };
  for (const Case& c : cases) {
    auto s = get(c.target);
    EXPECT_EQ(s.w.Code(), 200) << c.target;
    EXPECT_EQ(s.w.headers.Get("Content-Type"), c.type) << c.target;
    EXPECT_EQ(s.w.headers.Get("Last-Modified"), kModTime) << c.target;
    EXPECT_EQ(s.w.headers.Get("Accept-Ranges"), "bytes") << c.target;
    EXPECT_EQ(s.w.headers.Get("Content-Length"), std::to_string(s.w.body.size())) << c.target;
    EXPECT_FALSE(s.w.headers.Has("Content-Encoding")) << c.target;
  }
  // The template is served as it is stored, unrendered.
  EXPECT_EQ(get("/console/dist/index-pavlet.html").w.body, "<!DOCTYPE html><title>{{.JsBaseURL}}</title>");
}

// "/console/dist" lacks the prefix's final "/", and "/console/distant" shares only its first
// characters; "images.d" is not "images"; "src", which holds only folders, is treated as unknown
// here as in the root listing; the encoded slash does not count as the prefix's final "/".
TEST_F(StaticTest, NotFoundCases) {
  for (std::string target :
       {"/console/dist", "/console/distant", "/console/dist/missing.js", "/console/dist/src",
        "/console/dist/src/assets/images/none.png", "/console/dist/src/assets/images.d",
        "/console/dist%2Fapp.0123456789abcdef0123.js"}) {
    auto s = get(target);
    EXPECT_EQ(s.w.Code(), 404) << target;
    EXPECT_EQ(s.w.body, "404 page not found\n") << target;
  }
}

// Locations are relative: a folder is redirected by its last segment alone, a file with a trailing
// "/" one level up, and the query, even a bare "?q", is appended.
TEST_F(StaticTest, Redirects) {
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/console/dist/docs/index.html", "./"},
      {"/console/dist/index.html?x=1", "./?x=1"},
      {"/console/dist/src/assets/images", "images/"},
      {"/console/dist/src/assets/images?v=2", "images/?v=2"},
      {"/console/dist/app.0123456789abcdef0123.js/", "../app.0123456789abcdef0123.js"},
      {"/console/dist/favicon.ico/?q", "../favicon.ico?q"},
  };
  for (const Case& c : cases) {
    auto s = get(c.target);
    EXPECT_EQ(s.w.Code(), 301) << c.target;
    EXPECT_EQ(s.w.headers.Get("Location"), c.location) << c.target;
  }
}

// A folder with index.html gets that file's body with no redirect; the root has none, so it gets a
// listing whose links are bare relative names.
TEST_F(StaticTest, FoldersServeIndexOrListing) {
  auto s = get("/console/dist/docs/");
  EXPECT_EQ(s.w.body, "<p>docs</p>");
  EXPECT_EQ(s.w.headers.Get("Content-Type"), "text/html; charset=utf-8");

  s = get("/console/dist/");
  EXPECT_EQ(s.w.Code(), 200);
  EXPECT_EQ(s.w.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(s.w.body.find("<a href=\"favicon.ico\">favicon.ico</a>"), std::string::npos) << s.w.body;
  EXPECT_EQ(s.w.body.find("src"), std::string::npos) << "src holds only folders";
}

// Items are scanned left to right and trimmed; the first exact "gzip" or "deflate" wins, so
// "br;q=1" is skipped and "gzip;q=0" counts as no match.
TEST_F(StaticTest, CompressionChoice) {
  // The const reference extends the returned temporary's life to the end of the test.
  const std::string& js = bigScript();
  const std::string target = "/console/dist/app.0123456789abcdef0123.js";
  struct Case {
    std::string accept, coding;
  } cases[] = {
      {"gzip, deflate", "gzip"},
      {"br;q=1, deflate, gzip", "deflate"},
      {" deflate ,gzip", "deflate"},
      {"gzip;q=0", ""},  // not exactly "gzip": no quality values are read
      {"br", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto s = get(target, {{"Accept-Encoding", c.accept}});
    EXPECT_EQ(s.w.Code(), 200) << c.accept;
    EXPECT_EQ(s.w.headers.Get("Content-Encoding"), c.coding) << c.accept;
    EXPECT_EQ(s.w.headers.Get("Content-Type"), "application/javascript") << c.accept;
    if (c.coding.empty()) {
      EXPECT_EQ(s.w.body, js) << c.accept;
      // An uncompressed body is handed over as a pointer into the bundle's own content, not a
      // copy.
      EXPECT_EQ(s.w.stable_data, tree_.Find("app.0123456789abcdef0123.js")->file->Content()->data());
      EXPECT_FALSE(s.w.headers.Has("Vary")) << c.accept;
      continue;
    }
    EXPECT_EQ(s.w.headers.Get("Vary"), "Accept-Encoding") << c.accept;
    EXPECT_FALSE(s.w.headers.Has("Content-Length")) << c.accept;
    // No length of its own, yet nothing is sent ahead: the transport writes
    // the whole reply at once.
    EXPECT_EQ(s.w.headers.Get("Transfer-Encoding"), "chunked") << c.accept;
    // Zero flushes shows the chunked body was not sent in pieces ahead of the end.
    EXPECT_EQ(s.w.flushes, 0) << c.accept;
    EXPECT_EQ(inflateBytes(s.w.body, c.coding == "gzip" ? 31 : -15), js) << c.accept;
    // The whole file goes out as the stored bytes, handed over in place: no
    // work and no copy per request.
    const BundleFile* f = tree_.Find("app.0123456789abcdef0123.js")->file;
    std::string_view stored = c.coding == "gzip" ? f->Gzip() : f->Deflate();
    EXPECT_EQ(s.w.body, stored);
    EXPECT_EQ(s.w.stable_data, stored.data()) << c.accept;
  }
}

TEST_F(StaticTest, CompressesWhatIsNotStored) {
  // Range replies, listings and errors have no stored compressed form, so the handler compresses
  // them as they are written.
  Bundle plain({{"a.txt", "hello hello hello"}}, kMod);
  http::Handler h = StaticHandler(plain, "/dist/");
  for (auto [coding, bits] : {std::pair{"gzip", 31}, std::pair{"deflate", -15}}) {
    auto s = Serve(h, "GET", "/dist/a.txt", [&](http::Request& r) {
      r.headers.Add("Accept-Encoding", coding);
      // Bytes 6 to 10 of "hello hello hello" are the second "hello", which must come back after
      // inflating.
      r.headers.Add("Range", "bytes=6-10");
    });
    EXPECT_EQ(s.w.Code(), 206);
    EXPECT_EQ(inflateBytes(s.w.body, bits), "hello") << coding;
    s = Serve(h, "GET", "/dist/", [&](http::Request& r) { r.headers.Add("Accept-Encoding", coding); });
    EXPECT_NE(inflateBytes(s.w.body, bits).find("a.txt"), std::string::npos) << coding;
    // Error replies are compressed too, as one complete stream.
    s = Serve(h, "GET", "/dist/nope.txt",
              [&](http::Request& r) { r.headers.Add("Accept-Encoding", coding); });
    EXPECT_EQ(s.w.Code(), 404);
    EXPECT_EQ(inflateBytes(s.w.body, bits), "404 page not found\n") << coding;
  }
}

// The one-second-earlier dates make the file newer than the condition: If-Modified-Since then
// yields 200 and If-Unmodified-Since 412. No ETags are issued, so If-Match with a tag fails and
// If-None-Match with a tag never matches; when If-None-Match is present, If-Modified-Since is not
// consulted. If-Modified-Since applies only to GET and HEAD, and If-None-Match "*" gives 304 on
// GET but 412 on POST.
TEST_F(StaticTest, ConditionalRequests) {
  const std::string target = "/console/dist/favicon.ico";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method;
    int code;
  } cases[] = {
      {"not modified since", {{"If-Modified-Since", std::string(kModTime)}}, "GET", 304},
      {"modified since", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, "GET", 200},
      {"obsolete date form", {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, "GET", 304},
      {"asctime date form", {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, "GET", 304},
      {"bad date is ignored", {{"If-Modified-Since", "yesterday"}}, "GET", 200},
      {"only GET and HEAD", {{"If-Modified-Since", std::string(kModTime)}}, "POST", 200},
      {"unmodified since ok", {{"If-Unmodified-Since", std::string(kModTime)}}, "GET", 200},
      {"unmodified since fails", {{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, "GET", 412},
      {"if-match star", {{"If-Match", "*"}}, "GET", 200},
      {"if-match tag", {{"If-Match", "\"abc\""}}, "GET", 412},
      {"if-none-match star", {{"If-None-Match", "*"}}, "GET", 304},
      {"if-none-match star on POST", {{"If-None-Match", "*"}}, "POST", 412},
      {"if-none-match tag beats date",
       {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", std::string(kModTime)}},
       "GET",
       200},
  };
  for (const Case& c : cases) {
    auto s = get(target, c.headers, c.method);
    EXPECT_EQ(s.w.Code(), c.code) << c.name;
    // A 304 carries neither body nor Content-Type.
    if (c.code == 304) {
      EXPECT_EQ(s.w.body, "") << c.name;
      EXPECT_FALSE(s.w.headers.Has("Content-Type")) << c.name;
    }
  }
  // A 304 under compression drops the coding and sends no stream.
  auto s = get(target, {{"If-Modified-Since", std::string(kModTime)}, {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(s.w.Code(), 304);
  EXPECT_FALSE(s.w.headers.Has("Content-Encoding"));
  EXPECT_EQ(s.w.body, "");
}

TEST_F(StaticTest, Ranges) {
  Bundle tree({{"d.bin", "0123456789"}}, kMod);
  http::Handler h = StaticHandler(tree, "/dist/");
  auto ranged = [&](std::string range, std::vector<std::pair<std::string, std::string>> more = {}) {
    return Serve(h, "GET", "/dist/d.bin", [&](http::Request& r) {
      r.headers.Add("Range", range);
      for (auto& [k, v] : more) r.headers.Add(k, v);
    });
  };
  struct Case {
    std::string range;
    int code;
    std::string body, content_range;
  } cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=-30", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=20-30, 1-1", 206, "1", "bytes 1-1/10"},
      {"bytes=0-9,0-9", 200, "0123456789", ""},  // more than the file: ignored
      {"bytes=20-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=5-2", 416, "invalid range\n", ""},
      {"items=1-2", 416, "invalid range\n", ""},
      {"bytes=x-1", 416, "invalid range\n", ""},
  };
  for (const Case& c : cases) {
    auto s = ranged(c.range);
    EXPECT_EQ(s.w.Code(), c.code) << c.range;
    EXPECT_EQ(s.w.body, c.body) << c.range;
    EXPECT_EQ(s.w.headers.Get("Content-Range"), c.content_range) << c.range;
  }

  // Two ranges give a multipart body; the boundary is not fixed, so it is read back from
  // Content-Type, and each part carries the sniffed type of the digits.
  auto s = ranged("bytes=0-1,5-6");
  EXPECT_EQ(s.w.Code(), 206);
  std::string type(s.w.headers.Get("Content-Type"));
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  std::string b = type.substr(type.find('=') + 1);
  EXPECT_EQ(s.w.body,
            "--" + b +
                "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"
                "\r\n--" +
                b +
                "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56"
                "\r\n--" +
                b + "--\r\n");
  EXPECT_EQ(s.w.headers.Get("Content-Length"), std::to_string(s.w.body.size()));

  // If-Range: the range holds only while the date matches.
  EXPECT_EQ(ranged("bytes=0-0", {{"If-Range", std::string(kModTime)}}).w.Code(), 206);
  EXPECT_EQ(ranged("bytes=0-0", {{"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}}).w.Code(), 200);
  EXPECT_EQ(ranged("bytes=0-0", {{"If-Range", "\"tag\""}}).w.Code(), 200);
}

// With or without a coding, HEAD sends the file's headers and an empty body.
TEST_F(StaticTest, HeadSendsHeadersOnly) {
  for (std::string accept : {"", "gzip"}) {
    auto s = get("/console/dist/app.0123456789abcdef0123.js", {{"Accept-Encoding", accept}}, "HEAD");
    EXPECT_EQ(s.w.Code(), 200) << accept;
    EXPECT_EQ(s.w.body, "") << accept;
    EXPECT_EQ(s.w.headers.Get("Content-Type"), "application/javascript") << accept;
  }
  auto s = get("/console/dist/app.0123456789abcdef0123.js", {}, "HEAD");
  // Without a coding, HEAD still reports the full uncompressed length.
  EXPECT_EQ(s.w.headers.Get("Content-Length"), std::to_string(bigScript().size()));
}

// The binary case fails only because of its zero byte; empty data counts as text.
TEST(DetectContentTypeTest, Table) {
  struct Case {
    std::string data, want;
  } cases[] = {
      {"  <!doctype html><html>", "text/html; charset=utf-8"},
      {"<HTML>", "text/html; charset=utf-8"},
      {"<p>x", "text/html; charset=utf-8"},
      {"<pre", "text/plain; charset=utf-8"},  // "<p" must be a whole tag name
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"\x89PNG\r\n\x1a\nrest", "image/png"},
      {"GIF89a...", "image/gif"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {std::string("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {"wOF2abcd", "font/woff2"},
      {"%PDF-1.7", "application/pdf"},
      {"plain text\r\n\ttabbed", "text/plain; charset=utf-8"},
      {std::string("bin\x00ary", 7), "application/octet-stream"},
      {"", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.data;
}

// ParseHTTPDate must consume the whole string; trailing text is an error, not ignored.
TEST(HTTPDateTest, RoundTrip) {
  auto t = std::chrono::system_clock::from_time_t(1700000000);
  EXPECT_EQ(FormatHTTPDate(t), kModTime);
  EXPECT_EQ(ParseHTTPDate(kModTime).value(), t);
  EXPECT_FALSE(ParseHTTPDate("Tue, 14 Nov 2023 22:13:20 GMT trailing").has_value());
}

}  // namespace
}  // namespace pavlet::server
