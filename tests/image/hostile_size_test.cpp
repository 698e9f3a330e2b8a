// Headers that promise more pixels than their file holds must be refused
// before the pixel memory is requested. This program's allocation functions
// note the largest single request so the tests can see it, and refuse any
// request above a gigabyte.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "image/raw_image.h"
#include "support/bmp_fixture.h"

// The replacement allocation functions below pair malloc with free; the
// compiler cannot see that and warns where the library frees.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<size_t> g_largestRequest{0};
}  // namespace

void* operator new(size_t size) {
  size_t seen = g_largestRequest.load();
  while (size > seen && !g_largestRequest.compare_exchange_weak(seen, size)) {
  }
  // Nothing in these tests needs a gigabyte: refuse it rather than let a
  // faulty reader exhaust the machine.
  if (size > (size_t{1} << 30)) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

std::vector<uint8_t> RawHeader(int32_t width, int32_t height, uint8_t type, size_t pixelBytes) {
  std::vector<uint8_t> out = {0xCD, 0x07, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(width) >> (8 * i)));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(height) >> (8 * i)));
  out.insert(out.end(), {0, 0, 0, 0, type, 0});
  out.resize(out.size() + pixelBytes, 7);
  return out;
}

BmpFixture Hostile(uint16_t bits, uint32_t compression, int32_t width, int32_t height, size_t dataBytes) {
  BmpFixture fixture;
  fixture.width = width;
  fixture.height = height;
  fixture.bitsPerPixel = bits;
  fixture.compression = compression;
  if (bits <= 8) fixture.palette = GreyPalette(bits == 1 ? 2 : bits == 4 ? 16 : 256);
  fixture.masks = {0xFF0000, 0xFF00, 0xFF};
  fixture.data.assign(dataBytes, 0);
  fixture.imageSize = 0;
  return fixture;
}

TEST(HostileSizes, RefusedBeforeThePixelsAreRequested) {
  const std::vector<std::vector<uint8_t>> files = {
      RawHeader(65536, 65536, 1, 10),
      RawHeader(INT32_MAX, 2, 0, 100),
      BuildBmp(Hostile(24, 0, 65536, 65536, 4)),
      BuildBmp(Hostile(32, 0, 30000, -30000, 16)),
      BuildBmp(Hostile(16, 0, 30000, 30000, 16)),
      BuildBmp(Hostile(8, 0, 50000, 50000, 16)),
      BuildBmp(Hostile(4, 0, 50000, 50000, 16)),
      BuildBmp(Hostile(1, 0, INT32_MAX, 4, 16)),
      BuildBmp(Hostile(8, 1, 30000, 30000, 4)),
      BuildBmp(Hostile(4, 2, 100000, 100000, 200)),
  };
  for (size_t i = 0; i < files.size(); ++i) {
    g_largestRequest = 0;
    auto image = ReadImage(files[i]);
    EXPECT_EQ(IsValidImage(image.get()), 0) << "file " << i;
    EXPECT_LT(g_largestRequest.load(), size_t{1} << 26) << "file " << i;
  }
}

}  // namespace
