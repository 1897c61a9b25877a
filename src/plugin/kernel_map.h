// Kernel keys, the read-only kernel maps and the selection rule.
//
// A family writes one constant table of {key, kernel} rows and turns it into a
// map at compile time:
//
//     constexpr KernelEntry<FooKernel> fooKernelTable[] = { {kernelKey(8, 8, 8, 0), foo8x8}, ... };
//     constinit const KernelMap<FooKernel> g_fooKernelMap = makeKernelMap<fooKernelTable>();
//
// The map is a sorted constant array, so it is complete before any dynamic
// initialiser of any file runs (no initialisation-order hazard) and can be read
// by any thread without a lock. find() returns null for a missing key, so a
// selector never throws; its caller reports the missing kernel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace qn {

using KernelKey = uint32_t;

// blockWidth << 24 | blockHeight << 16 | bitsPerSample << 8 | variant, with
// bitsPerSample 8 or 16 (eight times the bytes per sample).
constexpr KernelKey kernelKey(uint32_t blockWidth, uint32_t blockHeight, uint32_t bitsPerSample,
                              uint32_t variant) noexcept {
    return (blockWidth << 24) | (blockHeight << 16) | (bitsPerSample << 8) | variant;
}

// The block-copy family has no variant byte: width << 16 | height << 8 | bits.
constexpr uint32_t copyKernelKey(uint32_t blockWidth, uint32_t blockHeight, uint32_t bitsPerSample) noexcept {
    return (blockWidth << 16) | (blockHeight << 8) | bitsPerSample;
}

constexpr uint32_t kernelKeyWidth(KernelKey k) noexcept { return k >> 24; }
constexpr uint32_t kernelKeyHeight(KernelKey k) noexcept { return (k >> 16) & 0xFF; }
constexpr uint32_t kernelKeyBits(KernelKey k) noexcept { return (k >> 8) & 0xFF; }
constexpr uint32_t kernelKeyVariant(KernelKey k) noexcept { return k & 0xFF; }
// The same key with another variant (variant 0 names the portable form).
constexpr KernelKey kernelKeyWithVariant(KernelKey k, uint32_t variant) noexcept {
    return (k & ~0xFFu) | variant;
}

// Eight times the bytes per sample: 8 for 8-bit clips, 16 for 9 to 16 bits.
constexpr uint32_t kernelBitsForBytes(int bytesPerSample) noexcept {
    return bytesPerSample == 1 ? 8u : 16u;
}

template <typename Fn>
struct KernelEntry {
    KernelKey key;
    Fn fn;
};

template <typename Fn>
class KernelMap {
public:
    constexpr KernelMap() noexcept = default;
    constexpr KernelMap(const KernelEntry<Fn> *sorted, size_t count) noexcept : entries_(sorted), count_(count) {}

    // The kernel under key, or null when the map has none.
    constexpr Fn find(KernelKey key) const noexcept {
        size_t lo = 0, hi = count_;
        while (lo < hi) {
            const size_t mid = lo + (hi - lo) / 2;
            if (entries_[mid].key < key)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo < count_ && entries_[lo].key == key ? entries_[lo].fn : nullptr;
    }
    constexpr bool contains(KernelKey key) const noexcept { return find(key) != nullptr; }
    constexpr size_t size() const noexcept { return count_; }
    // Every entry once, in ascending key order.
    constexpr std::span<const KernelEntry<Fn>> entries() const noexcept { return {entries_, count_}; }

private:
    const KernelEntry<Fn> *entries_ = nullptr;
    size_t count_ = 0;
};

namespace detail {

template <typename Fn, size_t N>
constexpr size_t distinctKernelKeys(const KernelEntry<Fn> (&table)[N]) {
    size_t n = 0;
    for (size_t i = 0; i < N; i++) {
        bool seen = false;
        for (size_t j = 0; j < i; j++)
            seen = seen || table[j].key == table[i].key;
        n += seen ? 0 : 1;
    }
    return n;
}

template <size_t M, typename Fn, size_t N>
constexpr std::array<KernelEntry<Fn>, M> sortedKernelEntries(const KernelEntry<Fn> (&table)[N]) {
    std::array<KernelEntry<Fn>, M> out{};
    size_t n = 0;
    for (size_t i = 0; i < N; i++) {
        size_t pos = 0;
        while (pos < n && out[pos].key < table[i].key)
            pos++;
        if (pos < n && out[pos].key == table[i].key)
            continue; // a repeated key keeps its first row
        for (size_t k = n; k > pos; k--)
            out[k] = out[k - 1];
        out[pos] = table[i];
        n++;
    }
    return out;
}

template <const auto &Table>
inline constexpr auto kernelMapStorage = sortedKernelEntries<distinctKernelKeys(Table)>(Table);

} // namespace detail

// The map of a constant table (a constexpr array with static storage).
template <const auto &Table>
constexpr auto makeKernelMap() noexcept {
    using Entry = std::remove_cvref_t<decltype(Table[0])>;
    using Fn = decltype(Entry::fn);
    return KernelMap<Fn>(detail::kernelMapStorage<Table>.data(), detail::kernelMapStorage<Table>.size());
}

// Whether a block size and sample width fit the key fields at all.
constexpr bool kernelKeyFits(uint32_t blockWidth, uint32_t blockHeight, uint32_t bitsPerSample) noexcept {
    return blockWidth <= 0xFF && blockHeight <= 0xFF && bitsPerSample <= 0xFF;
}

// The selection rule. Start with the portable kernel (variant 0); when opt is
// set, try the family's further forms in its fixed order, each only when the
// feature set holds what the form needs: a hit replaces the choice, a miss
// keeps it. All state is local to the selector:
//
//     KernelSelection<FooKernel> s(g_fooKernelMap, w, h, bits);
//     if (opt)
//         s.tryVariant(g_fooKernelMap, 1).tryVariant(g_fooKernelMapAvx2, 2, g_cpuFeatures, CPU_FEATURE_AVX2);
//     return s.kernel; // null when the map has no portable kernel for the size
template <typename Fn>
struct KernelSelection {
    Fn kernel = nullptr;
    KernelKey key0 = 0;

    // Step 1: the portable kernel under the variant-0 key (null when missing).
    constexpr KernelSelection(const KernelMap<Fn> &portable, uint32_t blockWidth, uint32_t blockHeight,
                              uint32_t bitsPerSample) noexcept {
        if (kernelKeyFits(blockWidth, blockHeight, bitsPerSample)) {
            key0 = kernelKey(blockWidth, blockHeight, bitsPerSample, 0);
            kernel = portable.find(key0);
        }
    }

    // A further form: tried only when `features` holds every bit of `needed`,
    // and only once a portable kernel was found.
    constexpr KernelSelection &tryVariant(const KernelMap<Fn> &map, uint32_t variant, uint32_t features = 0,
                                          uint32_t needed = 0) noexcept {
        if (kernel && (features & needed) == needed) {
            if (Fn f = map.find(kernelKeyWithVariant(key0, variant)))
                kernel = f;
        }
        return *this;
    }
};

} // namespace qn
