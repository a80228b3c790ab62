/*
 * Serves a Bundle's files below a URL prefix. serveStatic checks the prefix, builds a Target, and
 * picks gzip or deflate from Accept-Encoding; when it picks one, it routes all output through a
 * CompressWriter. serveFile resolves the name in the bundle: it redirects "index.html" and slash
 * mismatches, and lists directories that have no index.html. serveContent applies the conditional
 * headers against the bundle's single modification time and the Range header. It then leaves the
 * body in the Target for serveStatic to write; for a whole file going out compressed, that body is
 * the bundle's stored compressed form. Content-type lookup and sniffing and HTTP date formatting
 * and parsing are exported helpers used along the way.
 */
#include "platform/pavlet/server/static.h"

#include <fmt/format.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <random>

#include "platform/pavlet/bundle/index_template.h"
#include "platform/pavlet/server/reply.h"
#include "platform/pavlet/server/router.h"
#include "platform/util/errors/strings.h"

namespace pavlet::server {

namespace {

using Clock = std::chrono::system_clock;

// ---- compression ----------------------------------------------------------

enum class Coding { kNone, kGzip, kDeflate };

// Splits on commas and trims each item; the first item that is exactly "gzip" or "deflate" wins.
// "br, deflate, gzip" gives kDeflate. Items with parameters such as "gzip;q=0" equal neither and
// are skipped. The `<=` bound lets the last item, and an empty header, be examined.
Coding chooseCoding(std::string_view accept) {
  std::size_t i = 0;
  while (i <= accept.size()) {
    std::size_t j = accept.find(',', i);
    if (j == std::string_view::npos) j = accept.size();
    std::string_view item = TrimSpace(accept.substr(i, j - i));
    if (item == "gzip") return Coding::kGzip;
    if (item == "deflate") return Coding::kDeflate;
    i = j + 1;
  }
  return Coding::kNone;
}

// 1xx, 204 and 304 replies carry no body, so no compressed bytes are produced for them.
bool bodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

// Compresses the body on its way to the transport. The file server may
// instead hand it bytes that are already compressed (WriteStored) as long
// as nothing else was written.
class CompressWriter final : public http::ResponseWriter {
 public:
  // With `head` set, headers still go out but body bytes are counted as written and dropped.
  CompressWriter(http::ResponseWriter& inner, Coding coding, bool head)
      : inner_(inner), coding_(coding), head_(head) {}
  // deflateEnd runs only when deflateInit2 succeeded, which is what started_ records.
  ~CompressWriter() override {
    if (started_) deflateEnd(&z_);
  }
  CompressWriter(const CompressWriter&) = delete;
  CompressWriter& operator=(const CompressWriter&) = delete;

  Coding coding() const { return coding_; }

  http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    // Only the first status is recorded and only then are the length headers reworked; later calls
    // are still passed through to the inner writer.
    if (status_ == 0) {
      status_ = status;
      // A compressed body carries no length of its own, whatever its size;
      // the transport still sends a complete reply in one write.
      inner_.Header().Del("Content-Length");
      inner_.Header().Set("Transfer-Encoding", "chunked");
    }
    inner_.WriteHeader(status);
  }
  Result<std::size_t> Write(std::string_view data) override {
    http::Headers& h = inner_.Header();
    // Sniffing uses the first chunk of uncompressed data, and must happen before WriteHeader sends
    // the headers.
    if (h.Get("Content-Type").empty()) h.Set("Content-Type", DetectContentType(data.substr(0, 512)));
    if (status_ == 0) WriteHeader(200);
    // Dropped bytes are reported as written, so callers see success for HEAD and bodiless
    // statuses.
    if (head_ || !bodyAllowed(status_)) return data.size();
    // With Z_NO_FLUSH, zlib may keep the input buffered; it reaches the inner writer at Flush or
    // Finish.
    if (Error err = deflateSome(data, Z_NO_FLUSH)) return Fail(err);
    return data.size();
  }
  asio::awaitable<Error> Flush() override { return flush(); }
  asio::awaitable<Result<std::unique_ptr<http::TakenConn>>> Hijack() override { return inner_.Hijack(); }
  bool CanHijack() const override { return inner_.CanHijack(); }

