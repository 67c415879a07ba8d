"""_inplaceloop through the tensil stand-in."""

import ctypes
import subprocess
import sys

import pytest

import tensil
import _inplaceloop

inplace_add = _inplaceloop.inplace_add


def test_adds_second_operand_into_first():
    a = tensil.array([1, 2, 3])
    b = tensil.array([10, 20, 30])
    assert inplace_add(a, b) is None
    assert a.tolist() == [11, 22, 33]
    assert b.tolist() == [10, 20, 30]


def test_sums_wrap_around():
    a = tensil.array([2**63 - 1, -2**63, -1])
    inplace_add(a, tensil.array([1, -1, 1]))
    assert a.tolist() == [-2**63, 2**63 - 1, 0]


def test_scalar_second_operand_is_broadcast():
    a = tensil.array([1, 2])
    inplace_add(a, 5)
    assert a.tolist() == [6, 7]


def test_first_operand_is_flagged_read_write():
    assert inplace_add.op_flags[0] == 0x10000
    assert inplace_add.iter_flags == 0x80
    assert (inplace_add.__name__, inplace_add.__doc__) == ("inplace_add", "inplace_add_docstring")
    assert (inplace_add.nin, inplace_add.nout, inplace_add.identity) == (2, 0, -1)
    # The library refuses to write a result into a temporary.
    with pytest.raises(TypeError, match="operand 0 is written in place"):
        inplace_add(5, tensil.array([1]))


def test_only_64_bit_signed_integers_have_a_loop():
    with pytest.raises(TypeError, match="no loop"):
        inplace_add(tensil.array([1], "u8"), tensil.array([1], "u8"))
    with pytest.raises(TypeError, match="no loop"):
        inplace_add(tensil.array([1.0]), tensil.array([1.0]))


def test_bad_calls_change_nothing():
    a = tensil.array([1, 2])
    with pytest.raises(TypeError, match=r"takes 2 arguments \(1 given\)"):
        inplace_add(a)
    with pytest.raises(TypeError, match="no keyword arguments"):
        inplace_add(a, a, out=a)
    with pytest.raises(ValueError, match="different lengths"):
        inplace_add(a, tensil.array([1, 2, 3]))
    assert a.tolist() == [1, 2]


def test_loop_table_is_exported():
    lib = ctypes.CDLL(_inplaceloop.__file__)
    assert ctypes.c_void_p.in_dll(lib, "funcs").value is not None


def test_import_checks_the_library():
    code = ("import tensil.core._multiarray_umath as m\n"
            "m._set_test_fault('abi_version', 0)\n"
            "import _inplaceloop\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode != 0
    assert ("RuntimeError: module compiled against ABI version 0x1000009 but this version "
            "of tensil is 0x0") in result.stderr
    assert "ImportError: tensil.core.multiarray failed to import" in result.stderr
