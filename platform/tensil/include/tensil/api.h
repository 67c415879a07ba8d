/* Layout of the two C-interface tables of tensil.
 *
 * The module "tensil.core._multiarray_umath" publishes each table as an
 * unnamed capsule ("_ARRAY_API", "_UFUNC_API") holding an array of
 * function pointers; unused slots are null. */
#ifndef TENSIL_API_H
#define TENSIL_API_H

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TN_ABI_VERSION 0x1000009u
#define TN_FEATURE_VERSION 14u

/* Byte order codes of the array table's byte-order entry. */
#define TN_BYTE_ORDER_UNKNOWN 0
#define TN_BYTE_ORDER_LITTLE 1
#define TN_BYTE_ORDER_BIG 2

/* Array table. */
enum {
  TN_ARRAY_API_ABI_VERSION = 0,
  TN_ARRAY_API_DESCR_CONVERTER = 174,
  TN_ARRAY_API_BYTE_ORDER = 210,
  TN_ARRAY_API_FEATURE_VERSION = 211,
  TN_ARRAY_API_SIZE = 212
};

typedef unsigned int (*TnArray_ABIVersionFunc)(void);
typedef unsigned int (*TnArray_FeatureVersionFunc)(void);
typedef int (*TnArray_ByteOrderFunc)(void);
/* 1 and a new reference in *out on success; 0 with an exception set on failure. */
typedef int (*TnArray_DescrConverterFunc)(PyObject *obj, TnDescrObject **out);

/* Function table. */
enum {
  TN_UFUNC_API_FROM_FUNC_AND_DATA = 1,
  TN_UFUNC_API_REGISTER_LOOP_FOR_DESCR = 41,
  TN_UFUNC_API_SIZE = 42
};

typedef PyObject *(*TnUFunc_FromFuncAndDataFunc)(TnUFuncGenericFunction *funcs, void **data,
                                                 char *types, int ntypes, int nin, int nout,
                                                 int identity, const char *name,
                                                 const char *doc, int unused);
/* 0 on success, negative with an exception set on failure. */
typedef int (*TnUFunc_RegisterLoopForDescrFunc)(TnUFuncObject *ufunc, TnDescrObject *user_dtype,
                                               TnUFuncGenericFunction function,
                                               TnDescrObject **arg_dtypes, void *data);

#ifdef __cplusplus
}
#endif

#endif
