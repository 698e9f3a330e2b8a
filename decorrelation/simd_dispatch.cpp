#include "hwy/highway.h"

#include "decorrelation/simd_dispatch.h"

namespace {

// The features each target's copy is compiled with (the flags Highway gives
// that target); a target runs only when the processor has all of them.
int64_t DetectTargets() {
  __builtin_cpu_init();
  int64_t targets = 0;
  const bool ssse3 = __builtin_cpu_supports("sse3") && __builtin_cpu_supports("ssse3");
  const bool sse4 = ssse3 && __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("sse4.2") &&
                    __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("aes");
  // The AVX checks include the operating system's saving of the wide registers.
  const bool avx2 = sse4 && __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2") &&
                    __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
                    __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c") &&
                    __builtin_cpu_supports("lzcnt") && __builtin_cpu_supports("movbe");
  const bool avx3 = avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                    __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw");
  const bool avx3dl = avx3 && __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("vpclmulqdq") &&
                      __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
                      __builtin_cpu_supports("vaes") && __builtin_cpu_supports("avx512vpopcntdq") &&
                      __builtin_cpu_supports("avx512bitalg") && __builtin_cpu_supports("gfni");
  if (ssse3) targets |= HWY_SSSE3;
  if (sse4) targets |= HWY_SSE4;
  if (avx2) targets |= HWY_AVX2;
  if (avx3) targets |= HWY_AVX3;
  if (avx3dl) targets |= HWY_AVX3_DL;
  return targets;
}

}  // namespace

int64_t SimdTargetsOfProcessor() {
  static const int64_t targets = DetectTargets();
  return targets;
}

// Weak, so that a test program can narrow the choice with its own definition.
__attribute__((weak)) int64_t SimdTargetsAllowed() { return SimdTargetsOfProcessor(); }

std::vector<int64_t> SimdTargetsToTest() {
  std::vector<int64_t> list;
  const int64_t runnable = HWY_TARGETS & SimdTargetsOfProcessor();
  for (const int64_t target : {HWY_AVX3_DL, HWY_AVX3, HWY_AVX2, HWY_SSE4, HWY_SSSE3})
    if (runnable & target) list.push_back(target);
  list.push_back((HWY_TARGETS & HWY_EMU128) ? HWY_EMU128 : HWY_SCALAR);
  return list;
}
