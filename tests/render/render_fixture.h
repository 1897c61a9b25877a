// Small hand-made vector fields for the rendering units.
#pragma once

#include <cstdint>
#include <vector>

#include "analysis/vector_field.h"

namespace qn::test {

struct Vec {
    int32_t x, y;
    int64_t sad = 0;
};

// A one-level field of bx x by blocks (8x8, no overlap) with the vectors in
// row order; valid set.
inline VectorFieldPyramid handMadeField(int32_t bx, int32_t by, const std::vector<Vec> &vectors) {
    VectorFieldPyramid p;
    p.levelCount = 1;
    p.levels.resize(1);
    vectorFieldLevelInit(p.levels[0], 8, 8, 1, 0, 0, bx, by);
    for (size_t i = 0; i < vectors.size() && i < p.levels[0].blocks.size(); i++)
        p.levels[0].blocks[i].vector = BlockVector{vectors[i].x, vectors[i].y, vectors[i].sad};
    p.valid = 1;
    return p;
}

} // namespace qn::test
