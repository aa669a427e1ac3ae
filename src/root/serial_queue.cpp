/*
 * Runs queued jobs on one worker thread: async() and the destructor change the state under mutex_,
 * then wake the worker, which takes jobs from the front.
 */
#include "root/serial_queue.h"

namespace cordwell {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), worker_([this] { work(); }) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  wake_.notify_one();
  worker_.join();
}

void SerialQueue::async(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

bool SerialQueue::idle() {
  std::lock_guard<std::mutex> lock(mutex_);
  return jobs_.empty() && !running_;
}

void SerialQueue::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      running_ = false;
      wake_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
      // Tested instead of closing_, so the worker leaves only once the queue is drained.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      running_ = true;
    }
    // Runs unlocked, so a job may itself call async().
    job();
  }
}

}  // namespace cordwell
