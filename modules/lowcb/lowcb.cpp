// _lowcb: native callbacks for an array library's generic filters.
//
// Each function packs a C callback and its parameter block into a capsule
// without a name: the capsule's pointer is the callback, its context the
// block, which the capsule owns and frees when it is destroyed.
//
// The same source builds twice. With LOWCB_VECTOR_BUILD the module is
// compiled for processors with 512-bit vector instructions and the
// weighted sum rounds once per term (fused multiply-add); the baseline
// rounds the product and then the sum.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cmath>
#include <cstdint>

#if defined(LOWCB_VECTOR_BUILD) && !defined(__FMA__)
#error "the vector build needs fused multiply-add instructions (-march=x86-64-v4)"
#endif

namespace {

constexpr int kApiVersion = 1013;

static_assert(sizeof(Py_ssize_t) == sizeof(std::int64_t), "filter1d stores n as a 64-bit block");

// --- Callbacks, in the calling conventions of the outside filter routines.

// 1-D filter: moving average of n values; the caller's input line holds at
// least output_length + n - 1 values.
int moving_average(double* input, std::int64_t /*input_length*/, double* output,
                   std::int64_t output_length, void* context) {
  const std::int64_t n = *static_cast<const std::int64_t*>(context);
  for (std::int64_t i = 0; i < output_length; ++i) {
    double sum = 0.0;
    for (std::int64_t j = 0; j < n; ++j) sum += input[i + j];
    output[i] = sum / static_cast<double>(n);  // n = 0 gives NaN, n < 0 gives -0.0
  }
  return 1;
}

// n-D filter: weighted sum of the neighbourhood, in index order.
int weighted_sum(double* buffer, std::int64_t filter_size, double* result, void* context) {
  const double* weights = static_cast<const double*>(context);
  double sum = 0.0;
  for (std::int64_t i = 0; i < filter_size; ++i) {
#ifdef LOWCB_VECTOR_BUILD
    sum = std::fma(weights[i], buffer[i], sum);
#else
    sum += weights[i] * buffer[i];
#endif
  }
  *result = sum;
  return 1;
}

// Coordinate transform: every input coordinate is the output one minus the shift.
int shift_coordinates(std::int64_t* output_coordinates, double* input_coordinates,
                      std::int64_t /*output_rank*/, std::int64_t input_rank, void* context) {
  const double shift = *static_cast<const double*>(context);
  for (std::int64_t i = 0; i < input_rank; ++i)
    input_coordinates[i] = static_cast<double>(output_coordinates[i]) - shift;
  return 1;
}

// --- Capsules.

void free_context(PyObject* capsule) { PyMem_Free(PyCapsule_GetContext(capsule)); }

// Wraps callback and block in a capsule that owns the block. On failure
// the block is freed and null returned with the error set.
template <typename Callback>
PyObject* make_capsule(Callback* callback, void* block) {
  PyObject* capsule = PyCapsule_New(reinterpret_cast<void*>(callback), nullptr, free_context);
  if (!capsule) {
    PyMem_Free(block);
    return nullptr;
  }
  if (PyCapsule_SetContext(capsule, block) != 0) {
    Py_DECREF(capsule);  // its destructor sees no context yet
    PyMem_Free(block);
    return nullptr;
  }
  return capsule;
}

PyObject* filter1d(PyObject*, PyObject* args) {
  auto* n = static_cast<Py_ssize_t*>(PyMem_Malloc(sizeof(Py_ssize_t)));
  if (!n) return PyErr_NoMemory();
  if (!PyArg_ParseTuple(args, "n", n)) {
    PyMem_Free(n);
    return nullptr;
  }
  return make_capsule(moving_average, n);
}

PyObject* filter2d(PyObject*, PyObject* args) {
  PyObject* seq;
  if (!PyArg_ParseTuple(args, "O", &seq)) return nullptr;
  const Py_ssize_t length = PySequence_Length(seq);
  if (length < 0) return nullptr;
  // A sequence may claim any length; keep length * 8 from wrapping around.
  if (static_cast<size_t>(length) > PY_SSIZE_T_MAX / sizeof(double)) return PyErr_NoMemory();
  auto* weights = static_cast<double*>(PyMem_Malloc(static_cast<size_t>(length) * sizeof(double)));
  if (!weights) return PyErr_NoMemory();
  for (Py_ssize_t i = 0; i < length; ++i) {
    PyObject* item = PySequence_GetItem(seq, i);
    if (!item) {
      PyErr_SetString(PyExc_IndexError, "failed to get item");
      PyMem_Free(weights);
      return nullptr;
    }
    weights[i] = PyFloat_AsDouble(item);
    Py_DECREF(item);
    if (weights[i] == -1.0 && PyErr_Occurred()) {
      PyMem_Free(weights);
      return nullptr;
    }
  }
  return make_capsule(weighted_sum, weights);
}

PyObject* transform(PyObject*, PyObject* args) {
  auto* shift = static_cast<double*>(PyMem_Malloc(sizeof(double)));
  if (!shift) return PyErr_NoMemory();
  if (!PyArg_ParseTuple(args, "d", shift)) {
    PyMem_Free(shift);
    return nullptr;
  }
  return make_capsule(shift_coordinates, shift);
}

PyMethodDef functions[] = {
    {"filter1d", filter1d, METH_VARARGS, ""},
    {"filter2d", filter2d, METH_VARARGS, ""},
    {"transform", transform, METH_VARARGS, ""},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_lowcb", nullptr, -1, functions, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

#ifdef LOWCB_VECTOR_BUILD
// Compiled for any x86-64 so that on an older processor the import fails
// with ImportError instead of an illegal instruction.
PyMODINIT_FUNC PyInit__lowcb(void) __attribute__((target("arch=x86-64,no-avx")));
#endif

PyMODINIT_FUNC PyInit__lowcb(void) {
#ifdef LOWCB_VECTOR_BUILD
  if (!__builtin_cpu_supports("x86-64-v4")) {
    PyErr_SetString(PyExc_ImportError,
                    "this build of _lowcb needs a processor with AVX-512 (x86-64-v4)");
    return nullptr;
  }
#endif
  return PyModule_Create2(&module_def, kApiVersion);
}
