/* Public types of the tensil C interface.
 *
 * Native modules see element types and arrays only as PyObject pointers;
 * the element-wise function object is public because modules adjust its
 * operand and iterator flags after creating it. */
#ifndef TENSIL_TYPES_H
#define TENSIL_TYPES_H

#include <Python.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef intptr_t tn_intp;

/* An element type (a PyObject); its layout is the library's own. */
typedef struct TnDescrObject TnDescrObject;

/* Inner loop: operand data pointers, element count, byte strides (one per
 * operand), per-loop data. Operand k's i-th element is at args[k] + i * steps[k]. */
typedef void (*TnUFuncGenericFunction)(char **args, tn_intp const *dimensions,
                                       tn_intp const *steps, void *data);

/* Element type numbers. */
enum {
  TN_INT64 = 7,
  TN_UINT64 = 8,
  TN_FLOAT64 = 12,
  TN_RECORD = 20
};

/* Identity code of a function without an identity element. */
#define TN_UFUNC_NO_IDENTITY (-1)

/* Per-operand flags (op_flags). */
#define TN_ITER_READWRITE 0x10000u /* the operand is read and written in place */
#define TN_ITER_READONLY 0x20000u
#define TN_ITER_WRITEONLY 0x40000u

/* Iterator flags (iter_flags): the operands may overlap in memory. The
 * library keeps the word for its callers; loops are called the same way. */
#define TN_ITER_OVERLAP_OK 0x80u

typedef struct TnUFuncObject {
  PyObject_HEAD
  int nin, nout, nargs;
  int identity;
  TnUFuncGenericFunction *functions; /* ntypes built-in loops */
  void **data;                       /* per-loop data of the built-in loops */
  int ntypes;
  const char *name;
  const char *doc;
  char *types;        /* ntypes * nargs operand type numbers */
  uint32_t *op_flags; /* nargs words, TN_ITER_READWRITE and friends */
  uint32_t iter_flags;
  void *registered; /* the library's own list of loops registered per element type */
} TnUFuncObject;

#ifdef __cplusplus
}
#endif

#endif
