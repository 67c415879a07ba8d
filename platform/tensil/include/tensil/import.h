/* Importing the tensil C interface into a native module.
 *
 * Include this header in exactly one source file of a module and call
 * tn_import_array() and then tn_import_umath() from its initialisation:
 * each fetches one table into a variable of that file and checks that
 * the running library matches the one the module was compiled against. */
#ifndef TENSIL_IMPORT_H
#define TENSIL_IMPORT_H

#include "api.h"

static void **TnArray_API = NULL;
static void **TnUFunc_API = NULL;

/* Fetches the unnamed capsule `name` of "tensil.core._multiarray_umath";
 * null with an exception set on failure. */
static inline void **tn_fetch_table(PyObject *module, const char *name)
{
  PyObject *capsule = PyObject_GetAttrString(module, name);
  if (capsule == NULL) {
    PyErr_Format(PyExc_AttributeError, "%s not found", name);
    return NULL;
  }
  if (!PyCapsule_CheckExact(capsule)) {
    PyErr_Format(PyExc_RuntimeError, "%s is not PyCapsule object", name);
    Py_DECREF(capsule);
    return NULL;
  }
  void **table = (void **)PyCapsule_GetPointer(capsule, NULL);
  Py_DECREF(capsule);
  if (table == NULL) {
    PyErr_Format(PyExc_RuntimeError, "%s is NULL pointer", name);
    return NULL;
  }
  return table;
}

static inline int tn_import_array_table(void)
{
  PyObject *module = PyImport_ImportModule("tensil.core._multiarray_umath");
  if (module == NULL)
    return -1;
  TnArray_API = tn_fetch_table(module, "_ARRAY_API");
  Py_DECREF(module);
  if (TnArray_API == NULL)
    return -1;

  unsigned int abi = ((TnArray_ABIVersionFunc)TnArray_API[TN_ARRAY_API_ABI_VERSION])();
  if (abi != TN_ABI_VERSION) {
    PyErr_Format(PyExc_RuntimeError,
                 "module compiled against ABI version 0x%x but this version of tensil is 0x%x",
                 (int)TN_ABI_VERSION, (int)abi);
    return -1;
  }
  unsigned int feature =
      ((TnArray_FeatureVersionFunc)TnArray_API[TN_ARRAY_API_FEATURE_VERSION])();
  if (feature < TN_FEATURE_VERSION) {
    PyErr_Format(PyExc_RuntimeError,
                 "module compiled against API version 0x%x but this version of tensil is 0x%x",
                 (int)TN_FEATURE_VERSION, (int)feature);
    return -1;
  }
  int order = ((TnArray_ByteOrderFunc)TnArray_API[TN_ARRAY_API_BYTE_ORDER])();
  if (order == TN_BYTE_ORDER_UNKNOWN) {
    PyErr_SetString(PyExc_RuntimeError, "FATAL: module compiled as unknown endian");
    return -1;
  }
  if (order != TN_BYTE_ORDER_LITTLE) {
    PyErr_SetString(PyExc_RuntimeError,
                    "FATAL: module compiled as little endian, but detected different "
                    "endianness at runtime");
    return -1;
  }
  return 0;
}

static inline int tn_import_umath_table(void)
{
  PyObject *module = PyImport_ImportModule("tensil.core._multiarray_umath");
  if (module == NULL) {
    PyErr_SetString(PyExc_ImportError, "tensil.core._multiarray_umath failed to import");
    return -1;
  }
  TnUFunc_API = tn_fetch_table(module, "_UFUNC_API");
  Py_DECREF(module);
  return TnUFunc_API == NULL ? -1 : 0;
}

/* Both return 0, or -1 after printing the cause on standard error and
 * raising ImportError. */
static inline int tn_import_array(void)
{
  if (tn_import_array_table() < 0) {
    PyErr_Print();
    PyErr_SetString(PyExc_ImportError, "tensil.core.multiarray failed to import");
    return -1;
  }
  return 0;
}

static inline int tn_import_umath(void)
{
  if (tn_import_umath_table() < 0) {
    PyErr_Print();
    PyErr_SetString(PyExc_ImportError, "tensil.core.umath failed to import");
    return -1;
  }
  return 0;
}

/* The table entries the modules use. */

static inline int TnArray_DescrConverter(PyObject *obj, TnDescrObject **out)
{
  return ((TnArray_DescrConverterFunc)TnArray_API[TN_ARRAY_API_DESCR_CONVERTER])(obj, out);
}

static inline PyObject *TnUFunc_FromFuncAndData(TnUFuncGenericFunction *funcs, void **data,
                                                char *types, int ntypes, int nin, int nout,
                                                int identity, const char *name,
                                                const char *doc, int unused)
{
  return ((TnUFunc_FromFuncAndDataFunc)TnUFunc_API[TN_UFUNC_API_FROM_FUNC_AND_DATA])(
      funcs, data, types, ntypes, nin, nout, identity, name, doc, unused);
}

static inline int TnUFunc_RegisterLoopForDescr(TnUFuncObject *ufunc, TnDescrObject *user_dtype,
                                               TnUFuncGenericFunction function,
                                               TnDescrObject **arg_dtypes, void *data)
{
  return ((TnUFunc_RegisterLoopForDescrFunc)TnUFunc_API[TN_UFUNC_API_REGISTER_LOOP_FOR_DESCR])(
      ufunc, user_dtype, function, arg_dtypes, data);
}

#endif
