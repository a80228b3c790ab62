/*
 * Tests Context, SignalQueue, SignalChannel, SignalContext and Event, using real SIGUSR2 signals
 * sent to the process itself. HasDefaultAction reads the current disposition, so a test can tell
 * whether a subscription is installed or torn down. The first signal test asserts that SIGUSR2
 * starts at its default, and each signal test checks that the default is back at its end.
 */
#include "platform/util/signal_context.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace pavlet::util {
namespace {

using std::chrono::milliseconds;

bool HasDefaultAction(int sig) {
  struct sigaction sa {};
  // A null new action makes sigaction only read the current one into `sa`.
  sigaction(sig, nullptr, &sa);
  return sa.sa_handler == SIG_DFL;
}

TEST(Context, CancelReachesDescendantsAndRunsCallbacksOnce) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent);
  auto grandchild = Context::WithCancel(child);
  std::atomic<int> runs = 0;
  grandchild->OnDone([&] { ++runs; });
  // This callback would add 100, so runs == 1 below proves that Forget dropped it and that the
  // other callback ran once despite two Cancel calls.
  auto forgotten = grandchild->OnDone([&] { runs += 100; });
  grandchild->Forget(forgotten);
  EXPECT_FALSE(grandchild->Done());
  EXPECT_FALSE(grandchild->Err());

  parent->Cancel();
  parent->Cancel();
  // Cancellation reaches the child synchronously through the parent's callback, so this returns
  // true at once.
  EXPECT_TRUE(child->WaitFor(milliseconds(1000)));
  EXPECT_TRUE(grandchild->Done());
  EXPECT_EQ(grandchild->Err().Text(), "context canceled");
  EXPECT_EQ(runs.load(), 1);

  // Late registrations run at once; a child of a done parent is born done.
  grandchild->OnDone([&] { ++runs; });
  EXPECT_EQ(runs.load(), 2);
  // The new child registers on a done parent, whose OnDone cancels it before WithCancel returns.
  EXPECT_TRUE(Context::WithCancel(parent)->Done());

  // Cancelling a child leaves the parent alone; Background is never done.
  auto other = Context::WithCancel(Context::Background());
  Context::WithCancel(other)->Cancel();
  EXPECT_FALSE(other->Done());
  Context::Background()->Cancel();
  EXPECT_FALSE(Context::Background()->Done());
}

TEST(SignalQueue, PopEndsOnElementCloseOrContext) {
  SignalQueue q(1);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_FALSE(q.TryPush(2));  // full: dropped
  EXPECT_EQ(q.Pop(), 1);

  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(50));
    ctx->Cancel();
  });
  // Blocks on the empty queue until the canceller's Cancel runs the OnDone callback that wakes
  // Pop.
  EXPECT_EQ(q.Pop(ctx), std::nullopt);
  canceller.join();

  q.Close();
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_FALSE(q.Push(3));
}

TEST(SignalContext, TheFirstSignalIsConsumedAndTheDefaultComesBack) {
  ASSERT_TRUE(HasDefaultAction(SIGUSR2));
  auto ctx = SignalContext(Context::Background(), {SIGUSR2});
  EXPECT_FALSE(HasDefaultAction(SIGUSR2));
  // No signal has been sent yet, so the wait times out and gives false.
  EXPECT_FALSE(ctx->WaitFor(milliseconds(50)));

  kill(getpid(), SIGUSR2);
  ASSERT_TRUE(ctx->WaitFor(milliseconds(2000)));
  // The subscription ends before the context is cancelled.
  EXPECT_TRUE(HasDefaultAction(SIGUSR2));
}

TEST(SignalContext, ADoneParentEndsTheSubscription) {
  auto parent = Context::WithCancel(Context::Background());
  auto ctx = SignalContext(parent, {SIGUSR2});
  EXPECT_FALSE(HasDefaultAction(SIGUSR2));
  parent->Cancel();
  ASSERT_TRUE(ctx->WaitFor(milliseconds(2000)));
  // ctx is cancelled through its parent link, while the subscription is stopped on the separate
  // waiter thread. This polls for up to about a second for the default action to return.
  for (int i = 0; i < 100 && !HasDefaultAction(SIGUSR2); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(HasDefaultAction(SIGUSR2));
}

TEST(SignalChannel, DeliversSignalsUntilStopped) {
  SignalSubscription sub = SignalChannel({SIGUSR2});
  kill(getpid(), SIGUSR2);
  // The forwarder thread moves the signal from the buffer into `events`; Pop blocks until it
  // arrives.
  EXPECT_EQ(sub.events->Pop(), SIGUSR2);
  sub.stop();
  // The second stop does nothing.
  sub.stop();
  EXPECT_EQ(sub.events->Pop(), std::nullopt);  // closed after stop
  EXPECT_TRUE(HasDefaultAction(SIGUSR2));
}

TEST(Event, SetIsIdempotentAndWaitReturnsAfterIt) {
  Event e;
  EXPECT_FALSE(e.IsSet());
  // Wait returns whether Set runs before or after it starts waiting.
  std::thread setter([&] { e.Set(); });
  e.Wait();
  setter.join();
  e.Set();
  e.Wait();
  EXPECT_TRUE(e.IsSet());
}

}  // namespace
}  // namespace pavlet::util
