// libFuzzer target: an analysis record and a vectors blob, both as a frame
// would carry them, read into a vector field and tested for usability.
//
// Input: 84 bytes of record, 8 bytes of thresholds (int32 thscd1, thscd2),
// then the blob. A refusal must say why and leave the field unusable; an
// accepted blob must have filled every block of every level from its bytes.
#include "analysis/vector_field.h"
#include "analysis/vectors_format.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Records describing more than this are not built: a consumer checks the
// record against its own clips first, and no picture the host makes needs
// more vectors than this bound allows.
constexpr int64_t kMaxBlobBytes = 16 << 20;

void check(bool ok) {
    if (!ok)
        std::abort();
}

void readOne(const qn::MVAnalysisData &record, int32_t thscd1, int32_t thscd2, const uint8_t *blob,
             int64_t blobSize) {
    std::string why;
    const bool plausible = qn::analysisDataPlausible(record, why);
    check(plausible || !why.empty());
    const int64_t expected = qn::vectorsBlobSizeFromRecord(record);
    if (plausible)
        check(expected >= qn::kBlobHeaderSize);
    if (!plausible || expected > kMaxBlobBytes) {
        qn::VectorFieldPyramid field;
        if (!plausible)
            check(!qn::vectorFieldPyramidInit(field, record));
        qn::vectorFieldPyramidDeinit(field);
        return;
    }

    qn::VectorFieldPyramid field;
    check(qn::vectorFieldPyramidInit(field, record));
    check(field.levelCount == record.levelCount && field.levels.size() == size_t(record.levelCount));
    int64_t sum = qn::kBlobHeaderSize;
    for (const qn::VectorFieldLevel &level : field.levels) {
        check(level.blockCount >= 0 && level.blocks.size() == size_t(level.blockCount));
        sum += qn::levelRecordSize(level.blockCount);
    }
    check(sum == expected);

    std::string error;
    field.valid = 1;
    const bool read = qn::updateFromBlob(field, blob, blobSize, error);
    if (!read) {
        check(!error.empty() && field.valid == 0);
        check(!qn::vectorsUsable(field, thscd1, thscd2));
    } else {
        check(blobSize >= expected);
        // Every vector came from the blob: the finest level's first block
        // lies right after the coarser records.
        int64_t p = qn::kBlobHeaderSize;
        for (int32_t L = field.levelCount - 1; L > 0; L--)
            p += qn::readBlobInt32(blob + p);
        const qn::VectorFieldLevel &finest = field.levels[0];
        if (finest.blockCount > 0) {
            qn::BlockVector v = qn::readBlockVector(blob + p + 4);
            check(std::memcmp(&v, &finest.blocks[0].vector, sizeof v) == 0);
        }
        const bool usable = qn::vectorsUsable(field, thscd1, thscd2);
        if (usable)
            check(field.valid == 1);
    }

    int64_t t1 = thscd1;
    int32_t t2 = thscd2;
    std::string scaleError;
    if (!qn::scaleSceneChangeThresholds(t1, t2, record, "Fuzz", scaleError))
        check(scaleError.rfind("Fuzz: ", 0) == 0);
    qn::vectorsUsable(field, t1, t2);
    qn::vectorFieldPyramidDeinit(field);
    qn::vectorFieldPyramidDeinit(field); // a second tear-down is harmless
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    constexpr size_t kHead = sizeof(qn::MVAnalysisData) + 8;
    if (size < kHead)
        return 0;
    qn::MVAnalysisData record;
    std::memcpy(&record, data, sizeof record);
    const int32_t thscd1 = qn::readBlobInt32(data + sizeof record);
    const int32_t thscd2 = qn::readBlobInt32(data + sizeof record + 4);
    // The blob in a buffer of its own size, so the sanitizer sees any read past it.
    const size_t blobSize = size - kHead;
    uint8_t *blob = blobSize ? static_cast<uint8_t *>(std::malloc(blobSize)) : nullptr;
    if (blobSize)
        std::memcpy(blob, data + kHead, blobSize);
    readOne(record, thscd1, thscd2, blob, int64_t(blobSize));

    // The divided record describes the sub-block level of the same blob.
    std::string why;
    if (qn::analysisDataPlausible(record, why) && record.blockWidth >= 4 && record.blockHeight >= 4)
        readOne(qn::dividedAnalysisData(record), thscd1, thscd2, blob, int64_t(blobSize));
    std::free(blob);
    return 0;
}
