"""_vistantk against a real Tk: images into photos and back, and the
error results of both Tcl commands."""

import ctypes
import struct
import subprocess
import sys
import textwrap

import pytest
import tkinter

import Vistan
import _vistantk


@pytest.fixture(scope="module")
def tk(tk_root):
    _vistantk.tkinit(tk_root.tk.interpaddr(), 1)
    return tk_root.tk


def fake_record(mode, width=2, height=2, pixels=None):
    """A hand-made image record, for layouts Vistan does not produce.

    Without `pixels` the record has no pixel block (and no row table)."""
    record = ctypes.create_string_buffer(96)
    struct.pack_into("8s", record, 0, mode.encode())
    struct.pack_into("ii", record, 20, width, height)
    keep = [record]
    if pixels is not None:
        block = ctypes.create_string_buffer(bytes(pixels), 4 * width * height)
        rows = (ctypes.c_void_p * height)(
            *(ctypes.addressof(block) + 4 * width * y for y in range(height)))
        struct.pack_into("P", record, 48, ctypes.addressof(rows))
        struct.pack_into("P", record, 64, ctypes.addressof(block))
        struct.pack_into("i", record, 84, 4 * width)
        keep += [block, rows]
    return ctypes.addressof(record), keep


def vistan_record(mode):
    im = Vistan.new(mode, (2, 2), 5)
    return im.address, im


def photo_pixels(photo):
    return [photo.get(x, y) for y in range(photo.height()) for x in range(photo.width())]


def test_rgba_image_lands_in_photo_with_alpha(tk, photo):
    im = Vistan.new("RGBA", (3, 2))
    pixels = [(10 * i, 10 * i + 1, 10 * i + 2, 255) for i in range(6)]
    pixels[4] = (1, 2, 3, 0)
    im.frombytes(b"".join(bytes(p) for p in pixels))
    tk.call("PyVistanPhoto", photo, im.address)
    assert [photo.get(x, y) for y in range(2) for x in range(3)] == [p[:3] for p in pixels]
    transparent = [photo.transparency_get(x, y) for y in range(2) for x in range(3)]
    assert transparent == [False, False, False, False, True, False]


@pytest.mark.parametrize("mode, value, seen", [
    ("L", 77, (77, 77, 77)),
    ("1", 1, (255, 255, 255)),
    ("RGB", (0, 5, 6), (0, 5, 6)),
])
def test_other_modes_land_opaque(tk, photo, mode, value, seen):
    im = Vistan.new(mode, (2, 2), value)
    tk.call("PyVistanPhoto", photo, im.address)
    assert photo.get(1, 1) == seen
    assert not photo.transparency_get(1, 1)
    assert photo.get(2, 2) == (1, 2, 3)  # outside the image: untouched


def test_padding_byte_of_rgbx_is_not_alpha(tk, photo):
    address, keep = fake_record("RGBX", 2, 2, bytes([9, 8, 7, 0]) * 4)
    tk.call("PyVistanPhoto", photo, address)
    assert photo.get(0, 0) == (9, 8, 7)
    assert not photo.transparency_get(0, 0)
    del keep


@pytest.mark.parametrize("command, args, message", [
    ("PyVistanPhoto", ["a"], "usage: PyVistanPhoto destPhoto srcImage"),
    ("PyVistanPhoto", ["a", "b", "c"], "usage: PyVistanPhoto destPhoto srcImage"),
    ("PyVistanPhotoGet", [], "usage: PyVistanPhotoGet srcPhoto destImage"),
    ("PyVistanPhotoGet", ["a", "b", "c"], "usage: PyVistanPhotoGet srcPhoto destImage"),
    ("PyVistanPhoto", ["nosuchphoto", "1"], "destination photo must exist"),
    ("PyVistanPhotoGet", ["nosuchphoto", "1"], "source photo must exist"),
    ("PyVistanPhoto", ["{photo}", "0"], "bad name"),
    ("PyVistanPhoto", ["{photo}", "abc"], "bad name"),
    ("PyVistanPhotoGet", ["{photo}", "0"], "bad name"),
    ("PyVistanPhotoGet", ["{photo}", "xyz"], "bad name"),
])
def test_command_errors(tk, photo, command, args, message):
    before = photo_pixels(photo)
    with pytest.raises(tkinter.TclError) as error:
        tk.call(command, *[a.format(photo=photo) for a in args])
    assert str(error.value) == message
    assert photo_pixels(photo) == before


