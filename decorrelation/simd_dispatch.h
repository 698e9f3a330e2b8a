// Choice of instruction set for the runtime-dispatched vector kernels.
//
// The kernels are compiled once per x86 target by Highway's foreach_target
// mechanism; the processor's features pick one copy at run time. The choice
// is made here rather than through Highway's own dispatch so that the
// programs need nothing from libhwy's shared library, whose load-time
// initialisation (a timer calibration) costs several milliseconds per
// process. Every copy computes the same results; tests limit the choice to
// one target at a time to check it.
//
// Include after hwy/highway.h, in the HWY_ONCE part of a kernel's file.
#pragma once

#include <cstdint>
#include <vector>

// Targets (Highway's bits) this processor and its operating system run.
int64_t SimdTargetsOfProcessor();

// Targets the kernels may use: those of the processor. The library's
// definition is weak: a test program that compares the copies defines its own
// to narrow the choice to one target at a time (the fallback copy is chosen
// when no allowed target has a copy).
int64_t SimdTargetsAllowed();

// One copy of a kernel and the target it was compiled for.
template <typename Function>
struct SimdCopy {
  int64_t target;
  Function* function;  // null when the target was not compiled
};

// The copies of FUNC, best target first, the fallback last.
#define RWC_SIMD_COPIES(FUNC)                                                                                 \
  {                                                                                                           \
    {HWY_AVX3_DL, HWY_CHOOSE_AVX3_DL(FUNC)}, {HWY_AVX3, HWY_CHOOSE_AVX3(FUNC)},                               \
        {HWY_AVX2, HWY_CHOOSE_AVX2(FUNC)}, {HWY_SSE4, HWY_CHOOSE_SSE4(FUNC)},                                 \
        {HWY_SSSE3, HWY_CHOOSE_SSSE3(FUNC)}, { 0, HWY_CHOOSE_FALLBACK(FUNC) }                                 \
  }

// The best compiled copy the allowed targets run.
template <typename Function, size_t N>
Function* ChooseSimdCopy(const SimdCopy<Function> (&copies)[N]) {
  const int64_t allowed = SimdTargetsAllowed();
  for (size_t i = 0; i + 1 < N; ++i)
    if (copies[i].function != nullptr && (copies[i].target & allowed) != 0) return copies[i].function;
  return copies[N - 1].function;
}

// Targets with a compiled copy that this processor runs, best first, the
// fallback last (its bit: HWY_EMU128 or HWY_SCALAR).
std::vector<int64_t> SimdTargetsToTest();
