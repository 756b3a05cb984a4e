/*
 * Finds the encoded samples of a time window in a video file, reads one batch of them and encodes
 * the answer as MessagePack. The file's first bytes choose between the Matroska and MP4 planners,
 * and both give a plan of sample positions and times, with no sample data. The batch reader then
 * walks the plan from the requested index and loads samples until the byte budget is reached. The
 * plan is made anew on every call, so a caller pages through a window by repeating the request
 * with a higher starting index and comparing it with the total.
 */
#include "src/media/decode_window.h"

#include "src/media/matroska.h"
#include "src/media/media_error.h"
#include "src/storage/msgpack_writer.h"

namespace tovix::media {

namespace {

using i128 = __int128;

std::int64_t clamp_i64(i128 v)
{
    // Pins values that do not fit to the nearest 64-bit limit, where a plain cast would wrap and
    // could change the sign.
    return v > INT64_MAX ? INT64_MAX : v < INT64_MIN ? INT64_MIN : std::int64_t(v);
}

}

std::vector<WindowSampleRef> window_sample_refs(SampleWindow const& window, std::uint32_t timescale)
{
    auto presentation = [](Mp4Sample const& s) { return i128(s.decode_time) + s.composition_offset; };
    i128 base = 0;
    // The first sample in decode order need not be shown first, so the minimum is taken over all
    // of them. At timescale 90000, presentation times 9000, 27000 and 18000 give base 9000 and
    // timestamps of 0, 200000 and 100000 microseconds.
    for (std::size_t i = 0; i < window.samples.size(); ++i)
        base = i == 0 ? presentation(window.samples[i]) : std::min(base, presentation(window.samples[i]));
    std::vector<WindowSampleRef> refs;
    refs.reserve(window.samples.size());
    for (auto const& sample : window.samples) {
        // The difference of two 64-bit times fits 65 bits; times a million, 86.
        i128 timestamp = (presentation(sample) - base) * 1'000'000 / timescale;
        // The order stays that of decoding, as a decoder needs it. The timescale must not be 0,
        // since it is the divisor.
        refs.push_back({ sample.offset, clamp_i64(timestamp), mul_div(sample.duration, 1'000'000, timescale), sample.size, sample.sync });
    }
    return refs;
}

Maybe<DecodeWindowPlan> decode_window_mp4(ByteSource& source, std::uint64_t start_ms, std::uint64_t max_ms)
{
    auto movie = TRY(read_movie(source, source.length()));
    if (!movie)
        return std::nullopt;
    Mp4Track const* video = nullptr;
    // The first video track decides: if it has no window or no known codec, later tracks are not
    // tried.
    for (auto const& track : movie->tracks) {
        if (track.handler == "vide"_box) {
            video = &track;
            break;
        }
    }
    if (!video)
        return std::nullopt;
    auto window = select_video_window(*video, start_ms, max_ms);
    if (!window)
        return std::nullopt;
    auto setup = decoder_config_from_stsd(video->stsd);
    if (!setup)
        return std::nullopt;
    return DecodeWindowPlan {
        .codec = std::move(setup->codec),
        .description = std::move(setup->description),
        .samples = window_sample_refs(*window, video->timescale),
        .lead_us = mul_div(std::min<std::uint64_t>(window->lead, INT64_MAX), 1'000'000, video->timescale),
        .coded_width = setup->coded_width,
        .coded_height = setup->coded_height,
        .rotation = track_rotation(video->tkhd),
    };
}

Result<bool> is_matroska_file(ByteSource& source)
{
    // A file too short for the magic number is simply not Matroska, not a read error.
    if (source.length() < 4)
        return false;
    std::uint8_t magic[4];
    TRY(source.read_at(0, magic));
    return be32(magic) == ebml::Header;
}

Maybe<VideoDecoderConfig> read_decode_window(std::filesystem::path const& path, WindowRequest const& request)
{
    auto file = TRY(FileSource::open(path));
    // Only the Matroska scan goes through the buffer. It borrows the file, so the file must
    // outlive it; sample data is later read from the file directly.
    BufferedSource buffered(*file);
    auto plan = TRY(TRY(is_matroska_file(*file)) ? decode_window_matroska(buffered, request.start_ms, request.max_ms)
                                                   : decode_window_mp4(*file, request.start_ms, request.max_ms));
    if (!plan)
        return std::nullopt;
    VideoDecoderConfig config {
        .codec = std::move(plan->codec),
        .description = std::move(plan->description),
        .coded_width = plan->coded_width,
        .coded_height = plan->coded_height,
        .rotation = plan->rotation,
        .lead_us = std::int64_t(std::min<std::uint64_t>(plan->lead_us, INT64_MAX)),
        .total = plan->samples.size(),
        .samples = {},
    };
    std::uint64_t bytes = 0;
    // A starting index at or past the end gives an empty batch, still with the configuration and
    // total.
    for (std::uint64_t i = request.from; i < plan->samples.size(); ++i) {
        auto const& ref = plan->samples[i];
        // The first sample of a batch is always sent; later ones while they fit.
        if (i != request.from && bytes + ref.size > request.max_bytes)
            break;
        // Tested before the buffer is allocated, and after the budget test, so an oversized sample
        // fails only the batch that would really include it.
        if (ref.size > max_window_sample_bytes)
            return fail(Error::invalid_argument(sample_too_large_text));
        Bytes data(ref.size);
        TRY(file->read_at(ref.offset, data));
        bytes += ref.size;
        // Timestamps are relative to the whole window, not to the batch, so consecutive batches
        // line up without adjustment.
        config.samples.push_back({ std::move(data), ref.timestamp_us, ref.duration_us, ref.key });
    }
    return config;
}

Bytes decode_window_msgpack(std::optional<VideoDecoderConfig> const& config)
{
    storage::MsgpackWriter writer;
    if (!config) {
        writer.write_nil();
        return writer.take();
    }
    // The header announces 8 entries and the reader takes exactly that many pairs, so adding or
    // removing a key here means changing the count. The same holds for the 4 of each sample below.
    writer.write_map_header(8);
    writer.write_str("codec");
    writer.write_str(config->codec);
    writer.write_str("description");
    writer.write_bin(config->description);
    writer.write_str("codedWidth");
    writer.write_uint(config->coded_width);
    writer.write_str("codedHeight");
    writer.write_uint(config->coded_height);
    writer.write_str("rotation");
    writer.write_uint(config->rotation);
    writer.write_str("leadUs");
    writer.write_int(config->lead_us);
    writer.write_str("total");
    writer.write_uint(config->total);
    writer.write_str("samples");
    writer.write_array_header(std::uint32_t(config->samples.size()));
    for (auto const& sample : config->samples) {
        writer.write_map_header(4);
        writer.write_str("data");
        writer.write_bin(sample.data);
        writer.write_str("timestampUs");
        writer.write_int(sample.timestamp_us);
        writer.write_str("durationUs");
        writer.write_uint(sample.duration_us);
        writer.write_str("key");
        writer.write_bool(sample.key);
    }
    return writer.take();
}

}
