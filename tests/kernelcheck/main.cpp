// The kernelcheck executable: one test per registered kernel row.
#include "kernelcheck/kernelcheck.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Holds bare pointers and owns nothing, so the families and their rows must stay in place until
// the last test has run.
class RowTest : public testing::Test {
public:
    RowTest(const qn::kc::Family *family, const qn::kc::Row *row) : family_(family), row_(row) {}
    void TestBody() override {
        const qn::kc::CheckResult r = qn::kc::checkRow(*family_, *row_);
        if (r.status == qn::kc::CheckResult::Skipped)
            GTEST_SKIP() << family_->name << " " << row_->name << " " << r.message;
        if (r.status == qn::kc::CheckResult::Failed)
            FAIL() << r.message;
        // Reached only by rows that passed: the skip and failure macros above return from the
        // method.
        RecordProperty("cases", r.cases);
    }

private:
    const qn::kc::Family *family_;
    const qn::kc::Row *row_;
};

} // namespace

// --family=NAME and --kernel=TEXT narrow the run (shorthands for a gtest filter).
void applyShorthands(int *argc, char **argv) {
    std::string family = "*", kernel = "*";
    int kept = 1;
    // Arguments that are not shorthands move down over the removed ones, so gtest later sees a
    // list without gaps. A repeated shorthand takes its last value.
    for (int i = 1; i < *argc; i++) {
        if (std::strncmp(argv[i], "--family=", 9) == 0)
            family = argv[i] + 9;
        else if (std::strncmp(argv[i], "--kernel=", 9) == 0)
            kernel = std::string("*") + (argv[i] + 9) + "*";
        else
            argv[kept++] = argv[i];
    }
    *argc = kept;
    // For example, --family=sad --kernel=16x16 gives kernelcheck_sad.*16x16*. This is set before
    // InitGoogleTest parses the command line, so an explicit --gtest_filter still overrides it.
    if (family != "*" || kernel != "*")
        testing::GTEST_FLAG(filter) = "kernelcheck_" + family + "." + kernel;
}

int main(int argc, char **argv) {
    qn::kc::initSeed(&argc, argv);
    applyShorthands(&argc, argv);
    testing::InitGoogleTest(&argc, argv);
    std::printf("kernelcheck seed %llu (rerun with --seed=%llu)\n", (unsigned long long)qn::kc::seed(),
                (unsigned long long)qn::kc::seed());
    for (const qn::kc::Family &f : qn::kc::families()) {
        const std::string suite = "kernelcheck_" + f.name;
        // Registration has to finish before RUN_ALL_TESTS. The factories keep references to the
        // family and row, not copies.
        for (const qn::kc::Row &r : f.rows) {
            testing::RegisterTest(suite.c_str(), r.name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                                  [&f, &r]() -> testing::Test * { return new RowTest(&f, &r); });
        }
    }
    return RUN_ALL_TESTS();
}
