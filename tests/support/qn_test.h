// Test support: a host core with plugins loaded, clips made from memory,
// invoke helpers and frame access, so that a filter test reads like a script.
//
//   qn::test::Core core;                         // all hardware threads; Core core(1) for one
//   ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
//   VSNodeRef *clip = core.makeClip(pfYUV420P8, 64, 48, 10,
//       [](int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
//           for (int y = 0; y < h; y++)
//               for (int x = 0; x < w; x++)
//                   p[y * stride + x] = uint8_t(x + y + n);
//       });
//   auto super = core.invoke("qn", "Super", {{"clip", clip}, {"pel", 2}});
//   ASSERT_TRUE(super.ok()) << super.error;
//   qn::test::Frame f = core.getFrame(super.clip, 0);
//   EXPECT_EQ(f.propInt("Super_pel"), 2);
//   EXPECT_EQ(core.frameError(super.clip, 3), "");        // "" when the frame is produced
//
// Ownership: every node that makeClip, invoke and own() return belongs to the
// Core and is released when it is destroyed (release() frees one early). A
// Frame holds one frame reference and releases it itself; destroy every Frame
// before its Core. Frame callbacks of makeClip generators run on pool threads,
// several at once: they must be safe to call concurrently. A Core object itself
// is used from one test thread (its bookkeeping is not locked); the host
// behind it is thread-safe.
//
// The host is strict: a broken protocol (a frame of the wrong size, a map read
// after an error was set, a getter without an error pointer that fails) is a
// fatal message and an abort, so such faults show up as a crashed test with
// the host's explanation on stderr.
#ifndef QN_TEST_SUPPORT_H
#define QN_TEST_SUPPORT_H

#include "vsapi3.h"
#include "qnhost.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace qn::test {

// One argument value: integers (and bool), floats, strings as data, nodes,
// frames, and arrays of them. An empty vector gives a key with no values.
class Value {
public:
    template <std::integral T>
    Value(T v) : type_(ptInt), ints_{int64_t(v)} {}
    template <typename T>
        requires std::is_enum_v<T>
    Value(T v) : type_(ptInt), ints_{int64_t(v)} {}
    template <std::floating_point T>
    Value(T v) : type_(ptFloat), floats_{double(v)} {}
    Value(const char *s) : type_(ptData), data_{std::string(s)} {}
    Value(std::string s) : type_(ptData), data_{std::move(s)} {}
    Value(VSNodeRef *n) : type_(ptNode), nodes_{n} {}
    Value(const VSFrameRef *f) : type_(ptFrame), frames_{f} {}
    Value(std::vector<int64_t> v) : type_(ptInt), ints_(std::move(v)) {}
    Value(const std::vector<int> &v) : type_(ptInt), ints_(v.begin(), v.end()) {}
    Value(std::vector<double> v) : type_(ptFloat), floats_(std::move(v)) {}
    Value(std::vector<std::string> v) : type_(ptData), data_(std::move(v)) {}
    Value(std::vector<VSNodeRef *> v) : type_(ptNode), nodes_(std::move(v)) {}
    // Binary data, which may hold zero bytes.
    static Value bytes(const void *p, size_t size);

    // Sets the values on map under key (replacing what is there).
    void setOn(VSMap *map, const char *key, const VSAPI *api) const;

private:
    Value() = default;
    char type_ = ptUnset;
    std::vector<int64_t> ints_;
    std::vector<double> floats_;
    std::vector<std::string> data_;
    std::vector<VSNodeRef *> nodes_;
    std::vector<const VSFrameRef *> frames_;
};

struct Arg {
    std::string key;
    Value value;
};
using Args = std::vector<Arg>;

// The arguments with each change replacing the argument of its name (or
// added after the others).
Args with(Args a, const Args &changes);

// What invoke answered: the "clip" it returned (owned by the Core), or the
// error text. map holds the rest of the answer when there was no error (owned
// by the Core too), for functions that return more than a clip; a single
// "clip" is moved out of it, so release(clip) frees that node.
struct Result {
    VSNodeRef *clip = nullptr;
    std::string error;
    const VSMap *map = nullptr;
    bool ok() const { return error.empty(); }
};

// Fills one plane of frame n of a clip made from memory; width and height are
// the plane's own (subsampled) size in samples, stride is in bytes.
using PlaneFill = std::function<void(int n, int plane, uint8_t *ptr, ptrdiff_t stride, int width, int height)>;
// Sets frame properties of frame n of a clip made from memory.
using PropFill = std::function<void(int n, VSMap *props, const VSAPI *api)>;

// One frame reference, released on destruction.
class Frame {
public:
    Frame() = default;
    Frame(const VSFrameRef *f, const VSAPI *api) : f_(f), api_(api) {}
    Frame(Frame &&o) noexcept : f_(o.f_), api_(o.api_) { o.f_ = nullptr; }
    Frame &operator=(Frame &&o) noexcept;
    Frame(const Frame &) = delete;
    Frame &operator=(const Frame &) = delete;
    ~Frame();

