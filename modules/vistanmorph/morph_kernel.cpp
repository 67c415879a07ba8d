// The vector row loop is chosen at run time, so the module itself stays
// built for any x86-64 processor.
#include "morph_kernel.h"

#include <immintrin.h>

#include <cstring>

namespace morph {

void row_codes(const std::uint8_t* __restrict row, int width, std::uint8_t* __restrict code) {
  for (int x = 1; x < width - 1; ++x)
    code[x] = (row[x - 1] & 1) | (row[x] & 1) << 1 | (row[x + 1] & 1) << 2;
}

namespace {

// The three row-code buffers of a sliding 3-row window, each row's codes
// computed once.
struct CodeWindow {
  std::uint8_t* above;
  std::uint8_t* centre;
  std::uint8_t* below;

  void advance(const std::uint8_t* next_row, int width) {
    std::uint8_t* spare = above;
    above = centre;
    centre = below;
    below = spare;
    row_codes(next_row, width, below);
  }
};

// One inner row, scalar: lookup, then count the flipped on bits. The two
// loops are kept apart so that the count vectorises.
long long apply_row_scalar(const std::uint8_t* __restrict table, const CodeWindow& w,
                           const std::uint8_t* __restrict in, std::uint8_t* __restrict out,
                           int from, int to) {
  const std::uint8_t* __restrict above = w.above;
  const std::uint8_t* __restrict centre = w.centre;
  const std::uint8_t* __restrict below = w.below;
  for (int x = from; x < to; ++x) out[x] = table[pattern(above, centre, below, x)];
  unsigned changed = 0;
  for (int x = from; x < to; ++x) changed += (out[x] ^ in[x]) & 1;
  return changed;
}

// The LUT as 512 bits: bit (p & 7) of byte (p >> 3) is the output of
// pattern p. Byte p >> 3 is code(y) | code(y+1) << 3 and bit p & 7 is
// code(y-1), so a row of lookups becomes two byte shuffles.
struct LutBits {
  alignas(16) std::uint8_t bytes[kLutSize / 8];
};

LutBits pack_lut_bits(const std::uint8_t* table) {
  LutBits bits{};
  for (int p = 0; p < kLutSize; ++p)
    if (table[p]) bits.bytes[p >> 3] |= static_cast<std::uint8_t>(1u << (p & 7));
  return bits;
}

__attribute__((target("avx2"))) inline __m256i load32(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// One inner row, 32 pixels per step with AVX2; the scalar loop takes the
// remainder. Returns the changed count like apply_row_scalar.
__attribute__((target("avx2,popcnt"))) long long apply_row_avx2(
    const std::uint8_t* table, const LutBits& bits, const CodeWindow& w,
    const std::uint8_t* in, std::uint8_t* out, int width) {
  const __m256i t0 = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(bits.bytes)));
  const __m256i t1 = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(bits.bytes + 16)));
  const __m256i t2 = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(bits.bytes + 32)));
  const __m256i t3 = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(bits.bytes + 48)));
  const __m256i bit_of = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0,
                                          1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0);
  long long changed = 0;
  int x = 1;
  for (; x + 32 <= width - 1; x += 32) {
    const __m256i low = load32(w.above + x);
    // Codes are below 8, so 16-bit shifts never carry into the next byte.
    const __m256i high = _mm256_or_si256(load32(w.centre + x), _mm256_slli_epi16(load32(w.below + x), 3));
    // 64-entry byte lookup: shuffles pick by the low 4 bits, blends by bits 4 and 5.
    const __m256i sel4 = _mm256_slli_epi16(high, 3);
    const __m256i sel5 = _mm256_slli_epi16(high, 2);
    const __m256i lo = _mm256_blendv_epi8(_mm256_shuffle_epi8(t0, high), _mm256_shuffle_epi8(t1, high), sel4);
    const __m256i hi = _mm256_blendv_epi8(_mm256_shuffle_epi8(t2, high), _mm256_shuffle_epi8(t3, high), sel4);
    const __m256i byte = _mm256_blendv_epi8(lo, hi, sel5);
    const __m256i mask = _mm256_shuffle_epi8(bit_of, low);
    const __m256i result = _mm256_cmpeq_epi8(_mm256_and_si256(byte, mask), mask);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), result);
    const __m256i flipped = _mm256_xor_si256(result, load32(in + x));
    changed += _mm_popcnt_u32(static_cast<unsigned>(_mm256_movemask_epi8(_mm256_slli_epi16(flipped, 7))));
  }
  return changed + apply_row_scalar(table, w, in, out, x, width - 1);
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  return yes;
}

}  // namespace

long long apply_lut(const std::uint8_t* lut, const std::uint8_t* const* in_rows,
                    std::uint8_t* const* out_rows, int width, int height, std::uint8_t* scratch) {
  if (width <= 0 || height <= 0) return 0;

  // The output value of every pattern, so the inner loop is a single lookup.
  std::uint8_t table[kLutSize];
  for (int i = 0; i < kLutSize; ++i) table[i] = (lut[i] & 1) ? 255 : 0;

  // Border rows are all zero.
  std::memset(out_rows[0], 0, width);
  std::memset(out_rows[height - 1], 0, width);
  if (height < 3) return 0;

  const LutBits bits = pack_lut_bits(table);
  const bool vector = have_avx2();
  CodeWindow window{scratch, scratch + width, scratch + 2 * static_cast<std::size_t>(width)};
  row_codes(in_rows[0], width, window.centre);
  row_codes(in_rows[1], width, window.below);
  long long changed = 0;
  for (int y = 1; y < height - 1; ++y) {
    window.advance(in_rows[y + 1], width);
    std::uint8_t* out = out_rows[y];
    out[0] = 0;
    out[width - 1] = 0;
    changed += vector ? apply_row_avx2(table, bits, window, in_rows[y], out, width)
                      : apply_row_scalar(table, window, in_rows[y], out, 1, width - 1);
  }
  return changed;
}

}  // namespace morph
