// AVX2 forms of the bilinear, four-tap, six-tap and averaging kernels. The
// per-lane unpacks and packs keep the sample order (each pack joins the two
// unpacks of the same 128-bit lane), so the bodies need no fix-up.
#include "super/super_interp.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qn {
namespace {

#include "super/interp_rules.h"

#include "super/x86/vec_avx2.h"

#include "super/x86/interp_simd_body.h"

} // namespace

namespace detail {
constinit const InterpolationTable interpolationTableAvx2 = interpolationTableOf<VecAvx2>();
} // namespace detail
} // namespace qn
