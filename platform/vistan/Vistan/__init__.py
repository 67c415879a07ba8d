"""Vistan: a small stand-in for an imaging library.

Images are native image records owned by ``Vistan._imaging``; native
modules receive them as the integer ``Image.address``. Supported modes:

========  =====================================  ==============  ================
mode      pixel value                            bytes per pixel  row table
========  =====================================  ==============  ================
``"1"``   0 or 255 (any true value stores 255)   1               8-bit (byte 40)
``"L"``   0..255                                 1               8-bit (byte 40)
``"I"``   signed 32-bit integer                  4               4-byte (byte 48)
``"RGB"`` (r, g, b); a pad byte of 255 follows   4               4-byte (byte 48)
``"RGBA"`` (r, g, b, a)                          4               4-byte (byte 48)
========  =====================================  ==============  ================

``Image.tobytes()`` and ``Image.frombytes()`` move the packed rows with the
bytes per pixel above (RGB with its pad byte). ``Vistan.Morph`` holds binary
morphology on "1" and "L" images.
"""

import struct

from . import _imaging

__all__ = ["Image", "new", "MODES"]

MODES = ("1", "L", "I", "RGB", "RGBA")


def _pixel_bytes(mode, value):
    """Raw bytes of one pixel value of the given mode."""
    if mode in ("1", "L"):
        if not isinstance(value, int):
            raise TypeError("a pixel of mode %s is an int" % mode)
        if mode == "1":
            return b"\xff" if value else b"\x00"
        if not 0 <= value <= 255:
            raise ValueError("pixel value out of range 0..255")
        return bytes((value,))
    if mode == "I":
        if not isinstance(value, int):
            raise TypeError("a pixel of mode I is an int")
        return struct.pack("=i", value)
    bands = 3 if mode == "RGB" else 4
    if isinstance(value, int):
        value = (value,) * bands
    value = tuple(value)
    if len(value) != bands:
        raise ValueError("a pixel of mode %s has %d values" % (mode, bands))
    if mode == "RGB":
        value += (255,)
    return bytes(value)


def _pixel_value(mode, raw):
    if mode in ("1", "L"):
        return raw[0]
    if mode == "I":
        return struct.unpack("=i", raw)[0]
    return tuple(raw[:3] if mode == "RGB" else raw)


class Image:
    """An image held in a native image record.

    Create images with :func:`new`. ``address`` stays valid while the
    Image object lives.
    """

    def __init__(self, core):
        self._core = core

    mode = property(lambda self: self._core.mode, doc="mode name")
    width = property(lambda self: self._core.width, doc="width in pixels")
    height = property(lambda self: self._core.height, doc="height in pixels")
    size = property(lambda self: (self._core.width, self._core.height), doc="(width, height)")
    address = property(lambda self: self._core.address,
                       doc="address of the native image record, as an int")

    def tobytes(self):
        """Packed pixel rows, top row first."""
        return self._core.tobytes()

    def frombytes(self, data):
        """Replace all pixels by packed rows; the length must match exactly."""
        self._core.frombytes(data)

    def getpixel(self, xy):
        """Value of the pixel at (x, y): an int, or a tuple for RGB and RGBA."""
        x, y = xy
        return _pixel_value(self.mode, self._core.getpixel(x, y))

    def putpixel(self, xy, value):
        """Store one pixel value (same forms as getpixel returns)."""
        x, y = xy
        self._core.putpixel(x, y, _pixel_bytes(self.mode, value))

    def __repr__(self):
        return "<Vistan.Image mode=%s size=%dx%d at 0x%x>" % (
            self.mode, self.width, self.height, self.address)


def new(mode, size, fill=0):
    """A new image of the given mode and (width, height), every pixel set to fill."""
    width, height = size
    core = _imaging.new(mode, width, height)
    pixel = _pixel_bytes(mode, fill)
    if any(pixel):
        core.fill(pixel)
    return Image(core)
