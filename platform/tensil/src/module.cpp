// tensil.core._multiarray_umath: the array types and the two C-interface
// tables, published as unnamed capsules "_ARRAY_API" and "_UFUNC_API".
#include <cstring>
#include <type_traits>

#include "internal.h"

namespace {

// What the version and byte-order entries report. Tests change them
// through _set_test_fault to see how native modules react to a library
// that does not match them.
unsigned int g_abi_version = TN_ABI_VERSION;
unsigned int g_feature_version = TN_FEATURE_VERSION;
int g_byte_order = TN_BYTE_ORDER_LITTLE;

// The table holds these three functions rather than the values, so each call reads the current
// global and a change made through _set_test_fault shows on the next call without republishing
// anything.
unsigned int abi_version() { return g_abi_version; }
unsigned int feature_version() { return g_feature_version; }
int byte_order() { return g_byte_order; }

// Static storage zero-fills both tables, so any slot that fill_tables does not assign stays null.
void* g_array_api[TN_ARRAY_API_SIZE];
void* g_ufunc_api[TN_UFUNC_API_SIZE];

// Casts a function to an untyped table slot only after checking at compile time that its type is
// exactly the pointer type the API header declares for that slot, so a mismatched signature fails
// the build instead of the call.
template <typename Expected, typename Actual>
void* entry(Actual* function) {
  static_assert(std::is_same_v<Expected, Actual*>, "table entry has the wrong signature");
  return reinterpret_cast<void*>(function);
}

// Must run before the capsules are published, because they hand out these arrays by address and
// readers take the entries as they find them.
void fill_tables() {
  g_array_api[TN_ARRAY_API_ABI_VERSION] = entry<TnArray_ABIVersionFunc>(abi_version);
  g_array_api[TN_ARRAY_API_FEATURE_VERSION] = entry<TnArray_FeatureVersionFunc>(feature_version);
  g_array_api[TN_ARRAY_API_BYTE_ORDER] = entry<TnArray_ByteOrderFunc>(byte_order);
  g_array_api[TN_ARRAY_API_DESCR_CONVERTER] =
      entry<TnArray_DescrConverterFunc>(tn_descr_converter);
  g_ufunc_api[TN_UFUNC_API_FROM_FUNC_AND_DATA] =
      entry<TnUFunc_FromFuncAndDataFunc>(tn_ufunc_from_func_and_data);
  g_ufunc_api[TN_UFUNC_API_REGISTER_LOOP_FOR_DESCR] =
      entry<TnUFunc_RegisterLoopForDescrFunc>(tn_ufunc_register_loop_for_descr);
}

// Maps an attribute name to its table; any other name gives null, which set_test_fault turns into
// ValueError.
void* table_named(const char* attr) {
  if (std::strcmp(attr, "_ARRAY_API") == 0) return g_array_api;
  if (std::strcmp(attr, "_UFUNC_API") == 0) return g_ufunc_api;
  return nullptr;
}

// _set_test_fault(what, value): makes the library publish a faulty value.
//   "abi_version", "feature_version", "byte_order" (int): what the entry returns;
//   "named_capsule" ("_ARRAY_API" or "_UFUNC_API"): republishes that table in
//   a capsule with a name, whose pointer an unnamed lookup cannot take.
PyObject* set_test_fault(PyObject* module, PyObject* args) {
  const char* what;
  PyObject* value;
  if (!PyArg_ParseTuple(args, "sO:_set_test_fault", &what, &value)) return nullptr;
  if (std::strcmp(what, "named_capsule") == 0) {
    // A non-string value, or a string that cannot be encoded, leaves attr null and ends in the
    // same ValueError.
    const char* attr = PyUnicode_Check(value) ? PyUnicode_AsUTF8(value) : nullptr;
    void* table = attr ? table_named(attr) : nullptr;
    if (table == nullptr) {
      PyErr_SetString(PyExc_ValueError, "named_capsule takes '_ARRAY_API' or '_UFUNC_API'");
      return nullptr;
    }
    // The new capsule points at the same static table; only its name differs, and setting the
    // attribute replaces the unnamed capsule on the module.
    PyObject* capsule = PyCapsule_New(table, "tensil.renamed", nullptr);
    if (capsule == nullptr || PyObject_SetAttrString(module, attr, capsule) < 0) {
      Py_XDECREF(capsule);
      return nullptr;
    }
    // PyObject_SetAttrString took its own reference, so the local one is dropped.
    Py_DECREF(capsule);
    Py_RETURN_NONE;
  }
  // Every other fault takes an integer; the -1 test tells a real -1 from a failed conversion, and
  // the casts below narrow the value to the entry's type.
  long number = PyLong_AsLong(value);
  if (number == -1 && PyErr_Occurred()) return nullptr;
  if (std::strcmp(what, "abi_version") == 0)
    g_abi_version = static_cast<unsigned int>(number);
  else if (std::strcmp(what, "feature_version") == 0)
    g_feature_version = static_cast<unsigned int>(number);
  else if (std::strcmp(what, "byte_order") == 0)
    g_byte_order = static_cast<int>(number);
  else {
    PyErr_Format(PyExc_ValueError, "unknown test fault '%s'", what);
    return nullptr;
  }
  Py_RETURN_NONE;
}

// array takes keywords, so it is stored through a void(*)() cast; METH_KEYWORDS makes Python call
// it with (module, args, kwds).
PyMethodDef module_methods[] = {
    {"array", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tn_array_from_values)),
     METH_VARARGS | METH_KEYWORDS,
     "array(values, dtype=None)\n\nA one-dimensional array of the values; without a dtype, "
     "'i8' for ints and 'f8' when a float is among them."},
    {"_set_test_fault", set_test_fault, METH_VARARGS, "Publish a faulty interface value (tests)."},
    {nullptr, nullptr, 0, nullptr},
};

// m_size is -1: the module keeps no per-module state, as the tables and fault values are process
// globals.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_multiarray_umath",
    "Array types and the C interface tables of tensil.",
    -1,
    module_methods,
    nullptr, nullptr, nullptr, nullptr,
};

// PyModule_AddObject takes the reference only on success, so the extra reference is what the
// module holds and it is given back on failure.
int add_type(PyObject* module, const char* name, PyTypeObject* type) {
  if (PyType_Ready(type) < 0) return -1;
  Py_INCREF(type);
  if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(type)) < 0) {
    Py_DECREF(type);
    return -1;
  }
  return 0;
}

// The capsule has no name, so readers must look it up with a null name; it has no destructor
// because the table is static.
int add_capsule(PyObject* module, const char* name, void* table) {
  PyObject* capsule = PyCapsule_New(table, nullptr, nullptr);
  if (capsule == nullptr) return -1;
  if (PyModule_AddObject(module, name, capsule) < 0) {
    Py_DECREF(capsule);
    return -1;
  }
  return 0;
}

}  // namespace

// The tables are filled before anything can read them; on any failure the partly built module is
// dropped and import fails with the error already set.
PyMODINIT_FUNC PyInit__multiarray_umath() {
  fill_tables();
  PyObject* module = PyModule_Create(&module_def);
  if (module == nullptr) return nullptr;
  if (add_type(module, "dtype", &TnDescr_Type) < 0 ||
      add_type(module, "ndarray", &TnArray_Type) < 0 ||
      add_type(module, "ufunc", &TnUFunc_Type) < 0 ||
      add_capsule(module, "_ARRAY_API", g_array_api) < 0 ||
      add_capsule(module, "_UFUNC_API", g_ufunc_api) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
