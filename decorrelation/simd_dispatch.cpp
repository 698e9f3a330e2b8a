// The candidate kernels have an AVX-512 copy with byte permutes: the list of
// targets to test includes it.
#ifndef HWY_WANT_AVX3_DL
#define HWY_WANT_AVX3_DL 1
#endif
#include "hwy/highway.h"

#include "decorrelation/simd_dispatch.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

#if defined(__x86_64__) || defined(__i386__)
// The four registers of a cpuid leaf (zeros when the processor lacks it).
struct CpuidWords {
  unsigned a = 0, b = 0, c = 0, d = 0;
};

CpuidWords Cpuid(unsigned leaf, unsigned subleaf) {
  CpuidWords w;
  if (__get_cpuid_count(leaf, subleaf, &w.a, &w.b, &w.c, &w.d) == 0) w = {};
  return w;
}

bool Bit(unsigned word, int bit) { return ((word >> bit) & 1u) != 0; }

// The register state the operating system saves (XCR0), 0 without OSXSAVE.
uint64_t SavedRegisterState(const CpuidWords& leaf1) {
  if (!Bit(leaf1.c, 27)) return 0;
  unsigned low = 0, high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (static_cast<uint64_t>(high) << 32) | low;
}
#endif

// The features each target's copy is compiled with (the flags Highway gives
// that target); a target runs only when the processor has all of them. Read
// with cpuid directly: the compilers' feature-name builtins do not all know
// every name (clang 14 lacks f16c, lzcnt, movbe, vaes).
int64_t DetectTargets() {
  int64_t targets = 0;
#if defined(__x86_64__) || defined(__i386__)
  const CpuidWords l1 = Cpuid(1, 0);
  const CpuidWords l7 = Cpuid(7, 0);
  const CpuidWords ext = Cpuid(0x80000001u, 0);
  const uint64_t xcr0 = SavedRegisterState(l1);
  const bool ssse3 = Bit(l1.c, 0) && Bit(l1.c, 9);
  const bool sse4 = ssse3 && Bit(l1.c, 19) && Bit(l1.c, 20) && Bit(l1.c, 1) && Bit(l1.c, 25);
  // The AVX checks include the operating system's saving of the wide registers.
  const bool avxState = (xcr0 & 0x6) == 0x6;
  const bool avx2 = sse4 && avxState && Bit(l1.c, 28) && Bit(l7.b, 5) && Bit(l7.b, 3) && Bit(l7.b, 8) &&
                    Bit(l1.c, 12) && Bit(l1.c, 29) && Bit(ext.c, 5) && Bit(l1.c, 22);
  const bool avx512State = (xcr0 & 0xE6) == 0xE6;
  const bool avx3 = avx2 && avx512State && Bit(l7.b, 16) && Bit(l7.b, 31) && Bit(l7.b, 17) && Bit(l7.b, 30);
  const bool avx3dl = avx3 && Bit(l7.c, 11) && Bit(l7.c, 10) && Bit(l7.c, 1) && Bit(l7.c, 6) && Bit(l7.c, 9) &&
                      Bit(l7.c, 14) && Bit(l7.c, 12) && Bit(l7.c, 8);
  if (ssse3) targets |= HWY_SSSE3;
  if (sse4) targets |= HWY_SSE4;
  if (avx2) targets |= HWY_AVX2;
  if (avx3) targets |= HWY_AVX3;
  if (avx3dl) targets |= HWY_AVX3_DL;
#endif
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
