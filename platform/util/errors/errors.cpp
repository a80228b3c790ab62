/*
 * Builds errors as chains of immutable layers. Each Error shares a pointer to an Impl that holds a
 * message, an optional cause layer and the raw return addresses captured where it was made. New,
 * Plain and Sys make a root layer. Wrap and WithStack put a new layer on top of an existing one
 * and never modify it, so copies and wrappers can share layers across threads. Text joins messages
 * from the outermost layer inward. Verbose walks from the root outward and only then resolves
 * addresses into function, file and line.
 */
#include "platform/util/errors/errors.h"

#include <cerrno>
#include <cstring>

#include <boost/stacktrace.hpp>

namespace pavlet {
namespace {

// Frames kept per layer; the AtMost32Frames test relies on a deep stack printing exactly this
// many.
constexpr std::size_t kMaxFrames = 32;

// Raw return addresses; resolved to names only when printed.
using Frames = std::vector<std::uintptr_t>;

// Being noinline keeps this function a real frame, so the extra frame dropped is always Capture
// itself and `skip` counts only the caller's frames.
[[gnu::noinline]] Frames Capture(std::size_t skip) {
  // +1 skips this function itself.
  boost::stacktrace::stacktrace st(skip + 1, kMaxFrames);
  Frames frames;
  frames.reserve(st.size());
  // Only addresses are stored here; looking up symbols is deferred to AppendFrames, which keeps
  // capture cheap.
  for (const auto& f : st) frames.push_back(reinterpret_cast<std::uintptr_t>(f.address()));
  return frames;
}

std::string SysText(int errnum) {
  char buf[256];
  // The GNU form may return either `buf` or its own static text, so the returned pointer is used
  // rather than `buf`.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  std::string text = s ? s : "unknown error";
  // System error texts read in lower case inside our messages.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    // Only the first letter is lowered, and only when the second is not a capital. So "No such
    // file" becomes "no such file", while a leading all-capital word keeps its case.
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

void AppendFrames(std::string& out, const Frames& frames) {
  for (std::uintptr_t addr : frames) {
    // The return address points after the call; step back into it so the
    // line number is the call's own.
    boost::stacktrace::frame f(reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(addr - 1));
    std::string name = f.name();
    // A frame without a symbol name is printed as its hexadecimal address.
    if (name.empty()) name = fmt::format("0x{:x}", addr);
    std::string file = f.source_file();
    // Frames inside the standard library's call plumbing (std::function,
    // std::invoke) say nothing about where an error came from.
    if (file.starts_with("/usr/include/") || (file.empty() && name.starts_with("std::")) ||
        name.find(" std::__invoke") != std::string::npos ||
        name.find("std::_Function_handler") != std::string::npos) {
      // Skipped frames print nothing, so a layer can print fewer entries than it captured.
      continue;
    }
    std::size_t line = f.source_line();
    out += '\n';
    out += name;
    out += "\n\t";
    out += file.empty() ? std::string("??") : file;
    out += ':';
    out += std::to_string(line);
  }
}

}  // namespace

// One layer of an error chain; never changed after construction.
struct Error::Impl {
  std::string message;   // added at this layer; empty for a bare stack layer
  std::shared_ptr<const Impl> cause;
  Frames frames;
  // False only for WithStack layers; Text and Verbose skip their message, but Verbose still prints
  // their frames.
  bool has_message = true;
  // Nonzero only on layers made by Sys.
  int errnum = 0;
};

Error Error::New(std::string message, int skip) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  // The 1 drops New's own frame. Errorf passes skip 1, so its stack starts at Errorf's caller.
  impl->frames = Capture(1 + static_cast<std::size_t>(skip));
  return Error(std::move(impl));
}

// No frames are captured, so Verbose prints only the message.
Error Error::Plain(std::string message) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  return Error(std::move(impl));
}

Error Error::Sys(int errnum, std::string_view op, std::string_view path) {
  auto impl = std::make_shared<Impl>();
  std::string prefix(op);
  if (!path.empty()) {
    if (!prefix.empty()) prefix += ' ';
    prefix += path;
  }
  // Example: op "open", path "/nope", ENOENT gives "open /nope: no such file or directory". With
  // op and path both empty, only the system text remains.
  impl->message = prefix.empty() ? SysText(errnum) : prefix + ": " + SysText(errnum);
  impl->errnum = errnum;
  impl->frames = Capture(1);
  return Error(std::move(impl));
}

Error Error::WithStack() const {
  // Adding a stack or a message to "no error" stays "no error", so callers can wrap a result
  // without checking it first.
  if (!impl_) return {};
  auto impl = std::make_shared<Impl>();
  impl->cause = impl_;
  impl->has_message = false;
  impl->frames = Capture(1);
  return Error(std::move(impl));
}

Error Error::Wrap(std::string message) const {
  if (!impl_) return {};
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl->cause = impl_;
  impl->frames = Capture(1);
  return Error(std::move(impl));
}

std::string Error::Text() const {
  if (!impl_) return {};
  std::string out;
  // Outermost layer first, e.g. Wrap("a") over Sys(...) reads "a: open /nope: ...".
  for (const Impl* p = impl_.get(); p; p = p->cause.get()) {
    if (!p->has_message) continue;
    if (!out.empty()) out += ": ";
    out += p->message;
  }
  return out;
}

std::string Error::Verbose() const {
  if (!impl_) return {};
  std::vector<const Impl*> chain;
  for (const Impl* p = impl_.get(); p; p = p->cause.get()) chain.push_back(p);
  std::string out;
  bool first = true;
  // Reversed, so the root cause and its frames come first and each outer message follows the
  // frames of the layer below it.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Impl* p = *it;
    if (p->has_message) {
      // Frames start with their own '\n', so only messages need a separator.
      if (!first) out += '\n';
      out += p->message;
      first = false;
    }
    AppendFrames(out, p->frames);
  }
  return out;
}

Error Error::Root() const {
  if (!impl_) return {};
  // Returns the shared root layer itself, so Root().Is(original cause) holds.
  auto p = impl_;
  while (p->cause) p = p->cause;
  return Error(p);
}

int Error::Errno() const {
  // Searches from the outermost layer inward and returns the first nonzero errno found.
  for (const Impl* p = impl_.get(); p; p = p->cause.get())
    if (p->errnum) return p->errnum;
  return 0;
}

const std::string& Error::Message() const {
  // A static empty string keeps the returned reference valid for a bare or empty error.
  static const std::string empty;
  return impl_ ? impl_->message : empty;
}

bool Error::Has(const Error& target) const {
  // An empty target matches only an empty error.
  if (!target.impl_) return !impl_;
  for (const Impl* p = impl_.get(); p; p = p->cause.get())
    if (p == target.impl_.get()) return true;
  return false;
}

}  // namespace pavlet
