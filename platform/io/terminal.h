// Terminal modes used by the console's questions (Linux, termios).
//
// PasswordMode switches a terminal to reading a line without echo: echo off,
// line mode and signals on, the line feed still echoed, carriage return read
// as line feed. The saved attributes are put back by Restore or, failing
// that, by the destructor. Not thread-safe; one owner at a time.
#pragma once

#include <termios.h>

#include <memory>

#include "platform/util/errors/errors.h"

namespace pavlet::io {

class PasswordMode {
 public:
  // nullptr when `fd` is not a terminal; an error when its attributes cannot
  // be read or set.
  static Result<std::unique_ptr<PasswordMode>> Enter(int fd);
  ~PasswordMode();
  PasswordMode(const PasswordMode&) = delete;
  PasswordMode& operator=(const PasswordMode&) = delete;

  Error Restore();

 private:
  PasswordMode(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  int fd_;
  termios saved_;
  bool restored_ = false;
};

}  // namespace pavlet::io
