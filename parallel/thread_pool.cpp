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
  stop_.store(true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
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

void ThreadPool::Notify(std::condition_variable& sleepers, int count) {
  // Through the lock: a thread that found nothing to do under it is then
  // either asleep (and woken) or sees the change when it looks again.
  { std::lock_guard<std::mutex> lock(mutex_); }
  for (int i = 0; i < count; ++i) sleepers.notify_one();
}

void ThreadPool::WakeMore(int64_t count) {
  // Each thread that joins a call wakes two more while items are left, so
  // the wake-ups (a system call and a processor interrupt each) spread over
  // the threads instead of queueing on the caller.
  if (sleepers_.load() > 0 && next_.load(std::memory_order_relaxed) < count) Notify(wake_, 2);
}

void ThreadPool::WorkerLoop(int worker) {
  uint64_t seen = 0;
  // A call is open while the generation is odd; a worker joins each call once.
  // Sequentially consistent, as the count of sleepers beside it: a worker
  // that counts itself asleep sees an open call, or the caller sees it and
  // wakes it.
  auto ready = [&] {
    const uint64_t g = generation_.load();
    return stop_.load(std::memory_order_relaxed) || ((g & 1) != 0 && g != seen);
  };
  for (;;) {
    if (!SpinUntil(spin_, ready)) {
      std::unique_lock<std::mutex> lock(mutex_);
      sleepers_.fetch_add(1);
      wake_.wait(lock, ready);
      sleepers_.fetch_sub(1);
    }
    if (stop_.load(std::memory_order_relaxed)) return;
    // Counted as active before the generation is read again: the caller
    // closes a call before it waits for the active threads to leave, so a
    // thread that still finds the call open may read its task and items.
    active_.fetch_add(1);
    const uint64_t g = generation_.load();
    if ((g & 1) == 0) {
      active_.fetch_sub(1);
      continue;
    }
    seen = g;
    const auto* task = task_;
    const int64_t count = count_;
    WakeMore(count);
    int64_t ran = 0;
    for (int64_t item = next_.fetch_add(1, std::memory_order_relaxed); item < count;
         item = next_.fetch_add(1, std::memory_order_relaxed)) {
      (*task)(item, worker);
      ++ran;
    }
    if (ran > 0 && finished_.fetch_add(ran) + ran == count && callerAsleep_.load())
      Notify(done_, 1);
    active_.fetch_sub(1);
  }
}

void ThreadPool::Run(int64_t count, const std::function<void(int64_t, int)>& task) {
  if (count <= 0) return;
  Start();
  // No worker is active between calls: the task and the items are the
  // caller's to set, published by opening the call.
  task_ = &task;
  count_ = count;
  // Item 0 is the caller's: it is claimed here, before any worker can.
  next_.store(1, std::memory_order_relaxed);
  finished_.store(0, std::memory_order_relaxed);
  const uint64_t open = generation_.load(std::memory_order_relaxed) + 1;
  generation_.store(open);
  WakeMore(count);
  int64_t ran = 1;
  task(0, 0);
  for (int64_t item = next_.fetch_add(1, std::memory_order_relaxed); item < count;
       item = next_.fetch_add(1, std::memory_order_relaxed)) {
    task(item, 0);
    ++ran;
  }
  // Sequentially consistent, as the caller's flag beside it (see WorkerLoop).
  auto allDone = [&] { return finished_.load() == count; };
  if (finished_.fetch_add(ran) + ran != count && !SpinUntil(spin_, allDone)) {
    std::unique_lock<std::mutex> lock(mutex_);
    callerAsleep_.store(true);
    done_.wait(lock, allDone);
    callerAsleep_.store(false);
  }
  // Closed, then left by the threads that joined too late to find an item.
  generation_.store(open + 1);
  while (active_.load() != 0) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  task_ = nullptr;
}

bool OrderedParallelFor(ThreadPool* pool, int64_t count, int64_t window,
                        const std::function<void(int64_t, int)>& task, const std::function<bool(int64_t)>& ordered,
                        const std::function<void(int)>& idle) {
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
  // Read without the lock by idle workers: the run is over.
  std::atomic<bool> over{false};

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
      if (idle) {
        lock.unlock();
        while (!over.load(std::memory_order_acquire)) {
          idle(worker);
          std::this_thread::yield();
        }
      }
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
    over.store(true, std::memory_order_release);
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
