// The terminal spinner: a progress indicator drawn on one line of the output.
//
// While running it hides the cursor and redraws its line every period with
// the next frame of SpinnerCharset followed by the suffix; Stop erases the
// line and shows the cursor again. Drawing happens on the spinner's own
// thread under the spinner's own lock, so the suffix and the writer may be
// changed at any time. Start and Stop are idempotent and may be called from
// any thread except the drawing one; Stop and the destructor join that
// thread. Write failures of the terminal are ignored: a spinner is cosmetic.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/util/errors/writer.h"

namespace pavlet::io {

inline constexpr std::array<std::string_view, 10> SpinnerCharset = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                                    "⠴", "⠦", "⠧", "⠇", "⠏"};

class Spinner {
 public:
  explicit Spinner(std::chrono::milliseconds period = std::chrono::milliseconds(100)) : period_(period) {}
  ~Spinner() { Stop(); }
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  void SetWriter(std::shared_ptr<Writer> out);
  void SetSuffix(std::string suffix);
  void Start();
  void Stop();
  bool Active() const;

 private:
  void run(std::uint64_t run);

  const std::chrono::milliseconds period_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::shared_ptr<Writer> out_;
  std::string suffix_;
  bool active_ = false;  // between Start and Stop
  // Each Start begins a new run; a drawing thread ends as soon as the run it
  // was started for is over, even if a new run has begun meanwhile.
  std::uint64_t run_ = 0;
  std::thread thread_;
};

}  // namespace pavlet::io
