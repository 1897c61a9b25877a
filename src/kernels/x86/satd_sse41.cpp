// SSE4.1 SATD kernels (8-bit): multiply-add first stage; the pairs for the
// maximum are merged with a word blend.
#include <smmintrin.h>

#include <cstring>

#include "kernels/satd.h"
#include "kernels/x86/satd_composite.h"

namespace qn {

#include "kernels/x86/satd_x86_body.h"

QN_SATD_DEFINE_SMALL(Sse4)
QN_SATD_DEFINE_COMPOSITES(Sse4)

} // namespace qn
