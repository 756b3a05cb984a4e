// WebP decoding through libwebp; the colour profile and EXIF come from the
// container's chunks through libwebpdemux. An animation gives its first frame.

#include "src/media/photo/decode.h"
#include "src/media/photo/exif.h"

#include <webp/decode.h>
#include <webp/demux.h>

namespace tovix::media::photo {

namespace {

// Copies the first chunk with this name; absent when there is none. The copy is made before the
// iterator is released and outlives the demuxer.
std::optional<Bytes> chunk(WebPDemuxer* demux, char const* fourcc)
{
    WebPChunkIterator it;
    if (!WebPDemuxGetChunk(demux, fourcc, 1, &it))
        return std::nullopt;
    Bytes bytes(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
    WebPDemuxReleaseChunkIterator(&it);
    return bytes;
}

// The decoder gives whole canvases as RGBA, and the copy takes its length from image, so image
// must already be an Rgba8 one of the canvas size.
bool first_animation_frame(WebPData const& data, Image& image)
{
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options))
        return false;
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
    if (!decoder)
        return false;
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    bool ok = WebPAnimDecoderGetNext(decoder, &frame, &timestamp) && frame;
    // frame points into memory the decoder owns, so it has to be copied before
    // WebPAnimDecoderDelete.
    if (ok)
        std::copy(frame, frame + image.pixels.size(), image.pixels.begin());
    WebPAnimDecoderDelete(decoder);
    return ok;
}

}

std::optional<DecodedPhoto> decode_webp(ByteSpan bytes)
{
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK)
        return std::nullopt;
    WebPData data { bytes.data(), bytes.size() };
    WebPDemuxer* demux = WebPDemux(&data);
    if (!demux)
        return std::nullopt;
    std::uint32_t width = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH), height = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
    DecodedPhoto photo;
    photo.icc_profile = chunk(demux, "ICCP");
    if (auto exif = chunk(demux, "EXIF"))
        photo.orientation = exif_orientation(*exif);
    // The demuxer can go here: the chunks are copied, and the pixels are decoded from bytes
    // itself.
    WebPDemuxDelete(demux);

    // An animation gets four channels even without alpha, because first_animation_frame copies
    // RGBA.
    bool alpha = features.has_alpha || features.has_animation;
    auto image = allocate_image(width, height, alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
    if (!image)
        return std::nullopt;
    if (features.has_animation) {
        if (!first_animation_frame(data, *image))
            return std::nullopt;
    } else {
        // The buffer was sized from the canvas, while the decoder writes the picture's own size,
        // so a still is accepted only when the two agree.
        if (std::uint32_t(features.width) != width || std::uint32_t(features.height) != height)
            return std::nullopt;
        auto* decoded = alpha
            ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), image->pixels.data(), image->pixels.size(), int(image->row_bytes()))
            : WebPDecodeRGBInto(bytes.data(), bytes.size(), image->pixels.data(), image->pixels.size(), int(image->row_bytes()));
        if (!decoded)
            return std::nullopt;
    }
    photo.image = std::move(*image);
    return photo;
}

}
