// AVX SATD kernels (8-bit): the SSE4.1 method in the three-operand VEX forms;
// the pairs for the maximum are merged with a word blend.
#include <immintrin.h>

#include <cstring>

#include "kernels/satd.h"
#include "kernels/x86/satd_composite.h"

namespace qn {

#include "kernels/x86/satd_x86_body.h"

QN_SATD_DEFINE_SMALL(Avx)
QN_SATD_DEFINE_COMPOSITES(Avx)

} // namespace qn
