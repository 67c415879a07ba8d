"""tensil: a small stand-in for an array library.

One-dimensional arrays of 'i8', 'u8', 'f8' or records of such fields, and
element-wise function objects (ufuncs) that native modules build from
inner loops through the C interface of ``tensil.core._multiarray_umath``.
"""

from tensil.core._multiarray_umath import array, dtype, ndarray, ufunc

__all__ = ["array", "dtype", "ndarray", "ufunc"]