    explicit operator bool() const { return f_ != nullptr; }
    const VSFrameRef *get() const { return f_; }
    const VSFormat *format() const;
    int numPlanes() const;
    int width(int plane = 0) const;
    int height(int plane = 0) const;
    ptrdiff_t stride(int plane = 0) const;
    const uint8_t *read(int plane = 0) const;
    const uint8_t *row(int plane, int y) const { return read(plane) + stride(plane) * y; }
    // Sample at (x, y) of a plane, as stored (1, 2 or 4 bytes; 4-byte samples as raw bits).
    uint32_t sample(int plane, int x, int y) const;
    const VSMap *props() const;

    std::optional<int64_t> propInt(const char *key, int index = 0) const;
    std::optional<double> propFloat(const char *key, int index = 0) const;
    std::optional<std::string> propData(const char *key, int index = 0) const;  // binary-safe
    int propCount(const char *key) const;  // -1 when the key is missing
    char propType(const char *key) const;

private:
    const VSFrameRef *f_ = nullptr;
    const VSAPI *api_ = nullptr;
};

// A host core; see the top of this file.
class Core {
public:
    explicit Core(int threads = 0);
    ~Core();
    Core(const Core &) = delete;
    Core &operator=(const Core &) = delete;

    VSCore *core() const { return core_; }
    const VSAPI *api() const { return api_; }

    // Loads a plugin library; returns "" or the host's error text.
    std::string loadPlugin(const char *path);

    // A clip whose frames come from fill (null: all samples zero) and props.
    // fpsNum/fpsDen 0/0 make a clip without a frame rate.
    VSNodeRef *makeClip(int formatId, int width, int height, int numFrames, PlaneFill fill = {},
                        PropFill props = {}, int64_t fpsNum = 25, int64_t fpsDen = 1);
    // The same with a format registered on the fly (any family, sample type,
    // bit depth and subsampling the host accepts).
    VSNodeRef *makeClip(const VSFormat *format, int width, int height, int numFrames, PlaneFill fill = {},
                        PropFill props = {}, int64_t fpsNum = 25, int64_t fpsDen = 1);
    const VSFormat *format(int presetId) const;

    // Calls function name of the plugin given by namespace ("qn", "std") or
    // identifier ("com.pellimor.quarnel"). A missing plugin is an error result.
    Result invoke(const char *pluginNsOrId, const char *name, const Args &args);

    // Frame n of clip, or an empty Frame when it failed (frameError tells why).
    Frame getFrame(VSNodeRef *clip, int n);
    // "" when frame n is produced, otherwise the host's error message.
    std::string frameError(VSNodeRef *clip, int n);
    // Requests all the frames ns at once (asynchronously, so the pool works on
    // them together) and waits for every one; a failed frame is an empty Frame,
    // with its message in *errors when given.
    std::vector<Frame> getFramesAtOnce(VSNodeRef *clip, const std::vector<int> &ns,
                                       std::vector<std::string> *errors = nullptr);

    const VSVideoInfo &videoInfo(VSNodeRef *clip) const { return *api_->getVideoInfo(clip); }

    // Hands a node reference to the Core, which frees it at destruction.
    VSNodeRef *own(VSNodeRef *node);
    // Frees one owned reference now.
    void release(VSNodeRef *node);

private:
    VSCore *core_ = nullptr;
    const VSAPI *api_ = nullptr;
    std::vector<VSNodeRef *> owned_;
    std::vector<VSMap *> maps_;
};

// "" when the frames are equal in format, size, and every sample of every
// plane; otherwise a description of the first difference. Properties are not
// compared.
std::string compareFrames(const Frame &a, const Frame &b);
// The same over every frame of two clips (and their lengths).
std::string compareClips(Core &core, VSNodeRef *a, VSNodeRef *b);
// A hash of the visible samples of every plane (padding excluded).
uint64_t frameHash(const Frame &f);
// PSNR of plane 0 of two frames of one format over the samples `margin` in
// from every edge, against the format's largest sample; 99 when equal there.
double interiorPsnr(const Frame &a, const Frame &b, int margin = 16);

// Fill patterns for makeClip; bits above 8 write two-byte samples.
PlaneFill constantFill(uint32_t value, int bits = 8);
// Deterministic pseudo-random samples in [0, 2^bits), different for each frame and plane.
PlaneFill noiseFill(int bits, uint32_t seed = 1);

// Live host objects in the process; compare before and after a test.
struct Live {
    int64_t frames, nodes, maps, funcs, cores;
    bool operator==(const Live &) const = default;
};
Live liveObjects();

} // namespace qn::test

#endif
