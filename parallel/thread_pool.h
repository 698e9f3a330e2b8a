// A small pool of worker threads for the independent pieces of a stage
// (blocks of a band, groups of strips, streams). Owned by the caller of a
// stage and handed down as a parameter; nothing in it is process-wide.
//
// Run(count, task) calls task(item, worker) once for every item in
// 0 ... count - 1, spread over the calling thread and the workers, and returns
// when all have finished. worker (0 ... Size() - 1) names the thread running
// the item, so per-thread scratch space can be indexed by it. The calling
// thread is worker 0 and always runs item 0. Which thread
// runs which item varies from run to run: tasks must not depend on it for
// anything but scratch space.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class ThreadPool {
 public:
  // threads < 1 means every core the process may use.
  explicit ThreadPool(int threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Threads the pool runs on, the caller's included. The workers start with
  // the first Run (or Start), so a pool that never runs costs no threads; if
  // fewer can be started than asked, Size() drops to what runs.
  int Size() const { return size_; }
  // Starts the workers now; afterwards Size() is the number that run.
  void Start();
  void Run(int64_t count, const std::function<void(int64_t item, int worker)>& task);

 private:
  void WorkerLoop(int worker);
  // Wakes two sleeping workers while items of the current call are left.
  void WakeMore(int64_t count);
  // Wakes count threads waiting on sleepers, through the lock.
  void Notify(std::condition_variable& sleepers, int count);

  int size_ = 1;
  bool started_ = false;
  // Threads poll before they sleep only when each can have a core of its
  // own; set before the workers start.
  bool spin_ = false;
  std::vector<std::thread> workers_;
  // Only for sleeping and waking: the calls are joined and their items
  // claimed and counted without it, so that the workers start together.
  std::mutex mutex_;
  std::condition_variable wake_;  // sleeping workers
  std::condition_variable done_;  // the caller, waiting for the last items
  // The current call, set by the caller while no worker is active.
  const std::function<void(int64_t, int)>* task_ = nullptr;
  int64_t count_ = 0;
  // Odd while a call is open; every call opens and closes it once.
  std::atomic<uint64_t> generation_{0};
  std::atomic<int64_t> next_{0};      // next item to hand out
  std::atomic<int64_t> finished_{0};  // items of the current call completed
  std::atomic<int> active_{0};        // workers inside the current call
  std::atomic<int> sleepers_{0};      // workers asleep on wake_
  std::atomic<bool> callerAsleep_{false};
  std::atomic<bool> stop_{false};
};

// Cores the process may run on (the affinity mask), at least 1.
int AvailableCores();

// Thread count from a decimal text (a switch value): the number when it is
// at least 1, else (null, empty, 0, not a number) every core.
int ThreadCountFrom(const char* text);

// Runs task over 0 ... count - 1 on the pool, and ordered(item) on the
// calling thread for every item in increasing order once task(item) has
// finished. Items are handed out in increasing order and never more than
// window (at least 1) ahead of the ordered part: when task(item) starts,
// ordered(item - window) has returned, so the task may finish what the
// ordered part of that item left, and per-item results can live in a ring of
// window slots. The calling thread runs tasks while the next ordered item is
// not ready. When ordered returns false, no later item is started or ordered;
// the call returns that false after the tasks already running have finished.
// Without a pool: task(i), ordered(i) for i = 0, 1, ... on the caller.
// idle(worker), when given, is called over and over by a worker that finds
// no item left to start, until every item is ordered or the run stops (so
// that the work the ordered part releases can go on meanwhile); it runs
// beside ordered and must return soon when it finds nothing to do.
bool OrderedParallelFor(ThreadPool* pool, int64_t count, int64_t window,
                        const std::function<void(int64_t item, int worker)>& task,
                        const std::function<bool(int64_t item)>& ordered,
                        const std::function<void(int worker)>& idle = {});

// Runs task over 0 ... count - 1 on the pool, or in order on the calling
// thread when there is no pool.
inline void ParallelFor(ThreadPool* pool, int64_t count, const std::function<void(int64_t item, int worker)>& task) {
  if (!pool || pool->Size() == 1 || count <= 1) {
    for (int64_t i = 0; i < count; ++i) task(i, 0);
    return;
  }
  pool->Run(count, task);
}
