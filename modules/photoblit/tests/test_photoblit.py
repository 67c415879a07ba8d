"""_photoblit.blit against a real Tk photo."""

import ctypes
import subprocess
import sys
import textwrap

import pytest

import _photoblit

SIZE = 10
BACKGROUND = (1, 2, 3)


def pixel(x, row):
    """Buffer pixel at column x of row `row` (row 0 is the top row)."""
    return (10 * row + x, 100 + x, 200 - row, 255)


@pytest.fixture
def buffer():
    data = b"".join(bytes(pixel(x, row)) for row in range(SIZE) for x in range(SIZE))
    return ctypes.create_string_buffer(data, len(data))


def blit(photo, buffer, rect, offsets=(0, 1, 2, 3), interp=None):
    if interp is None:
        interp = photo.tk.interpaddr()
    _photoblit.blit(interp, str(photo), (SIZE, SIZE, ctypes.addressof(buffer)), offsets, rect)


def photo_pixels(photo):
    return {(x, y): photo.get(x, y) for y in range(SIZE) for x in range(SIZE)}


def test_rectangle_lands_where_it_is_in_the_buffer(photo, buffer):
    # (x1, x2, y1, y2) = (2, 5, 0, 3): y counts from the bottom, so the 3 x 3
    # block starts at buffer row 7, column 2, and lands at photo (2, 7).
    blit(photo, buffer, (2, 5, 0, 3))
    for (x, y), seen in photo_pixels(photo).items():
        if 2 <= x < 5 and 7 <= y < 10:
            assert seen == pixel(x, y)[:3], (x, y)
        else:
            assert seen == BACKGROUND, (x, y)


def test_channel_offsets_are_honoured(photo, buffer):
    blit(photo, buffer, (0, 1, 9, 10), offsets=(2, 1, 0, 3))
    r, g, b, _ = pixel(0, 0)
    assert photo.get(0, 0) == (b, g, r)
    assert photo.get(1, 0) == BACKGROUND


@pytest.mark.parametrize("rect", [(4, 4, 0, 10), (0, 10, 6, 6), (0, 0, 0, 0), (10, 10, 10, 10)])
def test_empty_rectangle_changes_nothing(photo, buffer, rect):
    blit(photo, buffer, rect)
    assert set(photo_pixels(photo).values()) == {BACKGROUND}


@pytest.mark.parametrize("rect", [
    (0, 1, 0, 11),   # y2 above the buffer
    (-1, 1, 0, 1),   # x1 negative
    (0, 1, -1, 1),   # y1 negative
    (0, 11, 0, 1),   # x2 beyond the width
    (3, 2, 0, 1),    # x1 > x2
    (0, 1, 3, 2),    # y1 > y2
])
def test_out_of_bounds_is_refused(photo, buffer, rect):
    with pytest.raises(ValueError, match="^Attempting to draw out of bounds$"):
        blit(photo, buffer, rect)
    assert set(photo_pixels(photo).values()) == {BACKGROUND}


@pytest.mark.parametrize("offsets", [
    (0, 1, 2**31 - 1, 3),   # far outside the buffer
    (0, 1, 2, 4),           # one past the pixel: the next pixel, or past the buffer
    (7, 1, 2, 3),
    (0, -1, 2, 3),
    (0, 1, -2**31, 3),
])
def test_channel_offsets_outside_the_pixel_are_refused(photo, buffer, offsets):
    with pytest.raises(ValueError, match="^Channel offsets must lie between 0 and 3$"):
        blit(photo, buffer, (0, SIZE, 0, SIZE), offsets=offsets)
    assert set(photo_pixels(photo).values()) == {BACKGROUND}


def test_channel_offsets_may_repeat(photo, buffer):
    blit(photo, buffer, (0, 1, 9, 10), offsets=(3, 3, 0, 3))
    r, g, b, a = pixel(0, 0)
    assert photo.get(0, 0) == (a, a, r)


def test_unknown_photo_or_interpreter(tk_root, photo, buffer):
    with pytest.raises(ValueError, match="^Failed to extract Tk_PhotoHandle$"):
        _photoblit.blit(tk_root.tk.interpaddr(), "nosuchphoto",
                        (SIZE, SIZE, ctypes.addressof(buffer)), (0, 1, 2, 3), (0, 1, 0, 1))
    with pytest.raises(ValueError, match="^Failed to extract Tk_PhotoHandle$"):
        blit(photo, buffer, (0, 1, 0, 1), interp=0)


@pytest.mark.parametrize("args", [
    (0, "p", (1, 1, 0), (0, 1, 2, 3)),                    # rectangle missing
    ("interp", "p", (1, 1, 0), (0, 1, 2, 3), (0, 0, 0, 0)),  # address not an int
    (0, "p", (1, 1, -1.5), (0, 1, 2, 3), (0, 0, 0, 0)),      # data not an int
])
def test_bad_arguments_raise_type_error(args):
    with pytest.raises(TypeError):
        _photoblit.blit(*args)


def test_import_names_the_missing_function():
    # A Tk binding whose shared object has no Tk in it.
    code = textwrap.dedent("""
        import sys, types
        fake = types.ModuleType("_tkinter")
        fake.__file__ = %r
        sys.modules["_tkinter"] = fake
        try:
            import _photoblit
        except Exception as e:
            print(type(e).__name__ + ": " + str(e))
        """) % _photoblit.__file__
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60)
    assert result.stdout.strip() == "RuntimeError: Failed to load Tk_FindPhoto", result.stderr
