// The process's own streams as the console sees them.
//
// FdWriter writes to a file descriptor it does not own: every byte, retrying
// after EINTR and partial writes. It fails with the system error (and a call
// stack) when write(2) fails. The console manager asks isatty(2) only of an
// FdWriter, never of a tee or an in-memory writer. One FdWriter may be used
// from several threads; whole-write atomicity is the caller's business (the
// console manager holds its lock around each write).
//
// InputReader is the buffered source of typed answers: a file descriptor it
// does not own (standard input in the program) or, for tests, a text held in
// memory. It is not thread-safe; the console manager reads under its lock.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/util/errors/writer.h"

namespace pavlet::io {

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<std::size_t> Write(std::string_view data) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

class InputReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  explicit InputReader(int fd);
  static std::shared_ptr<InputReader> FromString(std::string text);

  // The text up to and including the next line feed. End of input before a
  // line feed fails with "EOF" (the partial text is dropped); a failed
  // read(2) fails with the system error. Both carry a call stack.
  Result<std::string> ReadLine();

  // The descriptor read from, or -1 for in-memory text.
  int fd() const { return fd_; }

 private:
  InputReader(int fd, std::string buffered);
  // Refills the buffer; false at end of input.
  Result<bool> fill();

  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
};

}  // namespace pavlet::io
