"""_lowcb: the callbacks inside the capsules, called as the filter routines call them.

LOWCB_BUILD (baseline or avx512) and LOWCB_DIR choose the build under test.
"""
import ctypes
import gc
import glob
import importlib.util
import math
import os
import tracemalloc

import pytest

BUILD = os.environ.get("LOWCB_BUILD", "baseline")
VECTOR_FLAGS = ("avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl", "fma")


def missing_cpu_flags():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                have = set(line.split(":", 1)[1].split())
                return [flag for flag in VECTOR_FLAGS if flag not in have]
    return list(VECTOR_FLAGS)


if BUILD == "avx512" and missing_cpu_flags():
    pytest.skip("the AVX-512 build of _lowcb cannot run here: this processor lacks "
                + ", ".join(missing_cpu_flags()), allow_module_level=True)


@pytest.fixture(scope="module")
def lowcb():
    found = glob.glob(os.path.join(os.environ.get("LOWCB_DIR", "."), "_lowcb*.so"))
    assert found, "no _lowcb build in LOWCB_DIR"
    spec = importlib.util.spec_from_file_location("_lowcb", found[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype, _get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
_get_context = ctypes.pythonapi.PyCapsule_GetContext
_get_context.restype, _get_context.argtypes = ctypes.c_void_p, [ctypes.py_object]

Doubles = ctypes.POINTER(ctypes.c_double)
FILTER1D = ctypes.CFUNCTYPE(ctypes.c_int, Doubles, ctypes.c_int64, Doubles, ctypes.c_int64,
                            ctypes.c_void_p)
FILTER2D = ctypes.CFUNCTYPE(ctypes.c_int, Doubles, ctypes.c_int64, Doubles, ctypes.c_void_p)
TRANSFORM = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_int64), Doubles,
                             ctypes.c_int64, ctypes.c_int64, ctypes.c_void_p)


def callback(capsule, prototype):
    return prototype(_get_pointer(capsule, None)), _get_context(capsule)


def run_filter1d(capsule, values, m):
    fn, ctx = callback(capsule, FILTER1D)
    src = (ctypes.c_double * len(values))(*values)
    out = (ctypes.c_double * m)(*([123.0] * m))
    assert fn(src, len(values), out, m, ctx) == 1
    return list(out)


def run_filter2d(capsule, buffer):
    fn, ctx = callback(capsule, FILTER2D)
    buf = (ctypes.c_double * max(len(buffer), 1))(*buffer)
    result = ctypes.c_double(123.0)
    assert fn(buf, len(buffer), ctypes.byref(result), ctx) == 1
    return result.value


def test_worked_values(lowcb):
    assert run_filter1d(lowcb.filter1d(3), [1, 2, 3, 4, 5], 3) == [2.0, 3.0, 4.0]
    assert run_filter2d(lowcb.filter2d([0.5, 0.5]), [2, 4]) == 3.0
    assert run_filter2d(lowcb.filter2d((0.5, 2, 7)), [2, 4]) == 9.0  # size below the weights
    capsule = lowcb.transform(1.5)  # owns the block the callback reads
    fn, ctx = callback(capsule, TRANSFORM)
    out_coords = (ctypes.c_int64 * 2)(4, 10)
    in_coords = (ctypes.c_double * 2)()
    assert fn(out_coords, in_coords, 2, 2, ctx) == 1
    assert list(in_coords) == [2.5, 8.5]


def test_degenerate_parameters(lowcb):
    assert all(math.isnan(v) for v in run_filter1d(lowcb.filter1d(0), [1, 2, 3], 3))
    for v in run_filter1d(lowcb.filter1d(-2), [1, 2, 3], 3):
        assert v == 0.0 and math.copysign(1.0, v) == -1.0
    assert run_filter2d(lowcb.filter2d([]), []) == 0.0


def test_weighted_sum_rounding(lowcb):
    # a*a = 1 + 2**-29 + 2**-60 exactly; rounding the product drops 2**-60.
    a = 1 + 2.0 ** -30
    value = run_filter2d(lowcb.filter2d([1.0, a]), [-(1 + 2.0 ** -29), a])
    assert value == (2.0 ** -60 if BUILD == "avx512" else 0.0)


def test_bad_arguments_raise(lowcb):
    with pytest.raises(TypeError):
        lowcb.filter2d(["a"])
    with pytest.raises(TypeError):
        lowcb.filter2d(5)
    with pytest.raises(TypeError):
        lowcb.filter1d("x")
    with pytest.raises(TypeError):
        lowcb.transform(None)

    class Short:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            raise IndexError(i)

    with pytest.raises(IndexError, match="^failed to get item$"):
        lowcb.filter2d(Short())

    class Huge:
        # length * 8 wraps to 8 bytes; three items would overrun that block.
        def __len__(self):
            return 2 ** 61 + 1

        def __getitem__(self, i):
            if i < 3:
                return 1.0
            raise IndexError(i)

    with pytest.raises(MemoryError):
        lowcb.filter2d(Huge())


def test_capsule_blocks_are_freed_once(lowcb):
    weights = [0.25] * 1000  # an 8000-byte block per capsule
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        capsules = [lowcb.filter2d(weights) for _ in range(200)]
        capsules += [lowcb.filter1d(i) for i in range(200)] + [lowcb.transform(i) for i in range(200)]
        assert tracemalloc.get_traced_memory()[0] - before > 200 * 8000
        del capsules
        for _ in range(200):
            with pytest.raises(TypeError):
                lowcb.filter2d(weights + ["a"])
            with pytest.raises(TypeError):
                lowcb.filter1d(1.5)
        gc.collect()
        assert tracemalloc.get_traced_memory()[0] - before < 20000
    finally:
        tracemalloc.stop()
