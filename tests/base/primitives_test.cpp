#include <atomic>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/cancel.h"
#include "base/queue.h"
#include "base/signal.h"
#include "base/spare.h"
#include "base/stderr.h"

namespace {

using base::CancelContext;

TEST(CancelContext, CancellingARootCancelsEveryDescendantBeforeReturning) {
  auto [root, stop] = CancelContext::NewRoot();
  auto [child, cancelChild] = root.NewChild();
  auto [grandchild, cancelGrandchild] = child.NewChild();
  EXPECT_FALSE(grandchild.Cancelled());
  EXPECT_FALSE(grandchild.Err());
  stop();
  EXPECT_TRUE(root.Cancelled());
  EXPECT_TRUE(child.Cancelled());
  EXPECT_EQ(grandchild.Err(), base::kCancelled);
  stop();  // idempotent
  cancelChild();
  EXPECT_TRUE(grandchild.Cancelled());
}

TEST(CancelContext, CancellingAChildLeavesParentAndSiblingsAlone) {
  auto [root, stop] = CancelContext::NewRoot();
  auto [a, cancelA] = root.NewChild();
  auto [b, cancelB] = root.NewChild();
  cancelA();
  EXPECT_TRUE(a.Cancelled());
  EXPECT_FALSE(b.Cancelled());
  EXPECT_FALSE(root.Cancelled());
}

TEST(CancelContext, ChildOfACancelledParentStartsCancelled) {
  auto [root, stop] = CancelContext::NewRoot();
  stop();
  auto [child, cancel] = root.NewChild();
  EXPECT_TRUE(child.Cancelled());
}

TEST(CancelContext, ManyShortLivedChildrenOfOneRootAllSeeItsCancel) {
  auto [root, stop] = CancelContext::NewRoot();
  for (int i = 0; i < 10000; ++i) {
    auto [child, cancel] = root.NewChild();
    cancel();
  }
  auto [last, cancelLast] = root.NewChild();
  // Named in the capture: Clang 14 cannot capture a structured binding.
  std::thread t([&stop = stop] { stop(); });
  t.join();
  EXPECT_TRUE(last.Cancelled());
}

TEST(CancelContext, BackgroundMarkIsInheritedAndCancelledWithTheParent) {
  auto [root, stop] = CancelContext::NewRoot();
  auto [ahead, cancelAhead] = root.NewBackgroundChild();
  auto [part, cancelPart] = ahead.NewChild();
  auto [waited, cancelWaited] = root.NewChild();
  EXPECT_FALSE(root.Background());
  EXPECT_TRUE(ahead.Background());
  EXPECT_TRUE(part.Background());
  EXPECT_FALSE(waited.Background());
  EXPECT_FALSE(CancelContext().Background());
  stop();
  EXPECT_TRUE(part.Cancelled());
}

TEST(Queue, TakeOrCancelEndsWhenTheContextIsCancelledDuringTheWait) {
  base::Queue<int> q;
  auto [root, stop] = CancelContext::NewRoot();
  std::latch waiting(1);
  std::optional<int> got = 42;
  std::thread t([&, &root = root] {
    waiting.count_down();
    got = q.TakeOrCancel(root);
  });
  waiting.wait();
  stop();
  t.join();
  EXPECT_FALSE(got.has_value());
}

TEST(Queue, TakeOrCancelOnACancelledContextReturnsAtOnceEvenWithAnItem) {
  base::Queue<int> q;
  auto [root, stop] = CancelContext::NewRoot();
  stop();
  EXPECT_FALSE(q.TakeOrCancel(root).has_value());
  q.Put(1);
  auto got = q.TakeOrCancel(root);  // either outcome is allowed; it must not wait
  (void)got;
}

TEST(Queue, FullTellsWhetherAnItemWaits) {
  base::Queue<int> q;
  EXPECT_FALSE(q.Full());
  q.Put(1);
  EXPECT_TRUE(q.Full());
  q.Take();
  EXPECT_FALSE(q.Full());
}

TEST(Queue, HoldsOneItemAndTryOperationsNeverWait) {
  base::Queue<int> q;
  EXPECT_FALSE(q.TryTake().has_value());
  EXPECT_TRUE(q.TryPut(1));
  EXPECT_FALSE(q.TryPut(2));
  EXPECT_EQ(q.TryTake(), 1);
  EXPECT_FALSE(q.TryTake().has_value());
}

TEST(Queue, PutRacingTakeDeliversEveryItemOnceInOrder) {
  base::Queue<int> q;
  constexpr int kItems = 20000;
  std::vector<int> got;
  got.reserve(kItems);
  std::thread consumer([&] {
    for (int i = 0; i < kItems; ++i)
      got.push_back(q.Take());
  });
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i)
      q.Put(i);  // waits while full
  });
  producer.join();
  consumer.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kItems));
  for (int i = 0; i < kItems; ++i)
    ASSERT_EQ(got[i], i);
}

