#pragma once
// A labelled queue whose jobs run one at a time, in the order they were queued, on one
// worker thread of its own.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace cordwell {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // Runs every job still queued, then ends the worker.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  // Queues `job` and returns at once. Safe from any thread.
  void async(std::function<void()> job);
  // No job is queued or running. Stays true only while the caller is the one thread
  // that queues jobs.
  bool idle();

 private:
  void work();

  std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool closing_ = false;
  bool running_ = false;
  std::thread worker_;  // last: starts once everything above exists
};

}  // namespace cordwell
