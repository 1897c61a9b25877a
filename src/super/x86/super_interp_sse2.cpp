// SSE2 forms of the bilinear, four-tap, six-tap and averaging kernels.
#include "super/super_interp.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qn {
namespace {

#include "super/interp_rules.h"

#include "super/x86/vec_sse2.h"

#include "super/x86/interp_simd_body.h"

} // namespace

namespace detail {
constinit const InterpolationTable interpolationTableSse2 = interpolationTableOf<VecSse2>();
} // namespace detail
} // namespace qn
