"""_tripletloop through the tensil stand-in, and the checks every tensil
module makes when it imports the library's C interface."""

import subprocess
import sys
import textwrap

import pytest

import tensil

TRIPLET = [("f0", "u8"), ("f1", "u8"), ("f2", "u8")]
MAX = 2**64 - 1


def triplets(*records):
    return tensil.array(list(records), TRIPLET)


def test_add_triplet_adds_field_by_field_with_wraparound():
    import _tripletloop
    a = triplets((1, 2, 3), (MAX, 0, 0), (MAX, MAX, 5))
    b = triplets((10, 20, 30), (1, 0, 0), (2, MAX, 7))
    out = _tripletloop.add_triplet(a, b)
    assert out.tolist() == [(11, 22, 33), (0, 0, 0), (1, MAX - 1, 12)]
    assert out.dtype == tensil.dtype(TRIPLET)
    assert a.tolist()[0] == (1, 2, 3) and b.tolist()[0] == (10, 20, 30)


def test_add_triplet_follows_the_operand_strides():
    import _tripletloop
    # A scalar record is broadcast with a stride of 0.
    out = _tripletloop.add_triplet(triplets((1, 2, 3), (4, 5, 6)), (100, 200, 300))
    assert out.tolist() == [(101, 202, 303), (104, 205, 306)]


def test_add_triplet_needs_an_array_operand():
    import _tripletloop
    with pytest.raises(TypeError, match="needs at least one array operand"):
        _tripletloop.add_triplet((1, 2, 3), (4, 5, 6))


def test_add_triplet_object():
    import _tripletloop
    f = _tripletloop.add_triplet
    assert (f.__name__, f.__doc__) == ("add_triplet", "add_triplet_docstring")
    assert (f.nin, f.nout, f.identity, f.ntypes, f.nregistered) == (2, 1, -1, 0, 1)


def test_add_triplet_has_no_loop_for_plain_integers():
    import _tripletloop
    with pytest.raises(TypeError, match="no loop for operand types"):
        _tripletloop.add_triplet(tensil.array([1, 2]), tensil.array([3, 4]))


def test_register_fail_raises_the_library_error():
    import _tripletloop
    with pytest.raises(RuntimeError, match="^add_triplet: a loop for operand types .* is "
                                           "already registered$"):
        _tripletloop.register_fail()


def run_import(module, setup):
    """Imports `module` in a fresh interpreter after `setup` has run there;
    returns (what the import raised, standard error)."""
    code = textwrap.dedent("""
        import tensil.core._multiarray_umath as m
        %s
        try:
            import %s
            print("imported")
        except BaseException as e:
            print(type(e).__name__ + ": " + str(e))
        """) % (setup, module)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip(), result.stderr


ARRAY_FAILED = "ImportError: tensil.core.multiarray failed to import"
UMATH_FAILED = "ImportError: tensil.core.umath failed to import"


@pytest.mark.parametrize("setup, cause, outcome", [
    ("m._set_test_fault('abi_version', 0x1000008)",
     "RuntimeError: module compiled against ABI version 0x1000009 but this version of "
     "tensil is 0x1000008", ARRAY_FAILED),
    ("m._set_test_fault('feature_version', 13)",
     "RuntimeError: module compiled against API version 0xe but this version of tensil is 0xd",
     ARRAY_FAILED),
    ("m._set_test_fault('byte_order', 0)",
     "RuntimeError: FATAL: module compiled as unknown endian", ARRAY_FAILED),
    ("m._set_test_fault('byte_order', 2)",
     "RuntimeError: FATAL: module compiled as little endian, but detected different "
     "endianness at runtime", ARRAY_FAILED),
    ("del m._ARRAY_API", "AttributeError: _ARRAY_API not found", ARRAY_FAILED),
    ("m._ARRAY_API = 1", "RuntimeError: _ARRAY_API is not PyCapsule object", ARRAY_FAILED),
    ("m._set_test_fault('named_capsule', '_ARRAY_API')",
     "RuntimeError: _ARRAY_API is NULL pointer", ARRAY_FAILED),
    ("import sys; sys.modules['tensil.core._multiarray_umath'] = None",
     "ModuleNotFoundError: import of tensil.core._multiarray_umath halted; None in "
     "sys.modules", ARRAY_FAILED),
    ("del m._UFUNC_API", "AttributeError: _UFUNC_API not found", UMATH_FAILED),
    ("m._UFUNC_API = 'x'", "RuntimeError: _UFUNC_API is not PyCapsule object", UMATH_FAILED),
    ("m._set_test_fault('named_capsule', '_UFUNC_API')",
     "RuntimeError: _UFUNC_API is NULL pointer", UMATH_FAILED),
])
def test_import_failure_prints_cause_and_raises_import_error(setup, cause, outcome):
    raised, stderr = run_import("_tripletloop", setup)
    assert raised == outcome
    assert stderr.strip().splitlines()[-1] == cause


@pytest.mark.parametrize("version", [14, 15])
def test_newer_feature_versions_are_accepted(version):
    assert run_import("_tripletloop", "m._set_test_fault('feature_version', %d)" % version) == (
        "imported", "")
