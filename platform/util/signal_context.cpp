/*
 * Implements cancellation contexts, bounded signal queues and process-wide signal subscriptions. A
 * Context keeps its done flag, condition variable and callback map under one mutex, and WithCancel
 * links a child to its parent through a parent callback that cancels the child. SignalChannel arms
 * an asio signal_set on one detached service thread. Each delivery lands in the subscription's
 * one-place buffer, and a detached forwarder thread moves it into the returned events queue until
 * the buffer is closed. SignalContext joins the two: a waiter thread stops the subscription and
 * cancels the context at the first event or when the parent is done.
 */
#include "platform/util/signal_context.h"

#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

namespace pavlet::util {

namespace asio = boost::asio;

// A function-local static, built on the first call, so every cancelled context reports the same
// Error value.
Error ErrCanceled() {
  static const Error err = Error::Plain("context canceled");
  return err;
}

// ---- Context ----

std::shared_ptr<Context> Context::Background() {
  // cancellable_ stays false here, so Cancel returns at once on this one shared instance.
  static const std::shared_ptr<Context> background(new Context());
  return background;
}

std::shared_ptr<Context> Context::WithCancel(const std::shared_ptr<Context>& parent) {
  std::shared_ptr<Context> child(new Context());
  child->cancellable_ = true;
  // A null parent gives a cancellable root with no link to remove later.
  if (!parent) return child;
  child->parent_ = parent;
  // The parent's callback holds the child weakly: a child dropped by its
  // owner must not live as long as a never-done parent.
  std::weak_ptr<Context> weak = child;
  // If the parent is already done, OnDone runs this at once and returns 0, so the child is
  // cancelled before it is returned.
  child->parent_callback_ = parent->OnDone([weak] {
    if (auto c = weak.lock()) c->Cancel();
  });
  return child;
}

Context::~Context() {
  // An id of 0 means the callback already ran, so there is nothing to drop.
  if (parent_ && parent_callback_ != 0) parent_->Forget(parent_callback_);
}

void Context::Cancel() {
  // The callbacks are moved out under the lock and run after it is released, so a callback may
  // call Done or OnDone on this context. Because the map is emptied, each callback runs once.
  // Children are cancelled through these callbacks on this same thread.
  std::map<CallbackId, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (!cancellable_ || done_) return;
    done_ = true;
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) fn();
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

Error Context::Err() const { return Done() ? ErrCanceled() : Error(); }

// Ids start at 1, so the 0 returned after an immediate run never matches a stored entry; Forget(0)
// erases nothing.
Context::CallbackId Context::OnDone(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!done_) {
      CallbackId id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::Forget(CallbackId id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_; });
}

bool Context::WaitFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  // With a predicate, wait_for returns the predicate's final value, so a context that became done
  // right at the timeout still gives true.
  return cv_.wait_for(lock, d, [&] { return done_; });
}

// ---- SignalQueue ----

bool SignalQueue::Push(int signal) {
  std::unique_lock lock(mu_);
  // Blocks while the queue is full. Close wakes the waiter, which then returns false without
  // adding.
  cv_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
  if (closed_) return false;
  items_.push_back(signal);
  cv_.notify_all();
  return true;
}

bool SignalQueue::TryPush(int signal) {
  std::lock_guard lock(mu_);
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(signal);
  cv_.notify_all();
  return true;
}

std::optional<int> SignalQueue::Pop(const std::shared_ptr<Context>& ctx) {
  Context::CallbackId id = 0;
  if (ctx) {
    // Registered before taking our lock: the callback runs at once when the
    // context is already done, and it takes the lock itself.
    id = ctx->OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
  }
  std::optional<int> out;
  {
    std::unique_lock lock(mu_);
    // Woken by Push, Close or the context's OnDone callback, which notifies this same cv_.
    cv_.wait(lock, [&] { return !items_.empty() || closed_ || (ctx && ctx->Done()); });
    // A done context wins over a waiting element: the element stays queued and nullopt is
    // returned.
    if (!items_.empty() && !(ctx && ctx->Done())) {
      out = items_.front();
      items_.pop_front();
      // Frees a place, so a Push blocked on a full queue can go on.
      cv_.notify_all();
    }
  }
  if (ctx && id != 0) ctx->Forget(id);
  return out;
}

void SignalQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

// ---- Signals ----

namespace {

// One io_context on one thread receives every subscribed signal for the
// whole process. It is never destroyed: subscriptions may be stopped from
// any thread up to the process's end.
struct SignalService {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread::id thread_id;

