// The serial queue: jobs from several threads run one at a time, each producer's in order,
// all on the queue's own worker thread; idle() only when nothing is queued or running.
#include "root/serial_queue.h"

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace cordwell {
namespace {

TEST(SerialQueue, RunsJobsOneAtATimeInQueueOrder) {
  std::vector<int> seen;  // touched only by the worker
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::vector<int>> perProducer(3);
  std::set<std::thread::id> workers;  // touched only by the worker
  std::set<std::thread::id> callers{std::this_thread::get_id()};
  {
    SerialQueue queue("com.quarlen.dunlark.cdp-write");
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < 200; ++i) {
          queue.async([&, p, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            perProducer[p].push_back(i);
            seen.push_back(p);
            workers.insert(std::this_thread::get_id());
            running.fetch_sub(1);
          });
        }
      });
    }
    for (std::thread& t : producers) {
      callers.insert(t.get_id());
      t.join();
    }
  }  // the destructor runs what is still queued
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(seen.size(), 600u);
  ASSERT_EQ(workers.size(), 1u) << "every job on the one worker thread";
  EXPECT_EQ(callers.count(*workers.begin()), 0u) << "a job ran on a thread that queued it";
  for (const std::vector<int>& jobs : perProducer) {
    ASSERT_EQ(jobs.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(jobs[i], i);
  }
}

TEST(SerialQueue, IdleOnlyWhenNothingIsQueuedOrRunning) {
  SerialQueue queue("test");
  EXPECT_TRUE(queue.idle());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::atomic<bool> secondRan{false};
  queue.async([&] {
    started.set_value();
    released.wait();
  });
  queue.async([&] { secondRan = true; });
  started.get_future().wait();
  EXPECT_FALSE(queue.idle()) << "a job is running and another is queued";
  release.set_value();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!queue.idle() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(queue.idle());
  EXPECT_TRUE(secondRan) << "idle before the queued job ran";
}

}  // namespace
}  // namespace cordwell
