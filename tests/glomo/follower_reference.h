// One component of method 0's follower written out from its definition, for
// the tests to run the follower plainly (never started again) beside the
// filter's.
#pragma once

#include <cmath>

namespace qn::glomotest {

// The next smoothed value from the two before (s1, s2) and the path at this
// frame and the two before (a0, a1, a2): spring K, dampings D1 and D2,
// stiffness st, normalised cutoff o.
inline float followerStep(float s1, float s2, float a0, float a1, float a2, float K, float D1, float D2, float st,
                          float o) {
    const float p = 2.0f * s1 - s2;
    const float dev = s1 - a1;
    const float spring = K * dev * (1.0f + std::fabs(dev) * st);
    const float f1 = (s1 - s2) - (a1 - a2);
    const float y = p - (1.0f + std::fabs(f1) * st * 0.5f / o) * D1 * f1 - spring;
    const float f2 = (y - s2) - (a0 - a2);
    return p - (1.0f + std::fabs(f2) * 0.5f * (st * 0.5f / o)) * D2 * f2 - spring;
}

} // namespace qn::glomotest