TEST(Queue, DrainThenPutFromManyThreadsNeverLosesTheNewest) {
  // The controller's pattern: under its own lock, drop what waits and put the newest.
  base::Queue<int> q;
  std::mutex mu;
  auto [root, stop] = CancelContext::NewRoot();
  std::atomic<int> last_taken{-1};
  std::thread consumer([&, ctx = root] {
    while (auto item = q.TakeOrCancel(ctx))
      last_taken = *item;
  });
  for (int i = 0; i < 5000; ++i) {
    std::lock_guard lock(mu);
    q.TryTake();
    ASSERT_TRUE(q.TryPut(i));
  }
  while (last_taken.load() != 4999)
    std::this_thread::yield();
  stop();
  consumer.join();
}

TEST(OneShot, FiresOnceAndWakesEveryWaiter) {
  auto signal = std::make_shared<base::OneShot>();
  base::SignalView view(signal);
  EXPECT_TRUE(view);
  EXPECT_FALSE(view.Fired());
  std::latch started(3);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      started.count_down();
      view.Wait();
    });
  }
  started.wait();
  signal->Fire();
  signal->Fire();
  for (auto& t : waiters)
    t.join();
  EXPECT_TRUE(view.Fired());
  view.Wait();  // returns at once once fired
  EXPECT_FALSE(base::SignalView());
}

// A block that is all capacity: the spare looks at nothing else.
struct sizedBlock {
  std::size_t bytes = 0;
  std::size_t capacity() const { return bytes; }
};

// One block of 1 MiB up to the maximum is kept, and handed out only for a size it holds without
// wasting more than as much again; a size it does not fit leaves it kept for the next.
TEST(Spare, KeepsOneLargeBlockForASizeItFits) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct {
    std::size_t kept;
    std::size_t asked;
    bool handedOut;
  } const cases[] = {
      {kMiB - 1, 1, false},               // too small to keep
      {16 * kMiB + 1, 16 * kMiB, false},  // beyond the maximum
      {kMiB, kMiB, true},
      {16 * kMiB, 16 * kMiB, true},
      {8 * kMiB, 4 * kMiB, true},       // as much again wasted, no more
      {8 * kMiB, 4 * kMiB - 1, false},  // more than as much again
      {8 * kMiB, 8 * kMiB + 1, false},  // too small for the size
  };
  for (const auto& c : cases) {
    base::Spare<sizedBlock> spare(16 * kMiB);
    spare.Keep(sizedBlock{c.kept});
    std::optional<sizedBlock> got = spare.Take(c.asked);
    EXPECT_EQ(got.has_value(), c.handedOut) << c.kept << " for " << c.asked;
    if (got) {
      EXPECT_EQ(got->bytes, c.kept);
      EXPECT_FALSE(spare.Take(c.asked)) << "handed out twice";
    } else if (c.kept >= kMiB && c.kept <= 16 * kMiB) {
      EXPECT_TRUE(spare.Take(c.kept)) << c.kept << " no longer kept after a miss";
    }
  }
}

TEST(Spare, KeepsTheLastBlockUntilReleased) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  base::Spare<sizedBlock> spare;
  spare.Keep(sizedBlock{2 * kMiB});
  spare.Keep(sizedBlock{64 * kMiB});
  std::optional<sizedBlock> got = spare.Take(64 * kMiB);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, 64 * kMiB);
  EXPECT_FALSE(spare.Take(2 * kMiB)) << "the block replaced is kept too";
  spare.Keep(*got);
  spare.Release();
  EXPECT_FALSE(spare.Take(64 * kMiB));
}

// What libraries print while silenced is dropped; the failure line of ours still arrives, and
// standard error is itself again once the last silencer goes.
TEST(QuietStderr, SilencesLibrariesButNotTheFailureLine) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const int real = dup(STDERR_FILENO);
  ASSERT_GE(real, 0);
  ASSERT_GE(dup2(fds[1], STDERR_FILENO), 0);
  close(fds[1]);
  {
    const base::QuietStderr outer;
    {
      const base::QuietStderr inner;
      ASSERT_EQ(write(STDERR_FILENO, "library\n", 8), 8);
    }
    ASSERT_EQ(write(STDERR_FILENO, "library\n", 8), 8);
    base::WriteStderr("ours\n");
  }
  ASSERT_EQ(write(STDERR_FILENO, "after\n", 6), 6);
  dup2(real, STDERR_FILENO);
  close(real);
  char buf[64] = {};
  const ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "ours\nafter\n");
}

}  // namespace
