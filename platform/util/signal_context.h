// Cancellation contexts and operating-system signals.
//
// Context: a cancellable "done" state with callbacks. Background() is never
// done by itself; WithCancel(parent) derives one that becomes done when it is
// cancelled or when its parent becomes done. Err() is empty until done, then
// ErrCanceled() ("context canceled").
//
// SignalChannel(signals) subscribes to the listed signals: each arriving
// signal goes into a one-place buffer (a signal that arrives while it is full
// is dropped), and a forwarding task moves it into `events`, a queue with room
// for one element. `stop` unsubscribes (no signal reaches the buffer after it
// returns) and closes the buffer; the forwarder then closes `events`. While no
// subscription for a signal exists, the signal has its default effect (for
// SIGINT: the process ends at once).
//
// SignalContext(parent, signals) is done at the first listed signal (which it
// consumes: the subscription ends right after it) or when `parent` is done.
//
// WaitForContextOrEvent(ctx, events, cleanup) waits until `ctx` is done or
// `events` yields an element or is closed, then runs `cleanup` once.
//
// Thread-safety: every operation may be called from any thread. Callbacks
// registered with OnDone run on the thread that makes the context done (or
// at once on the registering thread when it already is); they must be short
// and must not call back into the same context's Forget.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/util/errors/errors.h"

namespace pavlet::util {

// The error of a cancelled context, "context canceled". Always the same value.
Error ErrCanceled();

class Context {
 public:
  using CallbackId = std::uint64_t;

  static std::shared_ptr<Context> Background();
  static std::shared_ptr<Context> WithCancel(const std::shared_ptr<Context>& parent);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Makes the context (and its descendants) done. No effect on Background()
  // or when already done.
  void Cancel();
  bool Done() const;
  Error Err() const;
  // Runs `fn` once when the context becomes done; at once when it already is
  // (then the id is 0).
  CallbackId OnDone(std::function<void()> fn);
  // Drops a callback that has not run yet.
  void Forget(CallbackId id);
  void Wait() const;
  // False when the time passed before the context became done.
  bool WaitFor(std::chrono::milliseconds d) const;

 private:
  Context() = default;

  bool cancellable_ = false;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  CallbackId next_id_ = 1;
  std::map<CallbackId, std::function<void()>> callbacks_;
  std::shared_ptr<Context> parent_;
  CallbackId parent_callback_ = 0;
};

// A bounded queue of signal numbers that can be closed. Push waits while the
// queue is full; Pop waits until an element arrives, the queue is closed, or
// `ctx` (when given) is done.
class SignalQueue {
 public:
  explicit SignalQueue(std::size_t capacity) : capacity_(capacity) {}
  // False when the queue is closed (the element is dropped).
  bool Push(int signal);
  // False when full or closed (the element is dropped).
  bool TryPush(int signal);
  // The next signal; nullopt when closed and empty or when `ctx` is done.
  std::optional<int> Pop(const std::shared_ptr<Context>& ctx = nullptr);
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

struct SignalSubscription {
  std::shared_ptr<SignalQueue> events;
  std::function<void()> stop;  // idempotent
};

SignalSubscription SignalChannel(std::vector<int> signals);
std::shared_ptr<Context> SignalContext(const std::shared_ptr<Context>& parent, std::vector<int> signals);
// Starts a task that waits and then runs `cleanup`; returns at once.
void WaitForContextOrEvent(std::shared_ptr<Context> ctx, std::shared_ptr<SignalQueue> events,
                           std::function<void()> cleanup);

// A one-shot completion event: Set is idempotent, Wait after Set returns at
// once.
class Event {
 public:
  void Set();
  bool IsSet() const;
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace pavlet::util
