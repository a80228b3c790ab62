// Test helpers for the console: a capturing writer, a pipe and a
// pseudo-terminal that close themselves. Header-only, for *_test.cpp files.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/util/errors/writer.h"

namespace pavlet::io {

// Records each Write call. Not thread-safe on purpose: the console manager's
// lock is what keeps concurrent writers apart.
class CaptureWriter final : public Writer {
 public:
  Result<std::size_t> Write(std::string_view data) override {
    if (fail_) return Fail(fail_);
    writes_.emplace_back(data);
    return data.size();
  }
  void FailWith(Error e) { fail_ = std::move(e); }
  const std::vector<std::string>& Writes() const { return writes_; }
  std::string All() const {
    std::string all;
    for (const std::string& w : writes_) all += w;
    return all;
  }

 private:
  std::vector<std::string> writes_;
  Error fail_;
};

struct Pipe {
  int read_fd = -1;
  int write_fd = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_fd = fds[0];
    write_fd = fds[1];
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() { closeFd(read_fd); }
  void CloseWrite() { closeFd(write_fd); }
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A pseudo-terminal pair: what the test types goes into `master`, the code
// under test reads `slave` as its terminal.
struct Pty {
  int master = -1;
  int slave = -1;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    const char* name = ::ptsname(master);
    EXPECT_NE(name, nullptr);
    if (name) slave = ::open(name, O_RDWR | O_NOCTTY);
    EXPECT_GE(slave, 0);
  }
  ~Pty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
};

inline std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace pavlet::io
