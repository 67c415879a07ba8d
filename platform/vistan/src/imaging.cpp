// Vistan._imaging: owns the native image records of the Vistan stand-in.
//
// Each Core object owns one VistanImageRecord together with its pixel
// block and row tables; native modules get the record's address through
// Core.address. Everything pixel-format specific beyond the byte layout
// (value conversion, defaults) lives on the Python side; this module
// only moves raw pixel bytes.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <climits>
#include <cstring>

#include "vistan/image_record.h"

namespace {

// Per-mode layout: pixelsize picks the row table that is set (1 for image8, 4 for image32) and is
// the exact byte length of every raw pixel passed in.
struct ModeInfo {
  const char* name;
  std::int32_t type;
  std::int32_t depth;
  std::int32_t bands;
  std::int32_t pixelsize;
};

// RGB keeps 4 bytes per pixel; the fourth is a pad byte.
constexpr ModeInfo kModes[] = {
    {"1", VISTAN_TYPE_UINT8, 8, 1, 1},    {"L", VISTAN_TYPE_UINT8, 8, 1, 1},
    {"I", VISTAN_TYPE_INT32, 32, 1, 4},   {"RGB", VISTAN_TYPE_UINT8, 8, 3, 4},
    {"RGBA", VISTAN_TYPE_UINT8, 8, 4, 4},
};

// Exact, case-sensitive match; null for an unknown name, which imaging_new reports as ValueError.
const ModeInfo* find_mode(const char* name) {
  for (const ModeInfo& m : kModes)
    if (std::strcmp(m.name, name) == 0) return &m;
  return nullptr;
}

// Accepts null and records whose block or row table is null, as freeing null does nothing, so it
// also cleans up a half-built record.
void free_record(VistanImageRecord* rec) {
  if (!rec) return;
  PyMem_RawFree(rec->block);
  PyMem_RawFree(rec->image);
  PyMem_RawFree(rec);
}

// Builds a zero-filled record; sets a Python error and returns null on failure.
VistanImageRecord* make_record(const ModeInfo& mode, int width, int height) {
  if (width < 0 || height < 0) {
    PyErr_SetString(PyExc_ValueError, "image size must not be negative");
    return nullptr;
  }
  // Computed in 64 bits so width * pixelsize cannot wrap, and it must fit the int32 field.
  // Example: RGB at width 1000 gives linesize 4000, and 500 rows make a 2,000,000-byte block.
  const long long linesize = static_cast<long long>(width) * mode.pixelsize;
  if (linesize > INT_MAX || linesize * height > PY_SSIZE_T_MAX / 2) {
    PyErr_SetString(PyExc_ValueError, "image is too large");
    return nullptr;
  }
  // Calloc leaves palette, image8, image32 and blocks null.
  auto* rec = static_cast<VistanImageRecord*>(PyMem_RawCalloc(1, sizeof(VistanImageRecord)));
  // PyErr_NoMemory sets MemoryError and returns null, cast to the record type.
  if (!rec) return reinterpret_cast<VistanImageRecord*>(PyErr_NoMemory());
  // Copies at most 7 characters; the last byte keeps the zero from calloc, so the name stays
  // NUL-terminated.
  std::strncpy(rec->mode, mode.name, sizeof rec->mode - 1);
  rec->type = mode.type;
  rec->depth = mode.depth;
  rec->bands = mode.bands;
  rec->width = width;
  rec->height = height;
  rec->pixelsize = mode.pixelsize;
  rec->linesize = static_cast<std::int32_t>(linesize);
  // One byte at least, so that even an empty image has a block.
  const size_t bytes = static_cast<size_t>(linesize) * static_cast<size_t>(height);
  rec->block = static_cast<char*>(PyMem_RawCalloc(bytes ? bytes : 1, 1));
  // Height 0 still gets a one-entry table, so image is never null in a finished record.
  rec->image = static_cast<char**>(PyMem_RawCalloc(height ? height : 1, sizeof(char*)));
  if (!rec->block || !rec->image) {
    // free_record copes with whichever allocation failed.
    free_record(rec);
    return reinterpret_cast<VistanImageRecord*>(PyErr_NoMemory());
  }
  // Row y starts y * linesize bytes into the block; with linesize 4000, row 2 starts at byte 8000.
  for (int y = 0; y < height; ++y) rec->image[y] = rec->block + static_cast<size_t>(y) * rec->linesize;
  // Both typed tables alias the generic one; only the one matching the layout is set.
  if (mode.pixelsize == 1)
    rec->image8 = reinterpret_cast<std::uint8_t**>(rec->image);
  else
    rec->image32 = reinterpret_cast<std::int32_t**>(rec->image);
  return rec;
}

struct CoreObject {
  PyObject_HEAD
  VistanImageRecord* rec;
};

// Set once by PyInit__imaging; imaging_new allocates every Core from it.
PyTypeObject* core_type = nullptr;

CoreObject* as_core(PyObject* self) { return reinterpret_cast<CoreObject*>(self); }

// Direct Core() construction is refused, so each Core gets its record from imaging_new.
PyObject* core_refuse_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "use Vistan.new() to create images");
  return nullptr;
}

