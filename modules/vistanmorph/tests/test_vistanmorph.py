"""_vistanmorph against a plain Python model of the LUT rule.

Every image is kept in a name while its address is in use: the record
is freed with the Image object.
"""
import random

import pytest

import _vistanmorph
import Vistan
from Vistan import Morph


def on(v):
    return v & 1


def model_pattern(px, x, y):
    return sum(on(px[y + dy][x + dx]) << (3 * (dy + 1) + dx + 1)
               for dy in (-1, 0, 1) for dx in (-1, 0, 1))


def rows_of(image):
    data, w = image.tobytes(), image.width
    return [list(data[y * w:(y + 1) * w]) for y in range(image.height)]


def model_apply(lut, px, w, h):
    out = [[0] * w for _ in range(h)]
    changed = 0
    for y in range(1, h - 1):
        for x in range(1, w - 1):
            out[y][x] = 255 if lut[model_pattern(px, x, y)] & 1 else 0
            changed += on(out[y][x]) != on(px[y][x])
    return changed, out


def model_match(lut, px, w, h):
    return [(x, y) for y in range(1, h - 1) for x in range(1, w - 1)
            if lut[model_pattern(px, x, y)]]


def image_from(rows, mode="L"):
    h, w = len(rows), len(rows[0]) if rows else 0
    im = Vistan.new(mode, (w, h))
    im.frombytes(bytes(v for row in rows for v in row))
    return im


def random_image(rng, w, h):
    return image_from([[rng.choice((0, 1, 254, 255, 7)) for _ in range(w)] for _ in range(h)])


# Widths below 33 run the scalar row loop only; wider ones the vector loop
# and a scalar tail.
SIZES = [(3, 3), (1, 5), (2, 4), (5, 1), (5, 2), (17, 9), (34, 3), (70, 6), (97, 5)]


@pytest.mark.parametrize("w,h", SIZES)
def test_apply_and_match_follow_the_lut_rule(w, h):
    rng = random.Random(w * 1000 + h)
    for _ in range(3):
        lut = bytes(rng.randrange(4) for _ in range(512))
        src = random_image(rng, w, h)
        px = rows_of(src)
        dst = Vistan.new("L", (w, h), fill=99)
        want_changed, want_out = model_apply(lut, px, w, h)
        assert _vistanmorph.apply(lut, src.address, dst.address) == want_changed
        assert rows_of(dst) == want_out
        assert rows_of(src) == px
        assert _vistanmorph.match(lut, src.address) == model_match(lut, px, w, h)


def test_lut_requirements_and_their_messages():
    im = Vistan.new("L", (4, 4))
    out = Vistan.new("L", (4, 4))
    for bad, message in [(bytes(511), "The morphology LUT has the wrong size"),
                         (bytearray(512), "The morphology LUT is not a bytes object"),
                         ("x" * 512, "The morphology LUT is not a bytes object")]:
        with pytest.raises(RuntimeError, match="^%s$" % message):
            _vistanmorph.apply(bad, im.address, out.address)
        with pytest.raises(RuntimeError, match="^%s$" % message):
            _vistanmorph.match(bad, im.address)
    # Bytes past 512 are ignored: a tail of ones changes nothing.
    src = image_from([[255] * 4] * 4)
    assert _vistanmorph.match(bytes(512) + b"\x01" * 88, src.address) == []
    assert _vistanmorph.apply(bytes(512) + b"\x01" * 88, src.address, out.address) == 4


def test_argument_and_image_type_errors():
    lut = Morph.build_lut("erosion")
    grey = Vistan.new("L", (3, 3))
    for mode in ("RGB", "I", "RGBA"):
        other = Vistan.new(mode, (3, 3))
        for args in [(lut, other.address, grey.address), (lut, grey.address, other.address)]:
            with pytest.raises(RuntimeError, match="^Unsupported image type$"):
                _vistanmorph.apply(*args)
        with pytest.raises(RuntimeError, match="^Unsupported image type$"):
            _vistanmorph.match(lut, other.address)
        # No 8-bit row table to read.
        with pytest.raises(RuntimeError, match="^Unsupported image type$"):
            _vistanmorph.get_on_pixels(other.address)
    for call in [lambda: _vistanmorph.apply(lut, "1", 2), lambda: _vistanmorph.apply(lut, 1),
                 lambda: _vistanmorph.match(lut, None), lambda: _vistanmorph.get_on_pixels()]:
        with pytest.raises(RuntimeError, match="^Argument parsing problem$"):
            call()
    for call in [lambda: _vistanmorph.apply(lut, 0, grey.address),
                 lambda: _vistanmorph.match(lut, 0), lambda: _vistanmorph.get_on_pixels(0)]:
        with pytest.raises(RuntimeError, match="^Unsupported image type$"):
            call()


