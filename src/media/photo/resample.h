#pragma once

// Lanczos3 resampling in the image's own layout: separable, horizontal pass
// first, weights computed once per axis, fixed point for integer samples,
// each output normalised and clamped. Rows are split over the cores this
// thread may run on.

#include "src/media/photo/image.h"

namespace tovix::media::photo {

Image resample_lanczos3(Image const&, std::uint32_t width, std::uint32_t height);

// Turns stored pixels upright (the quarter turns swap width and height).
Image apply_orientation(Image, Orientation);

bool swaps_sides(Orientation);

}
