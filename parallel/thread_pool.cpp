/*
 * Spreads the numbered items of a batch over worker threads and the thread that calls Run. Run
 * publishes the batch under mutex_ and raises generation_ to wake the workers. They and the caller
 * then take items in Drain, and the last item finished releases Run. The batch fields change only
 * with mutex_ held, while the tasks themselves run without it.
 */
#include "parallel/thread_pool.h"

#include <sched.h>

#include <cstdlib>

int AvailableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

int ThreadCountFrom(const char* text) {
  if (!text || !*text) return AvailableCores();
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (*end != '\0' || n < 1) return AvailableCores();
  return n > 1024 ? 1024 : static_cast<int>(n);
}

ThreadPool::ThreadPool(int threads) { size_ = threads < 1 ? AvailableCores() : threads; }

void ThreadPool::Start() {
  if (started_) return;
  started_ = true;
  workers_.reserve(static_cast<size_t>(size_ - 1));
  // The ids start at 1 because the thread calling Run works as 0. Stopping at the first failure
  // leaves no gap below the final size_.
  for (int w = 1; w < size_; ++w) {
    try {
      workers_.emplace_back([this, w] { WorkerLoop(w); });
    } catch (const std::system_error&) {
      break;  // fewer threads than asked: the work still gets done
    }
  }
  size_ = static_cast<int>(workers_.size()) + 1;
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void ThreadPool::Drain(std::unique_lock<std::mutex>& lock, int worker) {
  while (next_ < count_) {
    const int64_t item = next_++;
    const auto* task = task_;
    lock.unlock();
    (*task)(item, worker);
    lock.lock();
    if (++finished_ == count_) done_.notify_all();
  }
}

void ThreadPool::WorkerLoop(int worker) {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
    if (stop_) return;
    // A worker that wakes after the batch is done finds next_ equal to count_ and never touches
    // task_.
    seen = generation_;
    Drain(lock, worker);
  }
}

void ThreadPool::Run(int64_t count, const std::function<void(int64_t, int)>& task) {
  if (count <= 0) return;
  Start();
  std::unique_lock<std::mutex> lock(mutex_);
  task_ = &task;
  count_ = count;
  next_ = 0;
  finished_ = 0;
  ++generation_;
  wake_.notify_all();
  Drain(lock, 0);
  done_.wait(lock, [&] { return finished_ == count_; });
  task_ = nullptr;
}
