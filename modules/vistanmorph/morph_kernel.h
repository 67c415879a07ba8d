// Row kernels of the 3x3 LUT morphology, free of any interpreter code.
//
// A neighbourhood pattern is the 9-bit number whose bit 3*r + c is the
// "on" bit (lowest bit of the 8-bit value) of the pixel at column x-1+c,
// row y-1+r. The kernels build it from per-row codes: the code of row y
// at column x holds the on bits of columns x-1, x, x+1 in bits 0..2, so
// the pattern is code(y-1) | code(y) << 3 | code(y+1) << 6.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morph {

constexpr int kLutSize = 512;

// Writes the codes of columns 1..width-2 of one row into code[1..width-2].
void row_codes(const std::uint8_t* row, int width, std::uint8_t* code);

// Pattern of the pixel at column x from the codes of the three rows.
inline unsigned pattern(const std::uint8_t* above, const std::uint8_t* centre,
                        const std::uint8_t* below, int x) {
  return above[x] | centre[x] << 3 | below[x] << 6;
}

// Applies the LUT (lowest bit of each byte) to every inner pixel of a
// width x height image, writing 255 or 0 to the output rows and zeroing
// the one-pixel border. `scratch` holds 3 * width bytes. Returns the
// number of inner pixels whose on bit changed. Input and output rows must
// not overlap; the output must be at least width x height.
long long apply_lut(const std::uint8_t* lut, const std::uint8_t* const* in_rows,
                    std::uint8_t* const* out_rows, int width, int height, std::uint8_t* scratch);

}  // namespace morph