@pytest.mark.parametrize("record, message", [
    (lambda: fake_record("RGBA"), "bad display memory"),
    (lambda: fake_record("P", pixels=bytes(16)), "Bad mode"),
    (lambda: vistan_record("I"), "Bad mode"),
])
def test_unusable_source_image(tk, photo, record, message):
    address, keep = record()
    with pytest.raises(tkinter.TclError, match="^%s$" % message):
        tk.call("PyVistanPhoto", photo, address)
    assert set(photo_pixels(photo)) == {(1, 2, 3)}
    del keep


def test_photo_into_image_copies_rgba(tk, photo):
    photo.put("#ff8000", to=(1, 0, 3, 1))
    photo.transparency_set(0, 1, True)
    im = Vistan.new("RGBA", (10, 10), (9, 9, 9, 9))
    tk.call("PyVistanPhotoGet", photo, im.address)
    assert im.getpixel((0, 0)) == (1, 2, 3, 255)
    assert im.getpixel((1, 0)) == (255, 128, 0, 255)
    assert im.getpixel((2, 0)) == (255, 128, 0, 255)
    assert im.getpixel((0, 1)) == (1, 2, 3, 0)
    expected = bytearray(bytes((1, 2, 3, 255)) * 100)
    expected[4:12] = bytes((255, 128, 0, 255)) * 2
    expected[40:44] = bytes((1, 2, 3, 0))
    assert im.tobytes() == bytes(expected)


def test_photo_into_larger_image_leaves_the_rest(tk, photo):
    im = Vistan.new("RGBA", (12, 11), (7, 7, 7, 7))
    tk.call("PyVistanPhotoGet", photo, im.address)
    assert im.getpixel((9, 9)) == (1, 2, 3, 255)
    assert im.getpixel((10, 9)) == (7, 7, 7, 7)
    assert im.getpixel((0, 10)) == (7, 7, 7, 7)


@pytest.mark.parametrize("mode, size, message", [
    ("RGBA", (9, 10), "destination image is smaller than the photo"),
    ("RGBA", (10, 9), "destination image is smaller than the photo"),
    ("L", (10, 10), "destination image must have 4-byte pixels"),
])
def test_photo_into_unfit_image_is_refused(tk, photo, mode, size, message):
    im = Vistan.new(mode, size, 0)
    before = im.tobytes()
    with pytest.raises(tkinter.TclError, match="^%s$" % message):
        tk.call("PyVistanPhotoGet", photo, im.address)
    assert im.tobytes() == before


def test_tkinit_from_application_object(x_display):
    other = tkinter.Tk()
    try:
        assert other.tk.call("info", "commands", "PyVistanPhoto*") == ""
        _vistantk.tkinit(id(other.tk), 0)
        assert sorted(other.tk.call("info", "commands", "PyVistanPhoto*")) == [
            "PyVistanPhoto", "PyVistanPhotoGet"]
    finally:
        other.destroy()


def test_tkinit_refuses_address_zero():
    with pytest.raises(ValueError):
        _vistantk.tkinit(0, 1)


def run_import(setup):
    """Imports _vistantk in a fresh interpreter after `setup`; returns the
    exception text it raised."""
    code = textwrap.dedent("""
        import sys, types
        %s
        try:
            import _vistantk
        except Exception as e:
            print(type(e).__name__ + ": " + str(e))
        """) % setup
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def finder_with(path):
    return ("finder = types.ModuleType('Vistan._tkinter_finder')\n"
            "finder.TKINTER_LIB = %r\n"
            "sys.modules['Vistan._tkinter_finder'] = finder" % path)


def test_import_fails_when_tk_binding_file_cannot_be_opened():
    assert run_import(finder_with("/nonexistent/_tkinter.so")) == (
        "RuntimeError: Cannot dlopen tkinter module file")


def test_import_fails_when_binding_file_lacks_tcl():
    text = run_import(finder_with(Vistan._imaging.__file__))
    assert text.startswith("RuntimeError: ") and "Tcl_CreateCommand" in text


def test_import_fails_without_finder_attribute():
    text = run_import("sys.modules['Vistan._tkinter_finder'] = types.ModuleType('x')")
    assert text.startswith("AttributeError: ") and "TKINTER_LIB" in text