  SignalService() {
    std::promise<void> started;
    std::thread t([this, &started] {
      thread_id = std::this_thread::get_id();
      started.set_value();
      ioc.run();
    });
    started.get_future().wait();
    t.detach();
  }

  static SignalService& Get() {
    static SignalService* service = new SignalService();
    return *service;
  }
};

struct Subscription : std::enable_shared_from_this<Subscription> {
  explicit Subscription(asio::io_context& ioc) : set(ioc) {}

  void Arm() {
    // The handler holds a shared_ptr to the subscription, keeping it alive while a wait is
    // pending. It re-arms after each signal until stopped or until the wait ends with an error, as
    // it does after cancel.
    set.async_wait([self = shared_from_this()](const boost::system::error_code& ec, int signo) {
      if (ec || self->stopped) return;
      self->buffer->TryPush(signo);  // a signal arriving while one waits is dropped
      self->Arm();
    });
  }

  asio::signal_set set;
  std::shared_ptr<SignalQueue> buffer = std::make_shared<SignalQueue>(1);
  bool stopped = false;  // touched on the service thread only
};

}  // namespace

SignalSubscription SignalChannel(std::vector<int> signals) {
  SignalService& service = SignalService::Get();
  auto sub = std::make_shared<Subscription>(service.ioc);
  auto events = std::make_shared<SignalQueue>(1);
  {
    std::promise<void> armed;
    // add and Arm run on the service thread, the only thread that touches `set` and `stopped`. The
    // caller waits on `armed`, so the references stay valid and the handlers are installed before
    // SignalChannel returns. A signal whose add fails is skipped silently.
    asio::post(service.ioc, [&] {
      for (int s : signals) {
        boost::system::error_code ec;
        sub->set.add(s, ec);
      }
      sub->Arm();
      armed.set_value();
    });
    armed.get_future().wait();
  }

  // The forwarder loop ends when Pop on the closed, empty buffer gives nullopt. While it blocks in
  // Push on a full `events`, the buffer can hold one more signal.
  std::thread([buffer = sub->buffer, events] {
    while (auto s = buffer->Pop()) events->Push(*s);
    events->Close();
  }).detach();

  // The once_flag is shared through a shared_ptr, so every copy of `stop` runs the teardown at
  // most once.
  auto once = std::make_shared<std::once_flag>();
  auto stop = [sub, once, &service] {
    std::call_once(*once, [&] {
      auto unsubscribe = [&] {
        sub->stopped = true;
        boost::system::error_code ec;
        sub->set.clear(ec);  // restores the default action of the last subscriber
        sub->set.cancel(ec);
      };
      // A call from the service thread runs the teardown directly. Posting and then waiting there
      // would block the very thread that must run the posted task.
      if (std::this_thread::get_id() == service.thread_id) {
        unsubscribe();
      } else {
        std::promise<void> done;
        asio::post(service.ioc, [&] {
          unsubscribe();
          done.set_value();
        });
        done.get_future().wait();
      }
      // Closing the buffer ends the forwarder loop, which then closes `events`.
      sub->buffer->Close();
    });
  };
  return SignalSubscription{events, stop};
}

void WaitForContextOrEvent(std::shared_ptr<Context> ctx, std::shared_ptr<SignalQueue> events,
                           std::function<void()> cleanup) {
  std::thread([ctx = std::move(ctx), events = std::move(events), cleanup = std::move(cleanup)] {
    // Pop's result is not used: an element, a close and a done ctx all end the wait the same way,
    // though an element is consumed.
    events->Pop(ctx);
    cleanup();
  }).detach();
}

std::shared_ptr<Context> SignalContext(const std::shared_ptr<Context>& parent, std::vector<int> signals) {
  SignalSubscription sub = SignalChannel(std::move(signals));
  std::shared_ptr<Context> ctx = Context::WithCancel(parent);
  // The waiter holds the context only weakly: it is cancelled if it still
  // exists, and nothing keeps it alive past its owner.
  std::weak_ptr<Context> weak = ctx;
  // The waiter watches the parent, or Background when there is none, not ctx. With a Background
  // parent only a signal ends the wait, even if ctx itself is cancelled.
  WaitForContextOrEvent(parent ? parent : Context::Background(), sub.events, [stop = sub.stop, weak] {
    // stop runs before Cancel, so the signal's default action is back by the time the context is
    // done.
    stop();
    if (auto c = weak.lock()) c->Cancel();
  });
  return ctx;
}

// ---- Event ----

void Event::Set() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool Event::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

void Event::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return set_; });
}

}  // namespace pavlet::util