  // Sends `compressed` as the whole body, already in this writer's coding
  // and stable for as long as the server runs (the bundle's stored form).
  Result<std::size_t> WriteStored(std::string_view compressed) {
    if (status_ == 0) WriteHeader(200);
    // stored_ makes Finish skip its own end-of-stream, since the stored bytes are already a
    // complete stream.
    stored_ = true;
    if (head_ || !bodyAllowed(status_)) return compressed.size();
    return inner_.WriteStable(compressed);
  }

  // Ends the compressed stream. Every body gets a complete stream, also an
  // empty one, so a client never sees a truncated coding.
  Error Finish() {
    // finished_ makes repeated calls no-ops, so the stream end is written at most once.
    if (stored_ || finished_) return Error();
    finished_ = true;
    if (status_ == 0) WriteHeader(200);
    if (head_ || !bodyAllowed(status_)) return Error();
    return deflateSome({}, Z_FINISH);
  }

 private:
  asio::awaitable<Error> flush() {
    // A sync flush pushes everything compressed so far to the inner writer, so a client can decode
    // it before the inner flush. Without a started stream there is nothing pending.
    if (started_ && !head_ && bodyAllowed(status_)) {
      if (Error err = deflateSome({}, Z_SYNC_FLUSH)) co_return err;
    }
    Error err = co_await inner_.Flush();
    co_return err;
  }

  Error start() {
    // For zlib, windowBits 15 + 16 selects a gzip wrapper and -15 selects raw deflate with no zlib
    // header.
    int bits = coding_ == Coding::kGzip ? 15 + 16 : -15;
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return Errorf("compression: cannot start the {} stream", coding_ == Coding::kGzip ? "gzip" : "deflate");
    }
    started_ = true;
    return Error();
  }

  // Starts the stream on first use, then runs deflate into a 16 KiB buffer and writes each filled
  // part to the inner writer. The loop ends only when deflate left room in the buffer and consumed
  // all input. A full buffer may mean more output is pending, which matters for Z_FINISH and
  // Z_SYNC_FLUSH on empty input.
  Error deflateSome(std::string_view data, int mode) {
    if (!started_) {
      if (Error err = start()) return err;
    }
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    char buf[16384];
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      int rc = deflate(&z_, mode);
      if (rc == Z_STREAM_ERROR) return Errorf("compression: stream error");
      std::size_t n = sizeof buf - z_.avail_out;
      if (n > 0) {
        Result<std::size_t> w = inner_.Write(std::string_view(buf, n));
        if (!w) return w.error();
      }
      if (z_.avail_out != 0 && z_.avail_in == 0) break;
    }
    return Error();
  }

  http::ResponseWriter& inner_;
  Coding coding_;
  bool head_;
  int status_ = 0;
  bool started_ = false;
  bool stored_ = false;
  bool finished_ = false;
  // Value-initialised, so zalloc, zfree and opaque are null and zlib uses its default allocator.
  z_stream z_{};
};

// ---- conditional requests -------------------------------------------------

enum class Cond { kNone, kTrue, kFalse };

bool isHeadOrGet(const http::Request& req) {
  return req.method == "GET" || req.method == "HEAD";
}

// An entity tag at the start of `s` (W/"x" or "x"); empty when there is none.
std::string_view scanETag(std::string_view s, std::string_view& rest) {
  // Accepts W/"..." or "..." with the allowed tag characters. It returns the tag with its quotes
  // and sets `rest` after the closing quote; for example, W/"a1", "b" returns W/"a1" with rest `,
  // "b"`. On failure `rest` is untouched.
  std::size_t start = 0;
  if (s.starts_with("W/")) start = 2;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') {
      rest = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    return {};
  }
  return {};
}

// We issue no entity tags, so a listed tag never matches: only "*" does.
Cond checkTagList(std::string_view value) {
  // Skips commas and spaces between entries. "*" anywhere makes the list hold (e.g. `"x", *`). A
  // malformed entry, or reaching the end, gives kFalse.
  for (;;) {
    value = TrimSpace(value);
    if (value.empty()) return Cond::kFalse;
    if (value.front() == ',') {
      value.remove_prefix(1);
      continue;
    }
    if (value.front() == '*') return Cond::kTrue;
    std::string_view rest;
    if (scanETag(value, rest).empty()) return Cond::kFalse;
    value = rest;
  }
}

