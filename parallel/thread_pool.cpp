#include "parallel/thread_pool.h"

#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <memory>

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
  spin_ = size_ <= AvailableCores();
  workers_.reserve(static_cast<size_t>(size_ - 1));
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

namespace {

// A sleeping thread takes 100 to 200 microseconds to run again once woken
// on the virtual machines measured, longer than many parallel regions
// take: the workers between two regions and the caller at the end of one
// first poll for up to this long before they sleep (200 microseconds gained
// about 2 ms of 50 on the photograph at 15 threads; 1 ms and more lost, the
// polling threads taking cores from the rest of the machine).
constexpr auto kSpin = std::chrono::microseconds(200);

// Polls ready() until it holds or kSpin has passed; true when it holds.
// Without spin, only looks once: a pool of more threads than the process
// has cores would take the cores from the threads with work.
template <typename Ready>
bool SpinUntil(bool spin, const Ready& ready) {
  if (!spin) return ready();
  const auto end = std::chrono::steady_clock::now() + kSpin;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (std::chrono::steady_clock::now() >= end) return ready();
  }
}

}  // namespace

void ThreadPool::Drain(std::unique_lock<std::mutex>& lock, int worker, int64_t first) {
  if (first < 0 && next_.load(std::memory_order_relaxed) >= count_) return;
  // The call cannot end (and a next one reuse task_ and next_) while this
  // thread is active.
  const auto* task = task_;
  const int64_t count = count_;
  ++active_;
  lock.unlock();
  int64_t ran = 0;
  if (first >= 0) {
    (*task)(first, worker);
    ++ran;
  }
  for (int64_t item = next_.fetch_add(1, std::memory_order_relaxed); item < count;
       item = next_.fetch_add(1, std::memory_order_relaxed)) {
    (*task)(item, worker);
    ++ran;
  }
  lock.lock();
  finished_ += ran;
  --active_;
  if (finished_ == count_ && active_ == 0) {
    callDone_.store(true, std::memory_order_release);
    done_.notify_all();
  }
}

void ThreadPool::WakeMore() {
  // Each thread that joins a call wakes two more while items are left, so
  // the wake-ups (a system call and a processor interrupt each) spread over
  // the threads instead of queueing on the caller.
  if (next_.load(std::memory_order_relaxed) >= count_) return;
  wake_.notify_one();
  wake_.notify_one();
}

void ThreadPool::WorkerLoop(int worker) {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    lock.unlock();
    SpinUntil(spin_, [&] {
      return stop_.load(std::memory_order_relaxed) || generation_.load(std::memory_order_relaxed) != seen;
    });
    lock.lock();
    wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
    if (stop_) return;
    seen = generation_;
    WakeMore();
    Drain(lock, worker, -1);
  }
}

void ThreadPool::Run(int64_t count, const std::function<void(int64_t, int)>& task) {
  if (count <= 0) return;
  Start();
  std::unique_lock<std::mutex> lock(mutex_);
  task_ = &task;
  count_ = count;
  // Item 0 is the caller's: it is claimed here, before any worker can.
  next_.store(1, std::memory_order_relaxed);
  finished_ = 0;
  callDone_.store(false, std::memory_order_relaxed);
  ++generation_;
  WakeMore();
  Drain(lock, 0, 0);
  if (!(finished_ == count_ && active_ == 0)) {
    lock.unlock();
    SpinUntil(spin_, [&] { return callDone_.load(std::memory_order_acquire); });
    lock.lock();
  }
  done_.wait(lock, [&] { return finished_ == count_ && active_ == 0; });
  task_ = nullptr;
}

bool OrderedParallelFor(ThreadPool* pool, int64_t count, int64_t window,
                        const std::function<void(int64_t, int)>& task, const std::function<bool(int64_t)>& ordered) {
  if (window < 1) window = 1;
  if (!pool || pool->Size() == 1 || count <= 1) {
    for (int64_t i = 0; i < count; ++i) {
      task(i, 0);
      if (!ordered(i)) return false;
    }
    return true;
  }
  std::mutex mutex;
  std::condition_variable windowMoved;  // workers wait for room in the window
  std::condition_variable itemDone;     // the caller waits for the next item
  std::unique_ptr<bool[]> done(new bool[static_cast<size_t>(count)]());
  int64_t orderedCount = 0;  // items ordered so far
  int64_t taken = 0;         // items handed out
  bool stop = false;
  bool ok = true;

  // The next item when there is one inside the window: -1 when none is left
  // (or the run stopped), -2 when the window is full and wait is false.
  auto claim = [&](std::unique_lock<std::mutex>& lock, bool wait) -> int64_t {
    for (;;) {
      if (stop || taken >= count) return -1;
      if (taken < orderedCount + window) return taken++;
      if (!wait) return -2;
      windowMoved.wait(lock);
    }
  };
  auto runItem = [&](std::unique_lock<std::mutex>& lock, int64_t item, int worker) {
    lock.unlock();
    task(item, worker);
    lock.lock();
    done[static_cast<size_t>(item)] = true;
    itemDone.notify_one();
  };
  // One pool item per thread: the workers run tasks until none is left; the
  // caller (always worker 0, item 0) orders, and runs tasks while it waits.
  pool->Run(pool->Size(), [&](int64_t item, int worker) {
    std::unique_lock<std::mutex> lock(mutex);
    if (worker != 0) {
      for (int64_t i = claim(lock, true); i >= 0; i = claim(lock, true)) runItem(lock, i, worker);
      return;
    }
    if (item != 0) return;
    while (orderedCount < count) {
      if (done[static_cast<size_t>(orderedCount)]) {
        lock.unlock();
        const bool more = ordered(orderedCount);
        lock.lock();
        ++orderedCount;
        windowMoved.notify_all();
        if (!more) {
          ok = false;
          break;
        }
        continue;
      }
      const int64_t next = claim(lock, false);
      if (next >= 0)
        runItem(lock, next, 0);
      else
        itemDone.wait(lock);
    }
    stop = true;
    windowMoved.notify_all();
    // Tasks still running finish before the call returns.
    itemDone.wait(lock, [&] {
      for (int64_t i = orderedCount; i < taken; ++i)
        if (!done[static_cast<size_t>(i)]) return false;
      return true;
    });
  });
  return ok;
}
