/*
 * Switches a terminal to line-at-a-time input without echo for typing a password, then puts its
 * saved settings back once, through Restore or the destructor.
 */
#include <unistd.h>

#include <cerrno>

#include "platform/io/terminal.h"

namespace pavlet::io {

Result<std::unique_ptr<PasswordMode>> PasswordMode::Enter(int fd) {
  // A negative fd or a non-terminal yields an empty pointer and no error, because there is no mode
  // to change.
  if (fd < 0 || ::isatty(fd) != 1) return std::unique_ptr<PasswordMode>();
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return Fail(Error::Sys(errno, "tcgetattr"));
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG | ECHONL;
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return Fail(Error::Sys(errno, "tcsetattr"));
  return std::unique_ptr<PasswordMode>(new PasswordMode(fd, saved));
}

Error PasswordMode::Restore() {
  if (restored_) return {};
  restored_ = true;
  if (::tcsetattr(fd_, TCSANOW, &saved_) != 0) return Error::Sys(errno, "tcsetattr");
  return {};
}

PasswordMode::~PasswordMode() {
  (void)Restore();
}

}  // namespace pavlet::io
