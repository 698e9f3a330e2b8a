#include "image/file_pieces.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "parallel/thread_pool.h"
#include "platform/file.h"

bool ReadInPieces(const File& file, int64_t offset, int64_t count, uint8_t* target, ThreadPool* pool, int& error,
                  const std::function<void(int64_t begin, const uint8_t* bytes, size_t n)>& spread) {
  const int64_t pieces = (count + kReadPiece - 1) / kReadPiece;
  std::vector<std::unique_ptr<uint8_t[]>> buffers(spread ? static_cast<size_t>(pool ? pool->Size() : 1) : 0);
  std::atomic<bool> whole{true};
  std::atomic<int> failure{0};
  ParallelFor(pool, pieces, [&](int64_t piece, int worker) {
    const int64_t begin = piece * kReadPiece;
    const auto n = static_cast<size_t>(std::min(kReadPiece, count - begin));
    uint8_t* into = nullptr;
    if (!spread) {
      into = target + begin;
    } else {
      std::unique_ptr<uint8_t[]>& buffer = buffers[static_cast<size_t>(worker)];
      if (!buffer) buffer.reset(new (std::nothrow) uint8_t[static_cast<size_t>(kReadPiece)]);
      if (!buffer) {
        whole.store(false, std::memory_order_relaxed);
        return;
      }
      into = buffer.get();
    }
    int e = 0;
    if (file.ReadAt(into, n, offset + begin, &e) != n) {
      whole.store(false, std::memory_order_relaxed);
      if (e) failure.store(e, std::memory_order_relaxed);
      return;
    }
    if (spread) spread(begin, into, n);
  });
  error = failure.load();
  return whole.load();
}

bool ReadPieces(const File& file, int64_t length, uint8_t* bytes, ThreadPool* pool, int& error) {
  if (!ReadInPieces(file, 0, length, bytes, pool, error)) return false;
  uint8_t more = 0;
  return file.ReadAt(&more, 1, length, &error) == 0 && error == 0;
}
