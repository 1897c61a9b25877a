// SSE2 paths of the reductions for rfilter 1 to 4, 8 and 16 bits.
#include "super/super_reduce.h"

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

namespace qn {
namespace {

#include "super/x86/vec_sse2.h"

#include "super/x86/reduce_simd_body.h"

} // namespace

namespace detail {
constinit const ReduceRowTable reduceRowTableSse2 = reduceRowTableOf<VecSse2>();
} // namespace detail
} // namespace qn
