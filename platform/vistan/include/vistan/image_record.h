// Native image record of the Vistan imaging library.
//
// Native modules receive images as the integer address of this record
// and read it at fixed byte positions, so the layout below is an ABI:
// the static_asserts pin every field a module relies on. Fields that
// the stand-in does not use are kept as reserved slots so that the
// positions stay where the modules expect them.
#pragma once

#include <cstddef>
#include <cstdint>

// Sample types stored at byte 8.
enum : std::int32_t {
  VISTAN_TYPE_UINT8 = 0,  // 8-bit unsigned samples ("1", "L", "RGB", "RGBA")
  VISTAN_TYPE_INT32 = 1,  // 32-bit signed samples ("I")
};

struct VistanImageRecord {
  char mode[8];            // NUL-terminated mode name
  std::int32_t type;       // VISTAN_TYPE_*
  std::int32_t depth;      // bits per sample
  std::int32_t bands;      // samples per pixel (RGB counts 3, stored in 4 bytes)
  std::int32_t width;      // pixels per row
  std::int32_t height;     // rows
  std::int32_t reserved0;
  void* palette;           // always null in the stand-in
  std::uint8_t** image8;   // row table of the 1-byte layout, else null
  std::int32_t** image32;  // row table of the 4-byte layout, else null
  char** image;            // row table of either layout
  char* block;             // every row, contiguous; rows are image[y] = block + y * linesize
  void* blocks;            // reserved for images held in several blocks
  std::int32_t pixelsize;  // bytes per pixel (1 or 4)
  std::int32_t linesize;   // bytes per row in the block
};

static_assert(offsetof(VistanImageRecord, mode) == 0);
static_assert(offsetof(VistanImageRecord, type) == 8);
static_assert(offsetof(VistanImageRecord, bands) == 16);
static_assert(offsetof(VistanImageRecord, width) == 20);
static_assert(offsetof(VistanImageRecord, height) == 24);
static_assert(offsetof(VistanImageRecord, image8) == 40);
static_assert(offsetof(VistanImageRecord, image32) == 48);
static_assert(offsetof(VistanImageRecord, block) == 64);
static_assert(offsetof(VistanImageRecord, linesize) == 84);