// The type is read before the object memory is released.
void core_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  free_record(as_core(self)->rec);
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types hold a reference to their type
}

// Returns the address of pixel (x, y), or null with IndexError set.
char* pixel_at(VistanImageRecord* rec, int x, int y) {
  if (x < 0 || y < 0 || x >= rec->width || y >= rec->height) {
    PyErr_SetString(PyExc_IndexError, "image index out of range");
    return nullptr;
  }
  // Goes through the row table, which make_record points at the rows of the block.
  return rec->image[y] + static_cast<size_t>(x) * rec->pixelsize;
}

// Rows carry no padding: a row is exactly width * pixelsize bytes.
Py_ssize_t block_size(const VistanImageRecord* rec) {
  return static_cast<Py_ssize_t>(rec->linesize) * rec->height;
}

PyObject* core_fill(PyObject* self, PyObject* args) {
  VistanImageRecord* rec = as_core(self)->rec;
  const char* pixel;
  Py_ssize_t len;
  if (!PyArg_ParseTuple(args, "y#:fill", &pixel, &len)) return nullptr;
  // The exact size check keeps the copy loop aligned: the block is a whole number of pixels, so no
  // memcpy runs past its end, and an empty image copies nothing.
  if (len != rec->pixelsize) {
    PyErr_Format(PyExc_ValueError, "a pixel of mode %s has %d bytes, got %zd", rec->mode,
                 rec->pixelsize, len);
    return nullptr;
  }
  const Py_ssize_t total = block_size(rec);
  for (Py_ssize_t i = 0; i < total; i += len) std::memcpy(rec->block + i, pixel, len);
  Py_RETURN_NONE;
}

PyObject* core_tobytes(PyObject* self, PyObject*) {
  VistanImageRecord* rec = as_core(self)->rec;
  // Returns a copy, so later changes to the image do not show in it.
  return PyBytes_FromStringAndSize(rec->block, block_size(rec));
}

PyObject* core_frombytes(PyObject* self, PyObject* args) {
  VistanImageRecord* rec = as_core(self)->rec;
  Py_buffer data;
  // y* accepts any buffer that can be read as bytes; once parsing succeeds it must be released on
  // every path.
  if (!PyArg_ParseTuple(args, "y*:frombytes", &data)) return nullptr;
  const Py_ssize_t want = block_size(rec);
  if (data.len != want) {
    PyErr_Format(PyExc_ValueError, "image data must be %zd bytes, got %zd", want, data.len);
    PyBuffer_Release(&data);
    return nullptr;
  }
  std::memcpy(rec->block, data.buf, want);
  PyBuffer_Release(&data);
  Py_RETURN_NONE;
}

PyObject* core_getpixel(PyObject* self, PyObject* args) {
  VistanImageRecord* rec = as_core(self)->rec;
  int x, y;
  if (!PyArg_ParseTuple(args, "ii:getpixel", &x, &y)) return nullptr;
  const char* p = pixel_at(rec, x, y);
  return p ? PyBytes_FromStringAndSize(p, rec->pixelsize) : nullptr;
}

PyObject* core_putpixel(PyObject* self, PyObject* args) {
  VistanImageRecord* rec = as_core(self)->rec;
  int x, y;
  const char* pixel;
  Py_ssize_t len;
  if (!PyArg_ParseTuple(args, "iiy#:putpixel", &x, &y, &pixel, &len)) return nullptr;
  // The length is checked before the bounds, so a wrong length gives ValueError even for an
  // out-of-range index.
  if (len != rec->pixelsize) {
    PyErr_Format(PyExc_ValueError, "a pixel of mode %s has %d bytes, got %zd", rec->mode,
                 rec->pixelsize, len);
    return nullptr;
  }
  char* p = pixel_at(rec, x, y);
  if (!p) return nullptr;
  std::memcpy(p, pixel, len);
  Py_RETURN_NONE;
}

