/*
 * Resizes images of 8-bit, 16-bit or float samples and turns stored pixels upright. The public
 * resize picks the sample type, then the channel count, and lands in one template instance that
 * works through the width and then the height, skipping an axis whose size stays the same. Both
 * passes take their weights from the same builder and share out rows to threads that read common
 * input and write separate output rows. Rows are taken as packed, without padding.
 */
#include "src/media/photo/resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <sched.h>
#include <thread>
#include <type_traits>

namespace tovix::media::photo {

namespace {

constexpr double lanczos_support = 3.0;
// Integer weights are scaled by 2^22, so 1.0 is stored as 4194304; the integer clamp functions
// undo the same shift.
constexpr int precision_bits = 22;

double sinc(double x)
{
    // sin(x) / x would be 0 / 0 here; the limit is 1.
    if (x == 0.0)
        return 1.0;
    x *= std::numbers::pi;
    return std::sin(x) / x;
}

double lanczos3(double x)
{
    // The second sinc is the window: it falls to zero at 3, where the filter is cut off, so there
    // is no jump.
    return std::abs(x) < lanczos_support ? sinc(x) * sinc(x / lanczos_support) : 0.0;
}

// For each output position: the first input index and its weights.
template<typename Weight>
struct AxisWeights {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    // Slot o of weights starts at o * stride; only its first count[o] entries are used, and entry
    // i belongs to input first[o] + i.
    std::uint32_t stride { 0 };
    std::vector<Weight> weights;
};

template<typename Weight>
AxisWeights<Weight> axis_weights(std::uint32_t in_size, std::uint32_t out_size)
{
    double scale = double(in_size) / out_size;
    // Shrinking widens the filter so that inputs between the output positions still contribute;
    // enlarging keeps it at three inputs a side. 64 to 16 gives scale 4, support 12 and stride 25.
    double filter_scale = std::max(scale, 1.0);
    double support = lanczos_support * filter_scale;
    AxisWeights<Weight> axis;
    axis.stride = std::uint32_t(std::ceil(support) * 2 + 1);
    axis.first.resize(out_size);
    axis.count.resize(out_size);
    axis.weights.assign(std::size_t(out_size) * axis.stride, Weight {});
    std::vector<double> k(axis.stride);
    for (std::uint32_t o = 0; o < out_size; ++o) {
        // Half-pixel centres line the two grids up. For 64 to 16, output 7 has centre 30 and reads
        // inputs 18 to 41, 24 in all; output 0 has centre 2 and is cut at the border to inputs 0
        // to 13.
        double center = (o + 0.5) * scale;
        auto lo = std::int64_t(std::max(0.0, std::floor(center - support + 0.5)));
        auto hi = std::min<std::int64_t>(in_size, std::int64_t(center + support + 0.5));
        // The clamp keeps the writes below inside k and inside this position's slot.
        auto n = std::uint32_t(std::clamp<std::int64_t>(hi - lo, 0, axis.stride));
        double total = 0;
        for (std::uint32_t i = 0; i < n; ++i)
            total += k[i] = lanczos3((double(lo + i) - center + 0.5) / filter_scale);
        // Avoids dividing by zero when the weights add up to nothing.
        if (total == 0)
            total = 1;
        axis.first[o] = std::uint32_t(lo);
        axis.count[o] = n;
        for (std::uint32_t i = 0; i < n; ++i) {
            // Dividing by the sum keeps a flat colour flat, also at borders where part of the
            // filter is missing.
            double w = k[i] / total;
            if constexpr (std::is_floating_point_v<Weight>)
                axis.weights[std::size_t(o) * axis.stride + i] = Weight(w);
            else
                axis.weights[std::size_t(o) * axis.stride + i] = Weight(std::lround(w * (1 << precision_bits)));
        }
    }
    return axis;
}

// The general case serves 16-bit samples: 65535 x 2^22 is far beyond 32 bits, so sums take 64.
template<typename T>
struct SampleTraits {
    using Weight = std::int32_t;
    using Sum = std::int64_t;
    static T clamp(Sum sum)
    {
        constexpr Sum max = std::numeric_limits<T>::max();
        // Half a unit is added before the shift to round to nearest. The filter's negative lobes
        // can push a sum below zero or above the maximum, hence the clamp.
        Sum value = (sum + (Sum(1) << (precision_bits - 1))) >> precision_bits;
        return T(std::clamp<Sum>(value, 0, max));
    }
};

// 8-bit sums stay within 32 bits: 255 x 2^22 x the sum of positive weights.
template<>
struct SampleTraits<std::uint8_t> {
    using Weight = std::int32_t;
    using Sum = std::int32_t;
    // 255 x 2^22 is 1069547520, about half of the int32 range.
    static std::uint8_t clamp(Sum sum) { return std::uint8_t(std::clamp((sum + (1 << (precision_bits - 1))) >> precision_bits, 0, 255)); }
};

template<>
struct SampleTraits<float> {
    using Weight = float;
    using Sum = float;
    // Not bounded here: ringing can leave values outside 0 to 1, which the later conversion to 8
    // bits clamps.
    static float clamp(float sum) { return sum; }
};

unsigned worker_count(std::uint64_t work)
{
    cpu_set_t set;
    unsigned cores = sched_getaffinity(0, sizeof set, &set) == 0 ? unsigned(CPU_COUNT(&set)) : 1;
    // Small images are not worth a thread.
    unsigned useful = unsigned(std::max<std::uint64_t>(1, work / 262'144));
    return std::clamp(std::min(cores, useful), 1u, 16u);
}

template<typename F>
void in_bands(std::uint32_t rows, std::uint64_t work, F const& band)
{
    unsigned workers = std::min<unsigned>(worker_count(work), std::max<std::uint32_t>(rows, 1));
    if (workers <= 1) {
        band(0, rows);
        return;
    }
    // The threads are joined when this vector is destroyed at the return, so the references they
    // capture outlive them.
    std::vector<std::jthread> threads;
    for (unsigned i = 1; i < workers; ++i)
        threads.emplace_back([&, i] { band(std::uint32_t(std::uint64_t(rows) * i / workers), std::uint32_t(std::uint64_t(rows) * (i + 1) / workers)); });
    // The calling thread takes the first band. 10 rows over 3 workers split as 0-3, 3-6 and 6-10,
    // without gap or overlap.
    band(0, std::uint32_t(rows / workers));
}

template<typename T, unsigned C>
Image resample(Image const& in, std::uint32_t out_w, std::uint32_t out_h)
{
    using Traits = SampleTraits<T>;
    using Weight = typename Traits::Weight;
    using Sum = typename Traits::Sum;
    auto const* src = reinterpret_cast<T const*>(in.pixels.data());

    // Horizontal: every input row to out_w pixels.
    Image wide { out_w, in.height, in.layout, {} };
    // The vertical pass reads from here: either the untouched input or the horizontal result.
    T const* rows = src;
    if (out_w != in.width) {
        auto axis = axis_weights<Weight>(in.width, out_w);
        wide.pixels.resize(wide.row_bytes() * in.height);
        auto* dst = reinterpret_cast<T*>(wide.pixels.data());
        in_bands(in.height, std::uint64_t(out_w) * in.height * axis.stride, [&](std::uint32_t y0, std::uint32_t y1) {
            for (std::uint32_t y = y0; y < y1; ++y) {
                T const* row = src + std::size_t(y) * in.width * C;
                T* out = dst + std::size_t(y) * out_w * C;
                for (std::uint32_t x = 0; x < out_w; ++x) {
                    Weight const* k = axis.weights.data() + std::size_t(x) * axis.stride;
                    T const* p = row + std::size_t(axis.first[x]) * C;
                    Sum sum[C] = {};
                    for (std::uint32_t i = 0; i < axis.count[x]; ++i, p += C) {
                        for (unsigned c = 0; c < C; ++c)
                            sum[c] += Sum(p[c]) * k[i];
                    }
                    for (unsigned c = 0; c < C; ++c)
                        out[std::size_t(x) * C + c] = Traits::clamp(sum[c]);
                }
            }
        });
        rows = reinterpret_cast<T const*>(wide.pixels.data());
    }
    if (out_h == in.height) {
        if (out_w == in.width)
            return in;
        return wide;
    }

    // Vertical: out_h rows, each mixing a run of the horizontal rows.
    Image out { out_w, out_h, in.layout, {} };
    out.pixels.resize(out.row_bytes() * out_h);
    auto axis = axis_weights<Weight>(in.height, out_h);
    auto* dst = reinterpret_cast<T*>(out.pixels.data());
    std::size_t row_values = std::size_t(out_w) * C;
    in_bands(out_h, std::uint64_t(out_w) * out_h * axis.stride, [&](std::uint32_t y0, std::uint32_t y1) {
        // Each band has its own accumulator row, so threads do not share it. Whole input rows are
        // added in turn, which walks memory in order.
        std::vector<Sum> sums(row_values);
        for (std::uint32_t y = y0; y < y1; ++y) {
            std::fill(sums.begin(), sums.end(), Sum {});
            Weight const* k = axis.weights.data() + std::size_t(y) * axis.stride;
            for (std::uint32_t i = 0; i < axis.count[y]; ++i) {
                T const* row = rows + std::size_t(axis.first[y] + i) * row_values;
                Weight w = k[i];
                for (std::size_t v = 0; v < row_values; ++v)
                    sums[v] += Sum(row[v]) * w;
            }
            T* line = dst + std::size_t(y) * row_values;
            for (std::size_t v = 0; v < row_values; ++v)
                line[v] = Traits::clamp(sums[v]);
        }
    });
    return out;
}

template<typename T>
Image resample_typed(Image const& in, std::uint32_t w, std::uint32_t h)
{
    switch (channels_of(in.layout)) {
    case 1:
        return resample<T, 1>(in, w, h);
    case 2:
        return resample<T, 2>(in, w, h);
    case 3:
        return resample<T, 3>(in, w, h);
    default:
        return resample<T, 4>(in, w, h);
    }
}

}

Image resample_lanczos3(Image const& in, std::uint32_t width, std::uint32_t height)
{
    switch (sample_bytes_of(in.layout)) {
    case 1:
        return resample_typed<std::uint8_t>(in, width, height);
    case 2:
        return resample_typed<std::uint16_t>(in, width, height);
    default:
        return resample_typed<float>(in, width, height);
    }
}

bool swaps_sides(Orientation orientation)
{
    // Values from 5 up are the four quarter turns, mirrored or not.
    return std::uint8_t(orientation) >= 5;
}

Image apply_orientation(Image in, Orientation orientation)
{
    if (orientation == Orientation::Upright)
        return in;
    bool swap = swaps_sides(orientation);
    Image out { swap ? in.height : in.width, swap ? in.width : in.height, in.layout, {} };
    out.pixels.resize(in.pixels.size());
    std::size_t bpp = in.pixel_bytes();
    std::uint32_t W = out.width, H = out.height;
    // For each upright pixel (x, y), where it is stored.
    auto source = [&](std::uint32_t x, std::uint32_t y) -> std::pair<std::uint32_t, std::uint32_t> {
        switch (orientation) {
        case Orientation::FlipHorizontal:
            return { W - 1 - x, y };
        case Orientation::Rotate180:
            return { W - 1 - x, H - 1 - y };
        case Orientation::FlipVertical:
            return { x, H - 1 - y };
        case Orientation::Rotate90FlipHorizontal:
            return { y, x };
        case Orientation::Rotate90:
            return { y, W - 1 - x };
        case Orientation::Rotate270FlipHorizontal:
            return { H - 1 - y, W - 1 - x };
        case Orientation::Rotate270:
            return { H - 1 - y, x };
        default:
            return { x, y };
        }
    };
    for (std::uint32_t y = 0; y < H; ++y) {
        for (std::uint32_t x = 0; x < W; ++x) {
            // For a stored 3 x 2 turned by Rotate90, W is 2 and upright (0, 0) reads stored (0,
            // 1), the start of the second row.
            auto [sx, sy] = source(x, y);
            std::copy_n(in.pixels.data() + (std::size_t(sy) * in.width + sx) * bpp, bpp, out.pixels.data() + (std::size_t(y) * W + x) * bpp);
        }
    }
    return out;
}

}
