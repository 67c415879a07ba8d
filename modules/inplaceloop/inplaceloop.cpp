// _inplaceloop: the element-wise function `inplace_add`, which adds its
// second operand into its first (two inputs, no output; the first input
// is flagged as read and written in place).
#include <Python.h>

#include <cstdint>
#include <cstring>

#include "tensil/import.h"

namespace {

// 64-bit sums done unsigned so that overflow wraps instead of being undefined.
void int64_inplace_add(char** args, tn_intp const* dimensions, tn_intp const* steps, void*) {
  char* a = args[0];
  char* b = args[1];
  for (tn_intp i = 0; i < dimensions[0]; i++) {
    std::uint64_t x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    x += y;
    std::memcpy(a, &x, sizeof x);
    a += steps[0];
    b += steps[1];
  }
}

char types[] = {TN_INT64, TN_INT64};
void* data[] = {nullptr};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_inplaceloop", nullptr, -1, nullptr,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

// The loop table, exported for native code that builds on it.
extern "C" {
__attribute__((visibility("default"))) TnUFuncGenericFunction funcs[1] = {int64_inplace_add};
}

PyMODINIT_FUNC PyInit__inplaceloop() {
  PyObject* module = PyModule_Create2(&module_def, 1013);
  if (module == nullptr) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_RuntimeError, "cannot load _inplaceloop module.");
    return nullptr;
  }
  if (tn_import_array() < 0 || tn_import_umath() < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  PyObject* inplace_add = TnUFunc_FromFuncAndData(funcs, data, types, 1, 2, 0,
                                                  TN_UFUNC_NO_IDENTITY, "inplace_add",
                                                  "inplace_add_docstring", 0);
  if (inplace_add == nullptr) {
    Py_DECREF(module);
    return nullptr;
  }
  auto* ufunc = reinterpret_cast<TnUFuncObject*>(inplace_add);
  ufunc->op_flags[0] = TN_ITER_READWRITE;
  ufunc->iter_flags = TN_ITER_OVERLAP_OK;
  if (PyDict_SetItemString(PyModule_GetDict(module), "inplace_add", inplace_add) < 0) {
    Py_DECREF(inplace_add);
    Py_DECREF(module);
    return nullptr;
  }
  Py_DECREF(inplace_add);
  return module;
}
