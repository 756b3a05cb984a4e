#pragma once

// The orientation tag (0x0112) of an EXIF block: a TIFF header and its first
// directory. Anything malformed reads as upright: a damaged tag should not
// cost the user the photo.

#include "src/media/photo/image.h"

#include <span>

namespace tovix::media::photo {

// `tiff` starts at the TIFF header ("II*\0" or "MM\0*"); a leading
// "Exif\0\0" is skipped.
Orientation exif_orientation(std::span<std::uint8_t const> tiff);

}