PyObject* core_get_mode(PyObject* self, void*) { return PyUnicode_FromString(as_core(self)->rec->mode); }
PyObject* core_get_width(PyObject* self, void*) { return PyLong_FromLong(as_core(self)->rec->width); }
PyObject* core_get_height(PyObject* self, void*) { return PyLong_FromLong(as_core(self)->rec->height); }
PyObject* core_get_pixelsize(PyObject* self, void*) { return PyLong_FromLong(as_core(self)->rec->pixelsize); }
// The integer is valid only while this Core is alive, since core_dealloc frees the record.
PyObject* core_get_address(PyObject* self, void*) { return PyLong_FromVoidPtr(as_core(self)->rec); }

PyMethodDef core_methods[] = {
    {"fill", core_fill, METH_VARARGS, "fill(pixel_bytes): set every pixel to the given raw pixel."},
    {"tobytes", core_tobytes, METH_NOARGS, "tobytes() -> the pixel block, row after row."},
    {"frombytes", core_frombytes, METH_VARARGS, "frombytes(data): replace the pixel block."},
    {"getpixel", core_getpixel, METH_VARARGS, "getpixel(x, y) -> the raw bytes of one pixel."},
    {"putpixel", core_putpixel, METH_VARARGS, "putpixel(x, y, pixel_bytes): store one raw pixel."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef core_getset[] = {
    {"mode", core_get_mode, nullptr, "mode name", nullptr},
    {"width", core_get_width, nullptr, "width in pixels", nullptr},
    {"height", core_get_height, nullptr, "height in pixels", nullptr},
    {"pixelsize", core_get_pixelsize, nullptr, "bytes per pixel", nullptr},
    {"address", core_get_address, nullptr, "address of the native image record", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot core_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(core_refuse_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(core_dealloc)},
    {Py_tp_methods, core_methods},
    {Py_tp_getset, core_getset},
    {Py_tp_doc, const_cast<char*>("Native image record and its pixel memory.")},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, Core cannot be subclassed.
PyType_Spec core_spec = {"Vistan._imaging.Core", sizeof(CoreObject), 0, Py_TPFLAGS_DEFAULT,
                         core_slots};

PyObject* imaging_new(PyObject*, PyObject* args) {
  const char* mode_name;
  int width, height;
  if (!PyArg_ParseTuple(args, "sii:new", &mode_name, &width, &height)) return nullptr;
  const ModeInfo* mode = find_mode(mode_name);
  if (!mode) {
    PyErr_Format(PyExc_ValueError, "unknown image mode: %s", mode_name);
    return nullptr;
  }
  VistanImageRecord* rec = make_record(*mode, width, height);
  if (!rec) return nullptr;
  // If allocation fails, no Core owns the record yet, so it is freed here.
  PyObject* self = PyType_GenericAlloc(core_type, 0);
  if (!self) {
    free_record(rec);
    return nullptr;
  }
  as_core(self)->rec = rec;
  return self;
}

PyMethodDef imaging_functions[] = {
    {"new", imaging_new, METH_VARARGS,
     "new(mode, width, height) -> Core: a zero-filled image record of the given mode."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef imaging_module = {
    PyModuleDef_HEAD_INIT, "_imaging",
    "Native image records of the Vistan stand-in.", -1, imaging_functions,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__imaging(void) {
  PyObject* module = PyModule_Create(&imaging_module);
  if (!module) return nullptr;
  core_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&core_spec));
  if (!core_type) {
    Py_DECREF(module);
    return nullptr;
  }
  // PyModule_AddObject keeps this extra reference only on success; the global keeps its own.
  Py_INCREF(core_type);
  if (PyModule_AddObject(module, "Core", reinterpret_cast<PyObject*>(core_type)) < 0) {
    // On failure both the extra reference and the global's reference are dropped, leaving
    // core_type null.
    Py_DECREF(core_type);
    Py_CLEAR(core_type);
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
