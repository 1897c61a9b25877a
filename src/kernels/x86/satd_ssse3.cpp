// SSSE3 SATD kernels (8-bit): multiply-add first stage; the pairs for the
// maximum are merged with a mask of the upper 16 bits of each 32-bit element.
#include <tmmintrin.h>

#include <cstring>

#include "kernels/satd.h"
#include "kernels/x86/satd_composite.h"

namespace qn {

#include "kernels/x86/satd_x86_body.h"

QN_SATD_DEFINE_SMALL(Ssse3)
QN_SATD_DEFINE_COMPOSITES(Ssse3)

} // namespace qn
