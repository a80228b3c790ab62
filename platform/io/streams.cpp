/*
 * Wraps raw POSIX descriptors. FdWriter loops write(2) until every byte is out. InputReader keeps
 * a string whose unread part starts at pos_, and ReadLine refills it in kBufferSize chunks until a
 * line feed turns up.
 */
#include "platform/io/streams.h"

#include <unistd.h>

#include <cerrno>

namespace pavlet::io {

Result<std::size_t> FdWriter::Write(std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys(errno, "write"));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

InputReader::InputReader(int fd) : fd_(fd) {
  buf_.reserve(kBufferSize);
}

InputReader::InputReader(int fd, std::string buffered) : fd_(fd), buf_(std::move(buffered)) {}

std::shared_ptr<InputReader> InputReader::FromString(std::string text) {
  return std::shared_ptr<InputReader>(new InputReader(-1, std::move(text)));
}

// Drops consumed bytes before reading, so the buffer grows only by unread text. An in-memory
// reader (fd -1) reports end of input at once.
Result<bool> InputReader::fill() {
  if (fd_ < 0) return false;
  buf_.erase(0, pos_);
  pos_ = 0;
  std::size_t have = buf_.size();
  buf_.resize(have + kBufferSize);
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + have, kBufferSize);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      buf_.resize(have);
      return Fail(Error::Sys(err, "read"));
    }
    buf_.resize(have + static_cast<std::size_t>(n));
    return n > 0;
  }
}

Result<std::string> InputReader::ReadLine() {
  std::size_t searched = pos_;
  for (;;) {
    std::size_t nl = buf_.find('\n', searched);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      return line;
    }
    // Avoids rescanning bytes already searched. For example, with pos_ 10 and a 50-byte buffer
    // holding no line feed, searched becomes 40. fill moves the unread bytes to offset 0, and the
    // next search starts at 40.
    searched = buf_.size() - pos_;  // offsets shift by pos_ when fill compacts
    auto more = fill();
    if (!more) return Fail(more.error());
    if (!*more) {
      // Whatever came before the end is not an answer.
      pos_ = buf_.size();
      return Fail(Error::New("EOF"));
    }
    searched += pos_;
  }
}

}  // namespace pavlet::io
