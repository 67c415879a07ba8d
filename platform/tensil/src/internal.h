// Internal declarations of the tensil stand-in: element types, arrays
// and element-wise function objects, one source file each.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "tensil/api.h"

// A zeroed static type object, ready for its slots to be filled in.
inline PyTypeObject tn_static_type(const char* name, Py_ssize_t basicsize) {
  PyTypeObject t{};
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
  t.tp_name = name;
  t.tp_basicsize = basicsize;
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  return t;
}

// ---- element types (descr.cpp) ----

struct TnField {
  std::string name;
  int type_num;  // a scalar type
  int offset;    // bytes from the start of the record
};

struct TnDescrObject {
  PyObject_HEAD
  int type_num;
  int elsize;
  std::vector<TnField>* fields;  // records only, else null
};

extern PyTypeObject TnDescr_Type;

bool tn_is_descr(PyObject* obj);
bool tn_is_scalar_type(int type_num);
TnDescrObject* tn_descr_from_type(int type_num);  // new reference; type_num must be scalar
int tn_descr_converter(PyObject* obj, TnDescrObject** out);
bool tn_descr_equivalent(const TnDescrObject* a, const TnDescrObject* b);
std::string tn_descr_str(const TnDescrObject* descr);

// Element conversion between Python values and raw element bytes.
// Packing returns 0, or -1 with an exception set.
int tn_pack_element(const TnDescrObject* descr, PyObject* value, char* out);
PyObject* tn_unpack_element(const TnDescrObject* descr, const char* in);

// ---- arrays (array.cpp) ----

struct TnArrayObject {
  PyObject_HEAD
  char* data;
  tn_intp length;
  TnDescrObject* descr;
};

extern PyTypeObject TnArray_Type;

bool tn_is_array(PyObject* obj);
TnArrayObject* tn_array_new(TnDescrObject* descr, tn_intp length);  // zero-filled
PyObject* tn_array_from_values(PyObject* module, PyObject* args, PyObject* kwds);

// ---- element-wise functions (ufunc.cpp) ----

extern PyTypeObject TnUFunc_Type;

PyObject* tn_ufunc_from_func_and_data(TnUFuncGenericFunction* funcs, void** data, char* types,
                                      int ntypes, int nin, int nout, int identity,
                                      const char* name, const char* doc, int unused);
int tn_ufunc_register_loop_for_descr(TnUFuncObject* ufunc, TnDescrObject* user_dtype,
                                     TnUFuncGenericFunction function,
                                     TnDescrObject** arg_dtypes, void* data);
