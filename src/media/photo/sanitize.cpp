/*
 * Routes an upload by its first bytes: an image is decoded and re-encoded in two blocking jobs, an
 * MP4 is stripped in one, and anything else is refused. Each job has two ways to fail, kept apart
 * throughout: the job itself fails and its message is passed on, or it runs and returns empty,
 * which becomes a fixed code. Buffers are moved from step to step.
 */
#include "src/media/photo/sanitize.h"

#include "src/media/photo/decode.h"
#include "src/media/photo/encode.h"
#include "src/media/strip.h"
#include "src/storage/msgpack_writer.h"

namespace tovix::media::photo {

namespace {

AppError media_code(char const* code)
{
    return AppError::media(code);
}

// A job that panicked or was cancelled reaches the page with the runtime's text.
template<typename T>
Result<T, AppError> job_outcome(Result<T> done)
{
    if (!done)
        return fail(AppError::media(done.error().message()));
    return std::move(*done);
}

Task<Result<SanitizedMedia, AppError>> sanitize_photo(RuntimeHandle runtime, ImageKind kind, Bytes bytes)
{
    // Refused before any job is started.
    if (kind == ImageKind::Heif)
        co_return fail(media_code("heic_unsupported"));
    auto decoding = runtime.spawn_blocking([kind, bytes = std::move(bytes)]() -> std::optional<DecodedPhoto> {
        return decode_photo(kind, bytes);
    });
    auto decoded = job_outcome(co_await std::move(decoding));
    if (!decoded)
        co_return fail(std::move(decoded).error());
    if (!*decoded)
        co_return fail(media_code("unreadable"));
    // mutable lets the job move the photo out of its own capture.
    auto encoding = runtime.spawn_blocking([photo = std::move(**decoded)]() mutable -> std::optional<Bytes> {
        return reencode_photo_jpeg(std::move(photo));
    });
    auto encoded = job_outcome(co_await std::move(encoding));
    if (!encoded)
        co_return fail(std::move(encoded).error());
    // An encoder that gives up is reported with the same code as a failed decode.
    if (!*encoded)
        co_return fail(media_code("unreadable"));
    co_return SanitizedMedia { std::move(**encoded), "image/jpeg" };
}

}

Task<Result<SanitizedMedia, AppError>> sanitize_media(RuntimeHandle runtime, Bytes bytes)
{
    if (auto kind = sniff_image_kind(bytes)) {
        // The limit holds for photos only and is inclusive: 67108864 bytes pass, one more does
        // not.
        if (bytes.size() > max_photo_file_bytes)
            co_return fail(media_code("too_large"));
        auto photo = sanitize_photo(runtime, *kind, std::move(bytes));
        co_return co_await std::move(photo);
    }
    if (!sniff_mp4_brand(bytes))
        co_return fail(media_code("not_media"));
    auto stripping = runtime.spawn_blocking([bytes = std::move(bytes)] { return strip_mp4_bytes(bytes); });
    auto stripped = job_outcome(co_await std::move(stripping));
    if (!stripped)
        co_return fail(std::move(stripped).error());
    if (!*stripped)
        co_return fail(media_code("video_unstrippable"));
    co_return SanitizedMedia { std::move(**stripped), "video/mp4" };
}

Result<Bytes, std::string> sanitize_result_msgpack(SanitizedMedia const& media)
{
    // A MessagePack bin stores its length in at most 32 bits.
    if (media.body.size() > UINT32_MAX)
        return fail(std::string("the body is too long for a MessagePack bin"));
    storage::MsgpackWriter writer;
    // The count must match the two key and value pairs written below.
    writer.write_map_header(2);
    writer.write_str("body");
    writer.write_bin(media.body);
    writer.write_str("contentType");
    writer.write_str(media.content_type);
    return writer.take();
}

}
