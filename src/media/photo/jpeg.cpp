// JPEG decoding and encoding through libjpeg-turbo's libjpeg interface.
// libjpeg reports errors through a callback that must not return, so each
// call keeps a jump buffer; nothing with a destructor lives across setjmp.

#include "src/media/photo/decode.h"
#include "src/media/photo/encode.h"
#include "src/media/photo/exif.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>
#include <memory>

namespace tovix::media::photo {

namespace {

// More scans than any real progressive file has: a guard against files that
// repeat tiny scans to make decoding take minutes.
constexpr int max_scans = 100;

// The base must stay the first member: error_exit_cb casts libjpeg's pointer to it back to the
// whole struct.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

void error_exit_cb(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

// The standard handler would print to stderr.
void silent_message_cb(j_common_ptr) { }

// libjpeg calls this as its progress monitor while decoding. Scan 101 ends the decode through the
// same jump as any other error.
void scan_guard_cb(j_common_ptr cinfo)
{
    auto* decompress = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (decompress->input_scan_number > max_scans)
        error_exit_cb(cinfo);
}

void quiet_errors(ErrorManager& errors)
{
    // Fills in every handler, so the two replacements have to come after it.
    jpeg_std_error(&errors.base);
    errors.base.error_exit = error_exit_cb;
    errors.base.output_message = silent_message_cb;
}

// Lives on the heap so that the error branch of decode_jpeg still finds the current icc pointer
// after a jump. That buffer comes from malloc inside libjpeg and is freed by decode_jpeg.
struct JpegDecompressor {
    jpeg_decompress_struct cinfo {};
    ErrorManager errors {};
    jpeg_progress_mgr progress {};
    DecodedPhoto photo {};
    JOCTET* icc { nullptr };
    unsigned icc_length { 0 };
};

// Runs under the jump buffer; false when the file is refused before pixels.
bool decode_into(JpegDecompressor& d, ByteSpan bytes)
{
    auto& cinfo = d.cinfo;
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    // libjpeg drops these markers unless told to keep them before the header is read. APP1 carries
    // EXIF and APP2 the colour profile; 0xFFFF keeps a marker of any length whole.
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK)
        return false;
    if (refused_size(cinfo.image_width, cinfo.image_height))
        return false;
    // CMYK and YCCK have no place among the layouts we re-encode from.
    PixelLayout layout;
    if (cinfo.jpeg_color_space == JCS_GRAYSCALE) {
        cinfo.out_color_space = JCS_GRAYSCALE;
        layout = PixelLayout::Grey8;
    } else if (cinfo.jpeg_color_space == JCS_YCbCr || cinfo.jpeg_color_space == JCS_RGB) {
        // Must follow jpeg_read_header, which sets its own default, and precede
        // jpeg_start_decompress, which acts on it.
        cinfo.out_color_space = JCS_RGB;
        layout = PixelLayout::Rgb8;
    } else {
        return false;
    }
    for (auto* marker = cinfo.marker_list; marker; marker = marker->next) {
        // APP1 also carries other data, such as XMP, so the prefix is checked; the first EXIF
        // block wins.
        if (marker->marker == JPEG_APP0 + 1 && marker->data_length >= 6 && std::memcmp(marker->data, "Exif\0\0", 6) == 0) {
            d.photo.orientation = exif_orientation({ marker->data, marker->data_length });
            break;
        }
    }
    if (jpeg_read_icc_profile(&cinfo, &d.icc, &d.icc_length) && d.icc)
        d.photo.icc_profile = Bytes(d.icc, d.icc + d.icc_length);

    auto image = allocate_image(cinfo.image_width, cinfo.image_height, layout);
    if (!image)
        return false;
    // The buffer is owned by d before decoding starts, so a jump out of libjpeg leaves it with an
    // owner.
    d.photo.image = std::move(*image);
    jpeg_start_decompress(&cinfo);
    auto& pixels = d.photo.image.pixels;
    std::size_t row_bytes = d.photo.image.row_bytes();
    // libjpeg advances output_scanline on each read, which makes it both the loop counter and the
    // row index.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = pixels.data() + row_bytes * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    return true;
}

// libjpeg allocates the output buffer behind out; encode_jpeg has to free it.
struct JpegCompressor {
    jpeg_compress_struct cinfo {};
    ErrorManager errors {};
    unsigned char* out { nullptr };
    unsigned long out_size { 0 };
};

void encode_into(JpegCompressor& e, Image const& rgb, int quality)
{
    auto& cinfo = e.cinfo;
    jpeg_mem_dest(&cinfo, &e.out, &e.out_size);
    cinfo.image_width = rgb.width;
    cinfo.image_height = rgb.height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults depend on the input colour space, so that is set first; they also reset the
    // quality, so that is set after.
    jpeg_set_defaults(&cinfo);
    // TRUE keeps the quantisation tables within 8 bits, as baseline JPEG requires even at low
    // quality.
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::size_t row_bytes = rgb.row_bytes();
    while (cinfo.next_scanline < cinfo.image_height) {
        // The interface takes a non-const pointer, but compression only reads the row.
        auto* row = const_cast<JSAMPROW>(rgb.pixels.data() + row_bytes * cinfo.next_scanline);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
}

}

std::optional<DecodedPhoto> decode_jpeg(ByteSpan bytes)
{
    auto d = std::make_unique<JpegDecompressor>();
    // The error handler must be in place before jpeg_create_decompress, which can itself fail
    // through it; the jump buffer likewise has to be filled by then.
    d->cinfo.err = &d->errors.base;
    quiet_errors(d->errors);
    if (setjmp(d->errors.jump)) {
        jpeg_destroy_decompress(&d->cinfo);
        std::free(d->icc);
        return std::nullopt;
    }
    jpeg_create_decompress(&d->cinfo);
    // The limit and the progress monitor come after creation, which clears the struct and builds
    // mem.
    d->cinfo.mem->max_memory_to_use = static_cast<long>(max_decoder_memory);
    d->progress.progress_monitor = scan_guard_cb;
    d->cinfo.progress = &d->progress;
    bool decoded = decode_into(*d, bytes);
    jpeg_destroy_decompress(&d->cinfo);
    std::free(d->icc);
    if (!decoded)
        return std::nullopt;
    return std::move(d->photo);
}

std::optional<Bytes> encode_jpeg(Image const& rgb, int quality)
{
    // The encoder reads three bytes per pixel, so any other layout would be misread.
    if (rgb.layout != PixelLayout::Rgb8 || rgb.width == 0 || rgb.height == 0)
        return std::nullopt;
    auto e = std::make_unique<JpegCompressor>();
    e->cinfo.err = &e->errors.base;
    quiet_errors(e->errors);
    if (setjmp(e->errors.jump)) {
        jpeg_destroy_compress(&e->cinfo);
        std::free(e->out);
        return std::nullopt;
    }
    jpeg_create_compress(&e->cinfo);
    encode_into(*e, rgb, quality);
    jpeg_destroy_compress(&e->cinfo);
    // Destroying the compressor leaves the output buffer alone: it is still valid here and must be
    // freed by hand after the copy.
    Bytes result(e->out, e->out + e->out_size);
    std::free(e->out);
    return result;
}

}