Cond checkIfMatch(const http::Request& req) {
  std::string_view v = req.headers.Get("If-Match");
  if (v.empty()) return Cond::kNone;
  return checkTagList(v);
}

Cond checkIfNoneMatch(const http::Request& req) {
  std::string_view v = req.headers.Get("If-None-Match");
  if (v.empty()) return Cond::kNone;
  // The result is inverted: "*" means the condition fails (304 or 412 later), while any list of
  // tags holds.
  return checkTagList(v) == Cond::kTrue ? Cond::kFalse : Cond::kTrue;
}

long long unixSeconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Cond checkIfUnmodifiedSince(const http::Request& req, Clock::time_point mod) {
  std::string_view v = req.headers.Get("If-Unmodified-Since");
  if (v.empty()) return Cond::kNone;
  Result<Clock::time_point> t = ParseHTTPDate(v);
  if (!t) return Cond::kNone;
  // Compared in whole seconds. A modification at 10:00:00.7 against a header of 10:00:00 still
  // holds. An unparseable date is ignored as if absent.
  return unixSeconds(mod) <= unixSeconds(*t) ? Cond::kTrue : Cond::kFalse;
}

Cond checkIfModifiedSince(const http::Request& req, Clock::time_point mod) {
  // Only GET and HEAD use If-Modified-Since. kFalse means unchanged since the given date, which
  // leads to a 304.
  if (!isHeadOrGet(req)) return Cond::kNone;
  std::string_view v = req.headers.Get("If-Modified-Since");
  if (v.empty()) return Cond::kNone;
  Result<Clock::time_point> t = ParseHTTPDate(v);
  if (!t) return Cond::kNone;
  return unixSeconds(mod) <= unixSeconds(*t) ? Cond::kFalse : Cond::kTrue;
}

Cond checkIfRange(const http::Request& req, Clock::time_point mod) {
  if (!isHeadOrGet(req)) return Cond::kNone;
  std::string_view v = req.headers.Get("If-Range");
  if (v.empty()) return Cond::kNone;
  std::string_view rest;
  // A tag in If-Range drops the Range and sends the whole file. A date must equal the modification
  // time to the second.
  if (!scanETag(v, rest).empty()) return Cond::kFalse;  // no tag of ours can match
  Result<Clock::time_point> t = ParseHTTPDate(v);
  if (!t) return Cond::kFalse;
  return unixSeconds(*t) == unixSeconds(mod) ? Cond::kTrue : Cond::kFalse;
}

void writeNotModified(http::ResponseWriter& w) {
  http::Headers& h = w.Header();
  // A 304 carries no body, so headers describing one are removed.
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  w.WriteHeader(304);
}

