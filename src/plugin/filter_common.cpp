/*
 * Hands the host a filter's video info at init, reads optional arguments with a fallback, and
 * words exceptions as error text. The readers share one pattern: the host flags a failed lookup in
 * err, and the value counts only when err is zero, so a missing key is never an error here.
 */
#include "plugin/filter_common.h"

#include <stdexcept>

namespace qn {

void VS_CC filterInitVi(VSMap *, VSMap *, void **instanceData, VSNode *node, VSCore *, const VSAPI *vsapi) {
    const FilterHeadVi *head = static_cast<const FilterHeadVi *>(*instanceData);
    vsapi->setVideoInfo(head->vi, 1, node);
}

void VS_CC filterInitEmbeddedVi(VSMap *, VSMap *, void **instanceData, VSNode *node, VSCore *, const VSAPI *vsapi) {
    const FilterHeadEmbeddedVi *head = static_cast<const FilterHeadEmbeddedVi *>(*instanceData);
    vsapi->setVideoInfo(&head->vi, 1, node);
}

int32_t argInt(const VSAPI *vsapi, const VSMap *in, const char *key, int32_t def, bool *present) noexcept {
    int err = 0;
    // Passing &err is what makes the argument optional; without it the host treats a missing key
    // as fatal.
    const int64_t v = vsapi->propGetInt(in, key, 0, &err);
    if (present)
        *present = !err;
    // Saturating keeps the sign and size plausible: 5000000000 becomes 2147483647, where a plain
    // cast would wrap to 705032704.
    return err ? def : saturateInt32(v);
}

double argFloat(const VSAPI *vsapi, const VSMap *in, const char *key, double def, bool *present) noexcept {
    int err = 0;
    const double v = vsapi->propGetFloat(in, key, 0, &err);
    if (present)
        *present = !err;
    return err ? def : v;
}

bool argBool(const VSAPI *vsapi, const VSMap *in, const char *key, bool def, bool *present) noexcept {
    int err = 0;
    const int64_t v = vsapi->propGetInt(in, key, 0, &err);
    if (present)
        *present = !err;
    return err ? def : v != 0;
}

VSNodeRef *argNode(const VSAPI *vsapi, const VSMap *in, const char *key) noexcept {
    int err = 0;
    VSNodeRef *node = vsapi->propGetNode(in, key, 0, &err);
    return err ? nullptr : node;
}

void guardMessage(char *buf, size_t size, const char *filterName, std::exception_ptr e) noexcept {
    const char *name = filterName ? filterName : "Quarnel";
    try {
        // Rethrowing recovers the exception's type, so e must not be null. bad_alloc derives from
        // std::exception and has to be caught first.
        std::rethrow_exception(e);
    } catch (const std::bad_alloc &) {
        std::snprintf(buf, size, "%s: out of memory.", name);
    } catch (const std::exception &x) {
        std::snprintf(buf, size, "%s: internal error: %s", name, x.what());
    } catch (...) {
        std::snprintf(buf, size, "%s: internal error.", name);
    }
}

} // namespace qn
