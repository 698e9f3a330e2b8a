// Narrowing of the vector kernels' target choice for the decorrelation tests
// (defined with the test program's SimdTargetsAllowed).
#pragma once

#include <cstdint>

// Limits the kernels to the targets in the mask; 0 restores the processor's
// own choice.
void LimitSimdTargets(int64_t mask);
