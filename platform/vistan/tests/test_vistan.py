"""Vistan stand-in: the native record layout and pixel round trips."""
import ctypes

import pytest

import Vistan
from Vistan import Morph


def read_int(address, offset):
    return ctypes.c_int32.from_address(address + offset).value


def read_ptr(address, offset):
    return ctypes.c_void_p.from_address(address + offset).value


@pytest.mark.parametrize("mode,ptype,bands,pixelsize", [
    ("1", 0, 1, 1), ("L", 0, 1, 1), ("I", 1, 1, 4), ("RGB", 0, 3, 4), ("RGBA", 0, 4, 4)])
def test_record_fields_at_their_byte_positions(mode, ptype, bands, pixelsize):
    im = Vistan.new(mode, (5, 3))
    a = im.address
    assert ctypes.string_at(a, len(mode) + 1) == mode.encode() + b"\0"
    assert (read_int(a, 8), read_int(a, 16)) == (ptype, bands)
    assert (read_int(a, 20), read_int(a, 24)) == (5, 3)
    assert read_int(a, 84) == 5 * pixelsize
    block = read_ptr(a, 64)
    row8, row32 = read_ptr(a, 40), read_ptr(a, 48)
    table = row8 if pixelsize == 1 else row32
    assert (row32 if pixelsize == 1 else row8) is None
    rows = [ctypes.c_void_p.from_address(table + 8 * y).value for y in range(3)]
    assert rows == [block + y * 5 * pixelsize for y in range(3)]


def test_pixels_round_trip_through_the_block():
    im = Vistan.new("L", (4, 2), fill=7)
    assert im.tobytes() == b"\x07" * 8
    im.putpixel((3, 1), 200)
    assert im.tobytes()[7] == 200
    assert ctypes.string_at(read_ptr(im.address, 64), 8) == im.tobytes()
    im.frombytes(bytes(range(8)))
    assert im.getpixel((1, 1)) == 5

    rgb = Vistan.new("RGB", (2, 1), fill=(1, 2, 3))
    assert rgb.tobytes() == b"\x01\x02\x03\xff" * 2
    assert rgb.getpixel((1, 0)) == (1, 2, 3)
    i32 = Vistan.new("I", (1, 1))
    i32.putpixel((0, 0), -5)
    assert i32.getpixel((0, 0)) == -5
    one = Vistan.new("1", (1, 1))
    one.putpixel((0, 0), 1)
    assert one.getpixel((0, 0)) == 255


def test_bad_requests_raise_and_change_nothing():
    im = Vistan.new("L", (2, 2), fill=9)
    with pytest.raises(ValueError):
        Vistan.new("P", (2, 2))
    with pytest.raises(ValueError):
        Vistan.new("L", (-1, 2))
    with pytest.raises(ValueError):
        im.frombytes(b"\0" * 3)
    with pytest.raises(IndexError):
        im.getpixel((2, 0))
    with pytest.raises(IndexError):
        im.putpixel((0, -1), 1)
    with pytest.raises(TypeError):
        Vistan._imaging.Core()
    assert im.tobytes() == b"\x09" * 4
    empty = Vistan.new("L", (0, 0))
    assert empty.tobytes() == b"" and read_ptr(empty.address, 64)


def test_lut_builder_patterns():
    assert Morph.build_lut("erosion") == bytes(511) + b"\x01"
    assert Morph.build_lut("dilation") == b"\x00" + b"\x01" * 511
    # A corner pattern with rotations hits exactly the four corners.
    lut = Morph.LutBuilder().add("1.. ... ...", 1, rotate=True).build()
    corners = {1, 4, 64, 256}
    assert all(lut[i] == (1 if any(i & c for c in corners) else 0) for i in range(512))
    # Mirroring "top-left and top" gives "top-right and top" as well.
    lut = Morph.LutBuilder().add("110 000 000", 1, mirror=True).build()
    assert [i for i in range(512) if lut[i]] == [0b11, 0b110]
    # Later patterns win.
    lut = Morph.LutBuilder().add("... ... ...", 1).add("... .0. ...", 0).build()
    assert all(lut[i] == (i >> 4) & 1 for i in range(512))
    with pytest.raises(ValueError):
        Morph.LutBuilder().add("11", 1)
    with pytest.raises(ValueError):
        Morph.build_lut("opening")
    # A ready LUT in any bytes-like form reaches the module as bytes.
    assert Morph.build_lut(bytearray(b"\x01" * 512)) == b"\x01" * 512
    with pytest.raises(TypeError, match="LutBuilder"):
        Morph.build_lut([1] * 512)
