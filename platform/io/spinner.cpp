/*
 * Draws a spinner from a background thread that redraws one line every period until the run number
 * it was given changes. Start bumps run_ and launches that thread. Stop bumps run_ again, wakes
 * the thread through wake_, joins it, then erases the line and shows the cursor. All state sits
 * behind mu_, which the drawing thread holds except while waiting.
 */
#include "platform/io/spinner.h"

namespace pavlet::io {
namespace {

constexpr std::string_view kHideCursor = "\033[?25l";
constexpr std::string_view kShowCursor = "\033[?25h";
constexpr std::string_view kEraseLine = "\r\033[K";

}  // namespace

void Spinner::SetWriter(std::shared_ptr<Writer> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

void Spinner::SetSuffix(std::string suffix) {
  std::lock_guard lock(mu_);
  suffix_ = std::move(suffix);
}

bool Spinner::Active() const {
  std::lock_guard lock(mu_);
  return active_;
}

void Spinner::Start() {
  std::lock_guard lock(mu_);
  if (active_) return;
  active_ = true;
  std::uint64_t run = ++run_;
  if (out_) (void)out_->Write(kHideCursor);
  thread_ = std::thread([this, run] { this->run(run); });
}

void Spinner::Stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    if (!active_) return;
    active_ = false;
    ++run_;
    t = std::move(thread_);
  }
  wake_.notify_all();
  // The join happens outside the lock: the drawing thread must reacquire mu_ to see that its run
  // is over, so joining while holding mu_ would deadlock.
  t.join();
  std::lock_guard lock(mu_);
  if (out_) {
    std::string text(kEraseLine);
    text += kShowCursor;
    (void)out_->Write(text);
  }
}

void Spinner::run(std::uint64_t run) {
  std::unique_lock lock(mu_);
  auto over = [this, run] { return run_ != run; };
  // The frame index wraps modulo the charset size, cycling 0 to 9 over the ten frames.
  for (std::size_t frame = 0; !over(); frame = (frame + 1) % SpinnerCharset.size()) {
    if (out_) {
      std::string text(kEraseLine);
      text += SpinnerCharset[frame];
      text += suffix_;
      (void)out_->Write(text);
    }
    wake_.wait_for(lock, period_, over);
  }
}

}  // namespace pavlet::io
