// _vistanmorph: binary morphology by 3x3 lookup table on Vistan images.
//
// Images arrive as the integer address of a Vistan image record; the
// module reads the record's header and 8-bit row table and, for the output
// of apply(), writes pixel bytes through that table. It holds no state.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "morph_kernel.h"
#include "vistan/image_record.h"

namespace {

constexpr int kApiVersion = 1013;

PyObject* fail(const char* message) {
  PyErr_SetString(PyExc_RuntimeError, message);
  return nullptr;
}

// The record at `address` when it is an 8-bit single-band image that has
// an 8-bit row table, else null.
const VistanImageRecord* supported_image(Py_ssize_t address) {
  const auto* rec = reinterpret_cast<const VistanImageRecord*>(address);
  if (!rec || rec->type != VISTAN_TYPE_UINT8 || rec->bands != 1 || !rec->image8) return nullptr;
  return rec;
}

// The LUT's first 512 bytes, or null with the error set.
const std::uint8_t* lut_bytes(PyObject* lut) {
  if (!PyBytes_Check(lut)) {
    fail("The morphology LUT is not a bytes object");
    return nullptr;
  }
  if (PyBytes_Size(lut) < morph::kLutSize) {
    fail("The morphology LUT has the wrong size");
    return nullptr;
  }
  return reinterpret_cast<const std::uint8_t*>(PyBytes_AsString(lut));
}

// Appends the tuple (x, y); false with the error set on failure.
bool append_xy(PyObject* list, Py_ssize_t x, Py_ssize_t y) {
  PyObject* xy = Py_BuildValue("(nn)", x, y);
  if (!xy) return false;
  const int rc = PyList_Append(list, xy);
  Py_DECREF(xy);
  return rc == 0;
}

PyObject* apply(PyObject*, PyObject* args) {
  PyObject* lut_obj;
  Py_ssize_t in_addr, out_addr;
  if (!PyArg_ParseTuple(args, "Onn", &lut_obj, &in_addr, &out_addr)) {
    PyErr_Clear();
    return fail("Argument parsing problem");
  }
  const std::uint8_t* lut = lut_bytes(lut_obj);
  if (!lut) return nullptr;
  const VistanImageRecord* in = supported_image(in_addr);
  const VistanImageRecord* out = in ? supported_image(out_addr) : nullptr;
  if (!in || !out) return fail("Unsupported image type");
  // Rows are read above and below the one being written, so working in
  // place would read already-changed pixels; a smaller output would be
  // written past its rows.
  if (in == out || in->image8 == out->image8)
    return fail("The input and output images must be different images");
  if (out->width < in->width || out->height < in->height)
    return fail("The output image is smaller than the input image");

  const int width = in->width > 0 ? in->width : 0;
  auto* scratch = static_cast<std::uint8_t*>(PyMem_Malloc(3 * static_cast<size_t>(width) + 1));
  if (!scratch) return PyErr_NoMemory();
  const long long changed = morph::apply_lut(lut, in->image8, out->image8, in->width, in->height, scratch);
  PyMem_Free(scratch);
  return PyLong_FromLongLong(changed);
}

PyObject* match(PyObject*, PyObject* args) {
  PyObject* lut_obj;
  Py_ssize_t addr;
  if (!PyArg_ParseTuple(args, "On", &lut_obj, &addr)) {
    PyErr_Clear();
    return fail("Argument parsing problem");
  }
  const std::uint8_t* lut = lut_bytes(lut_obj);
  if (!lut) return nullptr;
  const VistanImageRecord* img = supported_image(addr);
  if (!img) return fail("Unsupported image type");

  PyObject* found = PyList_New(0);
  if (!found || img->width <= 2 || img->height <= 2) return found;
  const int width = img->width;
  auto* codes = static_cast<std::uint8_t*>(PyMem_Malloc(3 * static_cast<size_t>(width)));
  if (!codes) {
    Py_DECREF(found);
    return PyErr_NoMemory();
  }
  std::uint8_t* rows[3] = {codes, codes + width, codes + 2 * static_cast<size_t>(width)};
  morph::row_codes(img->image8[0], width, rows[1]);
  morph::row_codes(img->image8[1], width, rows[2]);
  for (int y = 1; y < img->height - 1; ++y) {
    std::uint8_t* spare = rows[0];
    rows[0] = rows[1];
    rows[1] = rows[2];
    rows[2] = spare;
    morph::row_codes(img->image8[y + 1], width, rows[2]);
    for (int x = 1; x < width - 1; ++x) {
      if (lut[morph::pattern(rows[0], rows[1], rows[2], x)] && !append_xy(found, x, y)) {
        PyMem_Free(codes);
        Py_DECREF(found);
        return nullptr;
      }
    }
  }
  PyMem_Free(codes);
  return found;
}

PyObject* get_on_pixels(PyObject*, PyObject* args) {
  Py_ssize_t addr;
  if (!PyArg_ParseTuple(args, "n", &addr)) {
    PyErr_Clear();
    return fail("Argument parsing problem");
  }
  // Only the 8-bit row table is read, so any record that has one will do.
  const auto* img = reinterpret_cast<const VistanImageRecord*>(addr);
  if (!img || !img->image8) return fail("Unsupported image type");

  PyObject* found = PyList_New(0);
  if (!found) return nullptr;
  for (int y = 0; y < img->height; ++y) {
    const std::uint8_t* row = img->image8[y];
    for (int x = 0; x < img->width; ++x) {
      if (row[x] && !append_xy(found, x, y)) {
        Py_DECREF(found);
        return nullptr;
      }
    }
  }
  return found;
}

PyMethodDef functions[] = {
    {"apply", apply, METH_VARARGS, nullptr},
    {"match", match, METH_VARARGS, nullptr},
    {"get_on_pixels", get_on_pixels, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_vistanmorph", "A module for doing image morphology", -1, functions,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__vistanmorph(void) {
  PyObject* module = PyModule_Create2(&module_def, kApiVersion);
  if (!module) return nullptr;
  if (PyModule_AddStringConstant(module, "__version", "0.1") < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
