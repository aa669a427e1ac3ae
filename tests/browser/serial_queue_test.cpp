// The serial queue: jobs from several threads run one at a time, each producer's in order.
#include "root/serial_queue.h"

#include <atomic>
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
  {
    SerialQueue queue("com.quarlen.dunlark.cdp-write");
    EXPECT_EQ(queue.label(), "com.quarlen.dunlark.cdp-write");
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < 200; ++i) {
          queue.async([&, p, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            perProducer[p].push_back(i);
            seen.push_back(p);
            running.fetch_sub(1);
          });
        }
      });
    }
    for (std::thread& t : producers) t.join();
  }  // the destructor runs what is still queued
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(seen.size(), 600u);
  for (const std::vector<int>& jobs : perProducer) {
    ASSERT_EQ(jobs.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(jobs[i], i);
  }
}

}  // namespace
}  // namespace cordwell
