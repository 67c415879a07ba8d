// _tripletloop: the element-wise function `add_triplet`, which adds records
// of three unsigned 64-bit fields field by field, and `register_fail`,
// which registers the same loop twice to see the library refuse it.
#include <Python.h>

#include <cstdint>
#include <cstring>

#include "tensil/import.h"

namespace {

struct Triplet {
  std::uint64_t f0, f1, f2;
};
static_assert(sizeof(Triplet) == 24);

// Unsigned sums wrap around, so the loop never fails.
void add_triplet_loop(char** args, tn_intp const* dimensions, tn_intp const* steps, void*) {
  char* a = args[0];
  char* b = args[1];
  char* out = args[2];
  for (tn_intp i = 0; i < dimensions[0]; i++) {
    // Elements may sit at any byte position of the operands: copy, not cast.
    Triplet x, y, sum;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    sum.f0 = x.f0 + y.f0;
    sum.f1 = x.f1 + y.f1;
    sum.f2 = x.f2 + y.f2;
    std::memcpy(out, &sum, sizeof sum);
    a += steps[0];
    b += steps[1];
    out += steps[2];
  }
}

PyObject* new_add_triplet() {
  return TnUFunc_FromFuncAndData(nullptr, nullptr, nullptr, 0, 2, 1, TN_UFUNC_NO_IDENTITY,
                                 "add_triplet", "add_triplet_docstring", 0);
}

TnDescrObject* new_triplet_type() {
  PyObject* desc = Py_BuildValue("[(s, s), (s, s), (s, s)]", "f0", "u8", "f1", "u8", "f2", "u8");
  if (desc == nullptr) return nullptr;
  TnDescrObject* type = nullptr;
  int converted = TnArray_DescrConverter(desc, &type);
  Py_DECREF(desc);
  return converted ? type : nullptr;
}

int register_triplet_loop(PyObject* ufunc, TnDescrObject* type) {
  TnDescrObject* operand_types[] = {type, type, type};
  return TnUFunc_RegisterLoopForDescr(reinterpret_cast<TnUFuncObject*>(ufunc), type,
                                      add_triplet_loop, operand_types, nullptr);
}

// A fresh add_triplet with the triplet loop registered; null on failure.
PyObject* make_add_triplet() {
  PyObject* ufunc = new_add_triplet();
  if (ufunc == nullptr) return nullptr;
  TnDescrObject* type = new_triplet_type();
  if (type == nullptr || register_triplet_loop(ufunc, type) < 0) Py_CLEAR(ufunc);
  Py_XDECREF(type);
  return ufunc;
}

PyObject* register_fail(PyObject*, PyObject*) {
  PyObject* ufunc = new_add_triplet();
  if (ufunc == nullptr) return nullptr;
  TnDescrObject* type = new_triplet_type();
  if (type == nullptr) {
    Py_DECREF(ufunc);
    return nullptr;
  }
  int result = register_triplet_loop(ufunc, type);
  if (result >= 0) result = register_triplet_loop(ufunc, type);
  Py_DECREF(type);
  Py_DECREF(ufunc);
  if (result < 0) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"register_fail", register_fail, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_tripletloop", nullptr, -1, methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__tripletloop() {
  PyObject* module = PyModule_Create2(&module_def, 1013);
  if (module == nullptr) return nullptr;
  if (tn_import_array() < 0 || tn_import_umath() < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  PyObject* add_triplet = make_add_triplet();
  if (add_triplet == nullptr ||
      PyDict_SetItemString(PyModule_GetDict(module), "add_triplet", add_triplet) < 0) {
    Py_XDECREF(add_triplet);
    Py_DECREF(module);
    return nullptr;
  }
  Py_DECREF(add_triplet);
  return module;
}