// Applies the preconditions in the order of RFC 9110 section 13.2.2. Returns
// true when the reply is already decided; otherwise `range` is the Range
// header to honour (empty when there is none or If-Range rules it out).
bool checkPreconditions(const http::Request& req, http::ResponseWriter& w, Clock::time_point mod,
                        std::string_view& range) {
  Cond c = checkIfMatch(req);
  // If-Unmodified-Since counts only when If-Match is absent.
  if (c == Cond::kNone) c = checkIfUnmodifiedSince(req, mod);
  if (c == Cond::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  switch (checkIfNoneMatch(req)) {
    case Cond::kFalse:
      if (isHeadOrGet(req)) {
        writeNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case Cond::kNone:
      if (checkIfModifiedSince(req, mod) == Cond::kFalse) {
        writeNotModified(w);
        return true;
      }
      break;
    case Cond::kTrue:
      break;
  }
  range = req.headers.Get("Range");
  // A failed If-Range empties `range`, so the full representation is sent with 200.
  if (!range.empty() && checkIfRange(req, mod) == Cond::kFalse) range = {};
  return false;
}

// ---- ranges ---------------------------------------------------------------

struct ByteRange {
  std::int64_t start;
  std::int64_t length;
};

std::optional<std::int64_t> parseCount(std::string_view s) {
  // At most 18 digits, so `v * 10 + digit` stays below the int64 limit. Signs, spaces and empty
  // text are rejected.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

constexpr std::string_view kInvalidRange = "invalid range";
constexpr std::string_view kNoOverlap = "invalid range: failed to overlap";

// The ranges of a "bytes=" header over `size` bytes. The error text is the
// reply's message; kNoOverlap when every range starts past the end.
Result<std::vector<ByteRange>> parseRange(std::string_view s, std::int64_t size) {
  std::vector<ByteRange> out;
  // Over a 100-byte file, "bytes=0-9,-5,90-" gives {0,10}, {95,5} and {90,10}. "bytes=200-" gives
  // kNoOverlap, and "bytes=5-2" is invalid. Empty items such as in "0-1,,2-3" are skipped.
  if (s.empty()) return out;
  if (!s.starts_with("bytes=")) return Fail(Error::Plain(std::string(kInvalidRange)));
  s.remove_prefix(6);
  bool noOverlap = false;
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = s.find(',', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view ra = TrimSpace(s.substr(i, j - i));
    i = j + 1;
    if (ra.empty()) continue;
    std::size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return Fail(Error::Plain(std::string(kInvalidRange)));
    std::string_view first = TrimSpace(ra.substr(0, dash));
    std::string_view last = TrimSpace(ra.substr(dash + 1));
    ByteRange r{};
    if (first.empty()) {
      // "-N": the last N bytes.
      std::optional<std::int64_t> n = parseCount(last);
      if (!n) return Fail(Error::Plain(std::string(kInvalidRange)));
      // A suffix longer than the file is clipped: "-500" over 100 bytes starts at 0 with length
      // 100.
      r.start = size - std::min(*n, size);
      r.length = size - r.start;
    } else {
      std::optional<std::int64_t> a = parseCount(first);
      if (!a) return Fail(Error::Plain(std::string(kInvalidRange)));
      if (*a >= size) {
        noOverlap = true;
        continue;
      }
      r.start = *a;
      if (last.empty()) {
        r.length = size - r.start;
      } else {
        std::optional<std::int64_t> b = parseCount(last);
        if (!b || r.start > *b) return Fail(Error::Plain(std::string(kInvalidRange)));
        // An end past the file is clipped: "0-999" over 100 bytes gives length 100.
        r.length = std::min(*b, size - 1) - r.start + 1;
      }
    }
    out.push_back(r);
  }
  // kNoOverlap is returned only when every range started past the end; otherwise the overlapping
  // ranges are kept.
  if (noOverlap && out.empty()) return Fail(Error::Plain(std::string(kNoOverlap)));
  return out;
}

std::string contentRange(const ByteRange& r, std::int64_t size) {
  // The end is inclusive: {95,5} over 100 bytes gives "bytes 95-99/100".
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

std::string randomBoundary() {
  std::random_device rd;
  std::string b;
  // 30 random bytes, written as 60 hex characters.
  for (int i = 0; i < 30; ++i) b += fmt::format("{:02x}", rd() & 0xFF);
  return b;
}

// ---- serving --------------------------------------------------------------

struct Target {
  // Points at the bundle given to StaticHandler; the bundle must outlive the handler.
  const Bundle* files;
  http::Request* req;
  http::ResponseWriter* w;
  CompressWriter* cw;    // null when the body goes out uncompressed
  std::string url_path;  // the path below the prefix, with "/" in front, as requested
  std::string name;      // url_path cleaned, no final "/" (the root is "/")
  // A file's body, left for the caller to send: the bundle's bytes unless
  // body_owned backs it.
  std::string_view body;
  bool body_stored = false;  // already in the compressed writer's coding
  std::string body_owned;    // backs `body` when it was assembled here
};

std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

void localRedirect(const Target& t, std::string location) {
  // The Location is relative, and the raw query is kept.
  if (!t.req->raw_query.empty()) location += "?" + t.req->raw_query;
  t.w->Header().Set("Location", location);
  t.w->WriteHeader(301);
}

void treeError(const Target& t, const Error&) {
  // The error's detail is discarded; the client gets only the generic 500 text.
  writeError(*t.w, 500, "500 Internal Server Error");
}

void dirList(const Target& t, std::string_view dir) {
  // Entries are sorted by name and directories get a trailing "/". Names are HTML-escaped for
  // display and path-escaped for the href. A HEAD request receives headers only.
  std::vector<BundleChild> children = t.files->Children(dir);
  std::sort(children.begin(), children.end(),
            [](const BundleChild& a, const BundleChild& b) { return a.name < b.name; });
  std::string body = "<pre>\n";
  for (const BundleChild& c : children) {
    std::string name = c.dir ? c.name + "/" : c.name;
    std::string href = EscapePath(name);
    // "a:b" would read as a URL scheme.
    if (std::size_t colon = href.find(':'); colon != std::string::npos && href.find('/') > colon) {
      href = "./" + href;
    }
    body += fmt::format("<a href=\"{}\">{}</a>\n", href, HTMLEscape(name));
  }
  body += "</pre>\n";
  t.w->Header().Set("Content-Type", "text/html; charset=utf-8");
  if (t.req->method != "HEAD") (void)t.w->Write(body);
}

void serveContent(Target& t, const BundleFile& file) {
  http::ResponseWriter& w = *t.w;
  Clock::time_point mod = t.files->ModTime();
  // Set before the preconditions, so a 304 also carries Last-Modified.
  w.Header().Set("Last-Modified", FormatHTTPDate(mod));
  std::string_view rangeHeader;
  if (checkPreconditions(*t.req, w, mod, rangeHeader)) return;
  Result<std::string_view> content = file.Content();
  if (!content) return treeError(t, content.error());
  std::string_view data = *content;

  std::string ctype;
  // A Content-Type already on the writer is kept. Otherwise the extension decides, and sniffing is
  // the fallback.
  if (!w.Header().Has("Content-Type")) {
    ctype = ContentTypeByExtension(file.name());
    if (ctype.empty()) ctype = DetectContentType(data.substr(0, 512));
    w.Header().Set("Content-Type", ctype);
  } else {
    ctype = w.Header().Get("Content-Type");
  }

  auto size = static_cast<std::int64_t>(data.size());
  Result<std::vector<ByteRange>> ranges = parseRange(rangeHeader, size);
  if (!ranges) {
    if (ranges.error().Text() == kNoOverlap) w.Header().Set("Content-Range", fmt::format("bytes */{}", size));
    writeError(w, 416, ranges.error().Text());
    return;
  }
  std::int64_t total = 0;
  for (const ByteRange& r : *ranges) total += r.length;
  // Ranges adding up to more than the file are a probe, not a real client:
  // send the whole file instead.
  if (total > size) ranges->clear();

  int code = 200;
  std::string& multipart = t.body_owned;
  std::string_view body = data;
  // A single range gives 206 with Content-Range and a slice of the file's bytes.
  if (ranges->size() == 1) {
    const ByteRange& r = ranges->front();
    body = data.substr(r.start, r.length);
    code = 206;
    w.Header().Set("Content-Range", contentRange(r, size));
  } else if (ranges->size() > 1) {
    // The parts are assembled in body_owned so they outlive this function. Each part after the
    // first is preceded by CRLF, and the closing boundary ends the body.
    std::string boundary = randomBoundary();
    for (std::size_t i = 0; i < ranges->size(); ++i) {
      const ByteRange& r = (*ranges)[i];
      multipart += fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                               i == 0 ? "" : "\r\n", boundary, contentRange(r, size), ctype);
      multipart += data.substr(r.start, r.length);
    }
    multipart += fmt::format("\r\n--{}--\r\n", boundary);
    body = multipart;
    code = 206;
    w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.Header().Set("Accept-Ranges", "bytes");
  // Content-Length is set only for an uncompressed body, since its size is known only then.
  if (w.Header().Get("Content-Encoding").empty()) {
    w.Header().Set("Content-Length", std::to_string(body.size()));
  }
  w.WriteHeader(code);
  if (t.req->method == "HEAD") return;
  // Only a whole-file 200 can use the stored form; a 206 body goes through deflate like any other.
  if (t.cw != nullptr && code == 200) {
    // The whole file in the coding the tree already holds it in: no
    // compression work per request.
    std::string_view stored = t.cw->coding() == Coding::kGzip ? file.Gzip() : file.Deflate();
    // A file with no stored form for this coding is compressed per request.
    if (!stored.empty()) {
      t.body = stored;
      t.body_stored = true;
      return;
    }
  }
  t.body = body;
}

void serveFile(Target& t) {
  // Any ".../index.html" path redirects to its directory, "./".
  if (t.url_path.ends_with("/index.html")) {
    localRedirect(t, "./");
    return;
  }
  Result<BundleEntry> entry = t.files->Find(t.name);
  if (!entry) return treeError(t, entry.error());
  if (entry->kind == EntryKind::kNotFound) {
    writeError(*t.w, 404, kPageNotFound);
    return;
  }
  // url_path always begins with "/", so back() has a character to read.
  bool endsSlash = t.url_path.back() == '/';
  if (entry->kind == EntryKind::kDir && !endsSlash) {
    // A directory requested without its slash: "/css" redirects to "css/".
    localRedirect(t, std::string(baseName(t.url_path)) + "/");
    return;
  }
  if (entry->kind == EntryKind::kFile && endsSlash) {
    // A file requested with a slash: "/app.js/" redirects to "../app.js".
    localRedirect(t, "../" + std::string(baseName(t.url_path)));
    return;
  }
  if (entry->kind == EntryKind::kDir) {
    // The bundle root has an empty path, so its index is plain "index.html".
    std::string index = entry->path.empty() ? "index.html" : entry->path + "/index.html";
    Result<BundleEntry> ie = t.files->Find(index);
    if (!ie || ie->kind != EntryKind::kFile) {
      // A listing has only the bundle's modification time to compare, so only If-Modified-Since is
      // checked.
      if (checkIfModifiedSince(*t.req, t.files->ModTime()) == Cond::kFalse) {
        writeNotModified(*t.w);
        return;
      }
      t.w->Header().Set("Last-Modified", FormatHTTPDate(t.files->ModTime()));
      dirList(t, entry->path);
      return;
    }
    entry = std::move(ie);
  }
  serveContent(t, *entry->file);
}

asio::awaitable<void> serveStatic(const Bundle* files, std::string prefix, http::Request& req,
                                  http::ResponseWriter& w) {
  // The raw path must carry the prefix too: "/dist%2Fapp.js" decodes to
  // "/dist/app.js" but names no folder "dist".
  bool rawOK = req.raw_path.starts_with(prefix) || req.raw_path == EscapePath(req.path);
  if (!req.path.starts_with(prefix) || !rawOK) {
    writeError(w, 404, kPageNotFound);
    co_return;
  }
  // url_path keeps a leading "/": prefix "/dist/" and path "/dist/app.js" give "/app.js".
  Target t{files, &req, &w, nullptr, "/" + req.path.substr(prefix.size()), ""};
  t.name = CanonicalPath(t.url_path);
  // "/css/" becomes "/css", while the root stays "/".
  if (t.name.size() > 1 && t.name.back() == '/') t.name.pop_back();

  Coding coding = chooseCoding(req.headers.Get("Accept-Encoding"));
  if (coding == Coding::kNone) {
    serveFile(t);
    // An empty body means nothing is left to send: the reply was already written (redirect, error,
    // 304, listing or HEAD), or the content was empty.
    if (t.body.empty()) co_return;
    // Bundle bytes go out through WriteStable. An assembled multipart body goes through Write,
    // because body_owned dies with `t`.
    if (t.body_owned.empty()) {
      (void)w.WriteStable(t.body);
    } else {
      (void)w.Write(t.body);
    }
    co_return;
  }
  // Both headers are set before serveFile writes anything, so redirects and error replies also
  // pass through the compressed writer with them.
  w.Header().Add("Vary", "Accept-Encoding");
  w.Header().Set("Content-Encoding", coding == Coding::kGzip ? "gzip" : "deflate");
  CompressWriter cw(w, coding, req.method == "HEAD");
  t.w = &cw;
  t.cw = &cw;
  serveFile(t);
  // Finish is called in every case after this, so even an empty or dropped body ends with a
  // complete stream.
  if (!t.body.empty()) {
    if (t.body_stored) {
      (void)cw.WriteStored(t.body);
    } else {
      (void)cw.Write(t.body);
    }
  }
  (void)cw.Finish();
}

}  // namespace

http::Handler StaticHandler(const Bundle& bundle, std::string prefix) {
  // Only a pointer is kept, so the bundle must outlive the returned handler. The prefix is moved
  // into the closure.
  const Bundle* tree = &bundle;
  return [tree, prefix = std::move(prefix)](http::Request& req, http::ResponseWriter& w) {
    return serveStatic(tree, prefix, req, w);
  };
}

// The extension runs from the last "." and counts only within the final segment. It is
// lower-cased, so "APP.JS" matches ".js", while "a.b/c" has no extension. An empty result tells
// the caller to sniff.
std::string_view ContentTypeByExtension(std::string_view name) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "application/javascript"},
      {".mjs", "application/javascript"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".map", "application/json"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".wasm", "application/wasm"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
  };
  std::size_t slash = name.rfind('/');
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext = ToLower(name.substr(dot));
  for (const Type& t : kTypes) {
    if (t.ext == ext) return t.type;
  }
  return {};
}

// Only the first 512 bytes are examined. Leading whitespace is skipped for the markup checks only;
// signatures are matched against the raw bytes. Data with none of the listed control bytes is
// plain text.
std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, 512);
  auto isWS = [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; };
  std::size_t first = 0;
  while (first < data.size() && isWS(data[first])) ++first;
  std::string_view text = data.substr(first);

  // Markup: a tag name, case-insensitive, ended by a space or '>'.
  static constexpr std::string_view kHTML[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (std::string_view sig : kHTML) {
    // The text must be longer than the signature, and the signature must be followed by a space or
    // ">". So "<body>" fails on "<B" (next character "o") and matches "<BODY" later, while "<bx"
    // matches nothing.
    if (text.size() > sig.size() && EqualFold(text.substr(0, sig.size()), sig)) {
      char term = text[sig.size()];
      if (term == ' ' || term == '>') return "text/html; charset=utf-8";
    }
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  struct Magic {
    std::string_view prefix, type;
  };
  static constexpr Magic kMagic[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {std::string_view("\x00\x01\x00\x00", 4), "font/ttf"},
      {"OTTO", "font/otf"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {std::string_view("\x00"
                        "asm",
                        4),
       "application/wasm"},
  };
  // The signature table is checked in order against the untrimmed data, and the first prefix that
  // matches decides.
  for (const Magic& m : kMagic) {
    if (data.starts_with(m.prefix)) return m.type;
  }
  // Here the signature sits at byte offset 8, behind a "RIFF" start, rather than at the beginning.
  if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

namespace {
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

std::string FormatHTTPDate(Clock::time_point t) {
  // Formats in UTC through gmtime_r. The last formatted second and its text are cached per thread,
  // and a copy is returned each call.
  time_t secs = Clock::to_time_t(t);
  // Mostly the bundle's one modification time, again and again: the last
  // one is kept per thread.
  thread_local time_t last_secs = -1;
  thread_local std::string last_text;
  if (secs == last_secs) return last_text;
  struct tm tm {};
  gmtime_r(&secs, &tm);
  last_text = fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                          kMonthNames[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  last_secs = secs;
  return last_text;
}

Result<Clock::time_point> ParseHTTPDate(std::string_view s) {
  // Each layout must consume the whole string. timegm reads the parsed fields as UTC. Text that
  // fits none of the layouts is an error quoting the input.
  static constexpr const char* kLayouts[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // RFC 1123
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  std::string text(s);
  for (const char* layout : kLayouts) {
    struct tm tm {};
    const char* end = strptime(text.c_str(), layout, &tm);
    if (end != nullptr && *end == '\0') return Clock::from_time_t(timegm(&tm));
  }
  return Fail(Errorf("not an HTTP date: {}", Quote(s)));
}

}  // namespace pavlet::server
