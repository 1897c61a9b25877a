// Search patterns: the points each one visits, their order, the ties and the
// bounds, on cost surfaces given as functions of the vector.
#include <gtest/gtest.h>

#include <cstdlib>

#include "probe_cost.h"

namespace qn::test {
namespace {

using P = ProbeCost;

int64_t flat(int32_t, int32_t) { return 1000; }

TEST(SearchPatterns, AxisStepFollowsWorkedExample) {
    ProbePlane pp([](int32_t x, int32_t y) { return 100 + 10 * std::abs(x - 7) + 10 * std::abs(y + 3); });
    pp.start(0, 0);
    pp.plane.searchType = 0;
    pp.plane.searchParam = 2;
    refineVector<P, 1>(pp.plane);
    EXPECT_EQ(pp.best(), std::make_pair(7, -3));
    const Points expected = {{-2, 0}, {2, 0}, {4, 0},  {6, 0},  {8, 0},  {6, -2}, {6, 2},
                             {6, -4}, {5, -2}, {7, -2}, {8, -2}, {7, -3}, {7, -1}, {7, -4}};
    EXPECT_EQ(pp.probe.tried, expected);
    EXPECT_EQ(pp.plane.bestCost, 100);
}

TEST(SearchPatterns, AxisStepRunsRightWhenBothSidesAreTakenAndStopsAtBound) {
    // (-2, 0) beats the start, (2, 0) beats it more; the run goes right only
    // and ends at the first point outside the bounds.
    ProbePlane pp([](int32_t x, int32_t y) { return x == -2 ? 900 - 0 * y : x > 0 ? 900 - 10 * x : 1000; }, 7);
    pp.start(0, 0);
    stepAxis<P, 1>(pp.plane, 2);
    EXPECT_EQ(pp.best(), std::make_pair(6, 0));
    // (8, 0) lies outside (maxVx 7) and costs no kernel call.
    const Points expected = {{-2, 0}, {2, 0}, {4, 0}, {6, 0}, {6, -2}, {6, 2}};
    EXPECT_EQ(pp.probe.tried, expected);
}

TEST(SearchPatterns, HalvingLoopsAndEmptyParameters) {
    struct Case {
        int32_t type, param;
        size_t points; // points tried on a flat surface from (0, 0)
    };
    // Flat surface: nothing is taken, so every point of every step is tried once.
    const Case cases[] = {
        {0, 0, 0},  {1, 0, 0},      {2, 0, 0}, {3, 0, 0}, {6, 0, 0}, {7, 0, 0},
        {0, 4, 12}, // steps 4, 2, 1: four axis points each
        {0, 1, 4},  {2, 5, 24},     // diamond steps 5, 2, 1: eight points each
        {1, 3, 24}, // three passes of eight
        {3, 2, 24}, // rings of radius 1 and 2
        {6, 3, 6},  {7, 3, 6},      {4, 0, 8}, {4, 1, 8}, // hexagon below 2: ring only
        {4, 2, 14}, // first hexagon and ring
        {5, 2, 4 + 16 + 6 + 8},     // crosses, scale 1, hexagon
        {9, 5, 0},  {-1, 5, 0},
    };
    for (const Case &c : cases) {
        ProbePlane pp(flat);
        pp.start(0, 0);
        pp.plane.searchType = c.type;
        pp.plane.searchParam = c.param;
        refineVector<P, 1>(pp.plane);
        EXPECT_EQ(pp.probe.tried.size(), c.points) << "type " << c.type << " param " << c.param;
        EXPECT_EQ(pp.best(), std::make_pair(0, 0));
        EXPECT_EQ(pp.plane.bestCost, 1000);
    }
}

TEST(SearchPatterns, RingOrderAndSampling) {
    struct Case {
        int32_t radius, step;
        Points expected;
    };
    const Case cases[] = {
        {1, 1, {{0, -1}, {0, 1}, {-1, 0}, {1, 0}, {-1, -1}, {-1, 1}, {1, -1}, {1, 1}}},
        {1, 2, {{-1, -1}, {-1, 1}, {1, -1}, {1, 1}}},
        {1, 4, {{-1, -1}, {-1, 1}, {1, -1}, {1, 1}}},
        {3, 2, {{-1, -3}, {-1, 3}, {1, -3}, {1, 3}, {-3, -1}, {3, -1}, {-3, 1}, {3, 1},
                {-3, -3}, {-3, 3}, {3, -3}, {3, 3}}},
        {5, 4, {{-1, -5}, {-1, 5}, {3, -5}, {3, 5}, {-5, -1}, {5, -1}, {-5, 3}, {5, 3},
                {-5, -5}, {-5, 5}, {5, -5}, {5, 5}}},
    };
    for (const Case &c : cases) {
        ProbePlane pp(flat);
        pp.start(0, 0);
        searchRing<P, 1>(pp.plane, c.radius, c.step, 0, 0);
        EXPECT_EQ(pp.probe.tried, c.expected) << "radius " << c.radius << " step " << c.step;
    }
    ProbePlane big(flat);
    big.start(0, 0);
    searchRing<P, 1>(big.plane, 4, 1, 10, -10);
    EXPECT_EQ(big.probe.tried.size(), 32u);
}

TEST(SearchPatterns, RingsKeepTheirCentreWhileBestMoves) {
    // Type 3 around (0, 0) with a slope to the right: best moves at once,
    // but both rings stay centred on the start.
    ProbePlane pp([](int32_t x, int32_t y) { return 1000 - 10 * x + std::abs(y); });
    pp.start(0, 0);
    pp.plane.searchType = 3;
    pp.plane.searchParam = 2;
    refineVector<P, 1>(pp.plane);
    ASSERT_EQ(pp.probe.tried.size(), 24u);
    for (size_t i = 0; i < 24; ++i) {
        const auto [x, y] = pp.probe.tried[i];
        EXPECT_EQ(std::max(std::abs(x), std::abs(y)), i < 8 ? 1 : 2) << i;
    }
    EXPECT_EQ(pp.best(), std::make_pair(2, 0));
}

TEST(SearchPatterns, EqualCostNeverReplacesBest) {
    // Every ring point costs what the start costs: nothing moves.
    ProbePlane tie([](int32_t, int32_t) { return 50; });
    tie.start(0, 0);
    searchRing<P, 1>(tie.plane, 1, 1, 0, 0);
    EXPECT_EQ(tie.best(), std::make_pair(0, 0));

    // Two equal minima: (0, -1) is tried before (1, 1) and stays.
    ProbePlane first([](int32_t x, int32_t y) { return (x == 0 && y == -1) || (x == 1 && y == 1) ? 10 : 50; });
    first.start(0, 0);
    searchRing<P, 1>(first.plane, 1, 1, 0, 0);
    EXPECT_EQ(first.best(), std::make_pair(0, -1));
}

TEST(SearchPatterns, NStepPassesShrinkByOne) {
    ProbePlane pp(flat);
    pp.start(0, 0);
    searchNStep<P, 1>(pp.plane, 3);
    ASSERT_EQ(pp.probe.tried.size(), 24u);
    const Points firstPass = {{3, 3}, {3, 0}, {3, -3}, {0, -3}, {0, 3}, {-3, 3}, {-3, 0}, {-3, -3}};
    EXPECT_EQ(Points(pp.probe.tried.begin(), pp.probe.tried.begin() + 8), firstPass);
    EXPECT_EQ(pp.probe.tried[8], std::make_pair(2, 2));
    EXPECT_EQ(pp.probe.tried[16], std::make_pair(1, 1));

    // A pass's centre does not follow best; the next pass starts from it.
    ProbePlane moving([](int32_t x, int32_t y) { return 1000 - 10 * x - 10 * y; });
    moving.start(0, 0);
    searchNStep<P, 1>(moving.plane, 2);
    EXPECT_EQ(moving.probe.tried[7], std::make_pair(-2, -2));   // still around (0, 0)
    EXPECT_EQ(moving.probe.tried[8], std::make_pair(3, 3));     // around (2, 2)
    EXPECT_EQ(moving.best(), std::make_pair(3, 3));
}

TEST(SearchPatterns, LinesTryBothSidesOfTheirFixedStart) {
    ProbePlane h([](int32_t x, int32_t y) { return 1000 - x; });
    h.start(5, 7);
    h.plane.searchType = 6;
    h.plane.searchParam = 3;
    refineVector<P, 1>(h.plane);
    EXPECT_EQ(h.probe.tried, (Points{{4, 7}, {6, 7}, {3, 7}, {7, 7}, {2, 7}, {8, 7}}));
    EXPECT_EQ(h.best(), std::make_pair(8, 7));

    ProbePlane v(flat);
    v.start(5, 7);
    v.plane.searchType = 7;
    v.plane.searchParam = 2;
    refineVector<P, 1>(v.plane);
    EXPECT_EQ(v.probe.tried, (Points{{5, 6}, {5, 8}, {5, 5}, {5, 9}}));
}

TEST(SearchPatterns, HexagonFollowsWorkedExample) {
    ProbePlane pp([](int32_t x, int32_t y) { return 100 + (x - 9) * (x - 9) + (y - 4) * (y - 4); });
    pp.start(0, 0);
    searchHexagon<P, 1>(pp.plane, 16);
    EXPECT_EQ(pp.best(), std::make_pair(9, 4));
    const Points head = {{-2, 0}, {-1, 2}, {1, 2}, {2, 0}, {1, -2}, {-1, -2}, // first hexagon
                         {3, 2},  {4, 0},  {3, -2},                            // step 1 (d = 3)
                         {2, 4},  {4, 4},  {5, 2},                             // step 2 (d = 2)
                         {6, 4},  {7, 2},  {6, 0},                             // step 3
                         {8, 4},  {9, 2},  {8, 0},                             // step 4
                         {7, 6},  {9, 6},  {10, 4}};                           // nothing taken
    ASSERT_GE(pp.probe.tried.size(), head.size());
    EXPECT_EQ(Points(pp.probe.tried.begin(), pp.probe.tried.begin() + long(head.size())), head);
    // Then the ring of radius 1 around (8, 4).
    EXPECT_EQ(pp.probe.tried.size(), head.size() + 8);
    EXPECT_EQ(pp.probe.tried[head.size()], std::make_pair(8, 3));
}

TEST(SearchPatterns, HexagonStepCountsAndDirections) {
    // Only (1, 2) of the first hexagon is taken (direction 2); with range 4
    // one further step tries directions 1, 2, 3 around it, then the ring.
    ProbePlane pp([](int32_t x, int32_t y) { return x == 1 && y == 2 ? 10 : 1000; });
    pp.start(0, 0);
    searchHexagon<P, 1>(pp.plane, 4);
    const Points expected = {{-2, 0}, {-1, 2}, {1, 2}, {2, 0}, {1, -2}, {-1, -2}, {0, 4}, {2, 4}, {3, 2},
                             {1, 1},  {1, 3},  {0, 2}, {2, 2}, {0, 1},  {0, 3},   {2, 1}, {2, 3}};
    EXPECT_EQ(pp.probe.tried, expected);

    // Directions wrap: a winning direction 0 continues with 5, 0, 1.
    ProbePlane wrap([](int32_t x, int32_t y) { return y == 0 ? 1000 + 10 * x : 2000; });
    wrap.start(0, 0);
    searchHexagon<P, 1>(wrap.plane, 6);
    // First hexagon: only (-2, 0) is taken; the step tries (-3, -2), (-4, 0), (-3, 2).
    ASSERT_GE(wrap.probe.tried.size(), 9u);
    EXPECT_EQ(wrap.probe.tried[6], std::make_pair(-3, -2));
    EXPECT_EQ(wrap.probe.tried[7], std::make_pair(-4, 0));
    EXPECT_EQ(wrap.probe.tried[8], std::make_pair(-3, 2));

    // Range 8 allows at most three steps after the first hexagon.
    ProbePlane far([](int32_t x, int32_t y) { return 100000 - 100 * x + std::abs(y) * 1000; });
    far.start(0, 0);
    searchHexagon<P, 1>(far.plane, 8);
    EXPECT_EQ(far.probe.tried.size(), 6u + 3 * 3 + 8);
}

TEST(SearchPatterns, MultiHexagonKeepsItsCentre) {
    ProbePlane pp(flat);
    pp.start(3, -2);
    searchUmh<P, 1>(pp.plane, 2, 3, -2);
    const Points head = {{2, -2}, {4, -2}, {3, -3}, {3, -1}, {-1, 0}, {-1, -1}};
    ASSERT_EQ(pp.probe.tried.size(), 4u + 16 + 6 + 8);
    EXPECT_EQ(Points(pp.probe.tried.begin(), pp.probe.tried.begin() + 6), head);
    EXPECT_EQ(pp.probe.tried[19], std::make_pair(5, -5)); // (2, -3) at scale 1

    // Range 16: crosses at 1, 3, ..., 15 and the pattern at scales 1 to 4.
    ProbePlane wide(flat);
    wide.start(0, 0);
    searchUmh<P, 1>(wide.plane, 16, 0, 0);
    EXPECT_EQ(wide.probe.tried.size(), 16u + 16 + 64 + 6 + 8);
    EXPECT_EQ(wide.probe.tried[14], std::make_pair(-15, 0));
    EXPECT_EQ(wide.probe.tried[32 + 48 + 11], std::make_pair(0, 16)); // (0, 4) at scale 4

    // The crosses stay around the centre passed in while best moves.
    ProbePlane moving([](int32_t x, int32_t y) { return 1000 - 5 * x + std::abs(y); });
    moving.start(0, 0);
    searchUmh<P, 1>(moving.plane, 6, 0, 0);
    EXPECT_EQ(Points(moving.probe.tried.begin(), moving.probe.tried.begin() + 6),
              (Points{{-1, 0}, {1, 0}, {-3, 0}, {3, 0}, {-5, 0}, {5, 0}}));
}

TEST(SearchPatterns, DiamondOrderAndDirectionState) {
    ProbePlane none(flat);
    none.start(0, 0);
    stepDiamond<P, 1>(none.plane, 3);
    EXPECT_EQ(none.probe.tried,
              (Points{{3, 0}, {-3, 0}, {0, 3}, {0, -3}, {3, 3}, {-3, 3}, {3, -3}, {-3, -3}}));

    // The worked example: right taken, down cheaper, then (-4, 4) cross-axis;
    // the next pass tries left and the left diagonals only.
    ProbePlane ex([](int32_t x, int32_t y) {
        if (x == 4 && y == 0) return 900;
        if (x == 0 && y == 4) return 800;
        if (x == -4 && y == 4) return 700;
        return 1000;
    });
    ex.start(0, 0);
    stepDiamond<P, 1>(ex.plane, 4);
    EXPECT_EQ(ex.best(), std::make_pair(-4, 4));
    EXPECT_EQ(ex.probe.tried, (Points{{4, 0}, {-4, 0}, {0, 4}, {0, -4}, {4, 4}, {-4, 4}, {-8, 4}, {-8, 8}, {-8, 0}}));

    // After a diagonal move to the lower right the previous position is
    // never tried: right, down, then (1, 1), (-1, 1), (1, -1).
    ProbePlane diag([](int32_t x, int32_t y) { return x == 2 && y == 2 ? 500 : 1000; });
    diag.start(0, 0);
    stepDiamond<P, 1>(diag.plane, 2);
    EXPECT_EQ(Points(diag.probe.tried.begin() + 8, diag.probe.tried.end()),
              (Points{{4, 2}, {2, 4}, {4, 4}, {0, 4}, {4, 0}}));

    // States 9 and 10 have their own diagonal orders.
    ProbePlane upRight([](int32_t x, int32_t y) { return x == 1 && y == -1 ? 500 : 1000; });
    upRight.start(0, 0);
    stepDiamond<P, 1>(upRight.plane, 1);
    EXPECT_EQ(Points(upRight.probe.tried.begin() + 8, upRight.probe.tried.end()),
              (Points{{2, -1}, {1, -2}, {2, 0}, {0, -2}, {2, -2}}));
    ProbePlane upLeft([](int32_t x, int32_t y) { return x == -1 && y == -1 ? 500 : 1000; });
    upLeft.start(0, 0);
    stepDiamond<P, 1>(upLeft.plane, 1);
    EXPECT_EQ(Points(upLeft.probe.tried.begin() + 8, upLeft.probe.tried.end()),
              (Points{{-2, -1}, {-1, -2}, {-2, -2}, {-2, 0}, {0, -2}}));
}

TEST(SearchPatterns, DiamondKeepsMovingAlongAFallingSurface) {
    ProbePlane pp([](int32_t x, int32_t y) { return 1000 - x + 5 * std::abs(y); }, 20);
    pp.start(0, 0);
    stepDiamond<P, 1>(pp.plane, 1);
    EXPECT_EQ(pp.best(), std::make_pair(19, 0)); // stopped by maxVx = 20
}

TEST(SearchPatterns, PointsOutsideTheBoundsCostNothing) {
    ProbePlane pp(flat, 3);
    pp.plane.minVx = 0;
    pp.plane.maxVx = 1; // only x = 0 is allowed
    pp.start(0, 0);
    stepDiamond<P, 1>(pp.plane, 5); // every point lies outside
    EXPECT_TRUE(pp.probe.tried.empty());
    searchHexagon<P, 1>(pp.plane, 8);
    for (const auto &[x, y] : pp.probe.tried)
        EXPECT_EQ(x, 0);
}

TEST(SearchPatterns, HugeParametersEndQuickly) {
    // A huge range or radius tries only what the bounds hold.
    for (int type : {0, 1, 2, 3, 5, 6, 7}) {
        ProbePlane pp(flat, 4);
        pp.start(0, 0);
        pp.plane.searchType = type;
        pp.plane.searchParam = INT32_MAX;
        refineVector<P, 1>(pp.plane);
        for (const auto &[x, y] : pp.probe.tried) {
            EXPECT_TRUE(x >= -4 && x < 4 && y >= -4 && y < 4) << type;
        }
        EXPECT_LE(pp.probe.tried.size(), 2000u) << type;
    }
}

TEST(SearchPatterns, StartOutsideTheBoundsStillReachesTheFarEdge) {
    // The zero vector is taken without a range test, so with a field shift
    // of 2 below a block on the last row (no vertical padding) the search
    // starts two rows past the bounds; a step of 12 from there still lands
    // on the last allowed row, y = minVy.
    struct Case {
        int32_t type, param;
    };
    const Case cases[] = {{1, 12}, {3, 12}, {7, 12}};
    for (const Case &c : cases) {
        ProbePlane pp([](int32_t x, int32_t y) { return x == 0 && y == -10 ? 1 : 1000; });
        pp.plane.minVx = -2;
        pp.plane.maxVx = 2;
        pp.plane.minVy = -10;
        pp.plane.maxVy = 0;
        pp.start(0, 2);
        pp.plane.searchType = c.type;
        pp.plane.searchParam = c.param;
        refineVector<P, 1>(pp.plane);
        EXPECT_EQ(pp.best(), std::make_pair(0, -10)) << "type " << c.type;
        EXPECT_EQ(pp.plane.bestCost, 1) << "type " << c.type;
    }
}

} // namespace
} // namespace qn::test
