"""Binary morphology on "1" and "L" images with 3x3 lookup tables.

A pixel is on when the lowest bit of its value is 1. The LUT has one byte
for each of the 512 neighbourhoods of a pixel; the neighbourhood's number
has bit ``3 * row + column`` set when that pixel of the 3x3 block (row and
column 0..2, from the top left) is on, so bit 4 is the pixel itself.

Patterns are written as 9 characters, row after row from the top left
(blanks are ignored): ``1`` must be on, ``0`` must be off, ``.`` is either.
``LutBuilder`` turns patterns into a LUT; ``apply``, ``match`` and
``get_on_pixels`` run it over an image with the ``_vistanmorph`` module::

    changed, out = Morph.apply("erosion", image)
    changed, out = Morph.apply(LutBuilder().add("1.. .1. ...", 1, rotate=True), image)

``apply`` writes a new image of the input's mode and size whose one-pixel
border is 0 and whose inner pixels are 255 (LUT byte odd) or 0.
"""

LUT_SIZE = 512


def _parse_grid(text):
    grid = "".join(text.split())
    if len(grid) != 9 or any(c not in "01." for c in grid):
        raise ValueError("a pattern is 9 characters of 0, 1 and .: %r" % text)
    return grid


def _rotate(grid):
    """The pattern turned a quarter turn clockwise."""
    return "".join(grid[3 * (2 - c) + r] for r in range(3) for c in range(3))


def _mirror(grid):
    """The pattern flipped left to right."""
    return "".join(grid[3 * r + (2 - c)] for r in range(3) for c in range(3))


def _variants(grid, rotate, mirror):
    found = [grid]
    if rotate:
        for _ in range(3):
            found.append(_rotate(found[-1]))
    if mirror:
        found += [_mirror(g) for g in found]
    return list(dict.fromkeys(found))


def _matches(grid, index):
    for bit, want in enumerate(grid):
        if want != "." and ((index >> bit) & 1) != (want == "1"):
            return False
    return True


class LutBuilder:
    """Collects patterns and builds the 512-byte LUT.

    Every entry starts at ``default``; patterns are applied in the order
    they were added, so a later pattern overrides an earlier one where both
    match.
    """

    def __init__(self, default=0):
        self.default = default
        self.patterns = []

    def add(self, pattern, result, rotate=False, mirror=False):
        """Add a pattern; with rotate its four quarter turns, with mirror
        the left-right flip of each. Returns the builder for chaining."""
        if not 0 <= result <= 255:
            raise ValueError("a LUT entry is a byte value")
        self.patterns.append((_variants(_parse_grid(pattern), rotate, mirror), result))
        return self

    def build(self):
        lut = bytearray([self.default]) * LUT_SIZE
        for variants, result in self.patterns:
            for index in range(LUT_SIZE):
                if any(_matches(g, index) for g in variants):
                    lut[index] = result
        return bytes(lut)


def _builder(default, *patterns):
    b = LutBuilder(default)
    for p in patterns:
        b.add(*p)
    return b


# Named operations: 8-connected (3x3 square) and 4-connected (cross) forms.
OPERATIONS = {
    "erosion": lambda: _builder(0, ("111 111 111", 1)),
    "dilation": lambda: _builder(1, ("000 000 000", 0)),
    "erosion4": lambda: _builder(0, (".1. 111 .1.", 1)),
    "dilation4": lambda: _builder(1, (".0. 000 .0.", 0)),
    "edge": lambda: _builder(0, ("... .1. ...", 1), (".1. 111 .1.", 0)),
}


def build_lut(op):
    """The LUT for an operation name, a LutBuilder, or a ready bytes-like LUT."""
    if isinstance(op, bytes):
        return op
    if isinstance(op, (bytearray, memoryview)):
        return bytes(op)
    if isinstance(op, LutBuilder):
        return op.build()
    if not isinstance(op, str):
        raise TypeError("a morphology operation is a name, a LutBuilder or a LUT of bytes, not %s"
                        % type(op).__name__)
    try:
        return OPERATIONS[op]().build()
    except KeyError:
        raise ValueError("unknown morphology operation: %r" % (op,)) from None


def apply(op, image):
    """Run the LUT over image; returns (changed pixel count, new image)."""
    import _vistanmorph
    from . import new
    lut = build_lut(op)
    out = new(image.mode, image.size)
    changed = _vistanmorph.apply(lut, image.address, out.address)
    return changed, out


def match(op, image):
    """(x, y) of the inner pixels whose neighbourhood has a non-zero LUT byte."""
    import _vistanmorph
    return _vistanmorph.match(build_lut(op), image.address)


def get_on_pixels(image):
    """(x, y) of every non-zero pixel, row by row."""
    import _vistanmorph
    return _vistanmorph.get_on_pixels(image.address)