def test_border_is_cleared_and_not_counted():
    src = image_from([[255, 1, 255], [1, 255, 0], [255, 255, 255]])
    dst = Vistan.new("L", (3, 3), fill=255)
    lut = bytearray(512)
    lut[16] = 1  # only the centre pixel on
    assert _vistanmorph.apply(bytes(lut), src.address, dst.address) == 1
    assert dst.tobytes() == bytes(9)

    lone = [[0] * 5 for _ in range(5)]
    lone[2][2] = 1
    src = image_from(lone)
    dst = Vistan.new("L", (5, 5), fill=3)
    assert _vistanmorph.apply(bytes(lut), src.address, dst.address) == 0
    assert _vistanmorph.get_on_pixels(dst.address) == [(2, 2)]
    assert dst.getpixel((2, 2)) == 255


def test_even_lut_bytes_clear_in_apply_but_match_in_match():
    src = image_from([[255] * 4 for _ in range(4)])
    dst = Vistan.new("L", (4, 4))
    lut = b"\x02" * 512
    assert _vistanmorph.apply(lut, src.address, dst.address) == 4
    assert dst.tobytes() == bytes(16)
    assert _vistanmorph.match(lut, src.address) == [(1, 1), (2, 1), (1, 2), (2, 2)]
    flat = image_from([[1] * 9] * 2)
    assert _vistanmorph.match(lut, flat.address) == []


def test_get_on_pixels_lists_every_nonzero_byte():
    im = image_from([[0, 254, 0], [1, 0, 0]])
    assert _vistanmorph.get_on_pixels(im.address) == [(1, 0), (0, 1)]
    empty = Vistan.new("L", (0, 3))
    assert _vistanmorph.get_on_pixels(empty.address) == []
    ones = Vistan.new("1", (2, 1), fill=1)
    assert _vistanmorph.get_on_pixels(ones.address) == [(0, 0), (1, 0)]


def test_unsafe_output_images_are_refused_untouched():
    lut = Morph.build_lut("dilation")
    src = image_from([[255] * 6 for _ in range(6)])
    with pytest.raises(RuntimeError, match="^The input and output images must be different images$"):
        _vistanmorph.apply(lut, src.address, src.address)
    for size in [(5, 6), (6, 5)]:
        small = Vistan.new("L", size, fill=7)
        with pytest.raises(RuntimeError, match="^The output image is smaller than the input image$"):
            _vistanmorph.apply(lut, src.address, small.address)
        assert small.tobytes() == b"\x07" * (size[0] * size[1])
    # A larger output gets the input's area written, the rest kept.
    big = Vistan.new("L", (7, 7), fill=7)
    _vistanmorph.apply(lut, src.address, big.address)
    assert rows_of(big)[6] == [7] * 7 and [r[6] for r in rows_of(big)] == [7] * 7
    # Zero width: no row is written at all (not even before its start).
    narrow_in, narrow_out = Vistan.new("L", (0, 4)), Vistan.new("L", (0, 4))
    assert _vistanmorph.apply(lut, narrow_in.address, narrow_out.address) == 0


def test_module_face_and_one_call_morphology():
    assert _vistanmorph.__doc__ == "A module for doing image morphology"
    assert getattr(_vistanmorph, "__version") == "0.1"
    square = [[0] * 7 for _ in range(7)]
    for y in range(1, 6):
        square[y][1:6] = [255] * 5
    src = image_from(square)
    changed, out = Morph.apply("erosion", src)
    assert (out.mode, out.size) == ("L", (7, 7))
    assert Morph.get_on_pixels(out) == [(x, y) for y in range(2, 5) for x in range(2, 5)]
    assert changed == 25 - 9
    assert Morph.match("edge", src) == [(x, y) for y in range(1, 6) for x in range(1, 6)
                                        if not (1 < x < 5 and 1 < y < 5)]
