#pragma once
// What the PNG reader and writer share: the owner of a libspng context and a
// buffer that reports a shortage of memory instead of throwing.

#include <spng.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace spng_support {

struct ContextDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextDeleter>;

// A buffer of size bytes, or false when memory is short.
inline bool Allocate(std::vector<uint8_t>& buffer, size_t size) {
  try {
    buffer.resize(size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace spng_support
