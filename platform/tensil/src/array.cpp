// One-dimensional arrays: a zero-filled block of `length` elements of one
// element type.
#include <cstdlib>

#include "internal.h"

namespace {

// Frees the element block and drops the array's reference to its element type; tn_array_new sets
// both before it can fail, so both are set here.
void array_dealloc(PyObject* self) {
  auto* a = reinterpret_cast<TnArrayObject*>(self);
  std::free(a->data);
  Py_XDECREF(a->descr);
  PyObject_Free(self);
}

Py_ssize_t array_length(PyObject* self) { return reinterpret_cast<TnArrayObject*>(self)->length; }

PyObject* array_item(PyObject* self, Py_ssize_t i) {
  auto* a = reinterpret_cast<TnArrayObject*>(self);
  // Python's sequence protocol adds the length to a negative index before calling this, so a[-1]
  // arrives as length - 1; only what is still outside [0, length) fails.
  if (i < 0 || i >= a->length) {
    PyErr_SetString(PyExc_IndexError, "array index out of range");
    return nullptr;
  }
  // Element i starts i * elsize bytes into the block; a record comes back as a tuple.
  return tn_unpack_element(a->descr, a->data + i * a->descr->elsize);
}

PyObject* array_tolist(PyObject* self, PyObject*) {
  auto* a = reinterpret_cast<TnArrayObject*>(self);
  // The list starts with empty slots that PyList_SET_ITEM fills, taking over each item's
  // reference; releasing it half-filled on failure is allowed.
  PyObject* list = PyList_New(a->length);
  if (list == nullptr) return nullptr;
  for (tn_intp i = 0; i < a->length; i++) {
    PyObject* item = tn_unpack_element(a->descr, a->data + i * a->descr->elsize);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, i, item);
  }
  return list;
}

PyObject* array_repr(PyObject* self) {
  PyObject* list = array_tolist(self, nullptr);
  if (list == nullptr) return nullptr;
  // %R applies repr to both, giving for example array([1, 2], dtype=dtype('i8')).
  PyObject* r = PyUnicode_FromFormat("array(%R, dtype=%R)", list,
                                     reinterpret_cast<TnArrayObject*>(self)->descr);
  Py_DECREF(list);
  return r;
}

PyObject* array_get_dtype(PyObject* self, void*) {
  PyObject* d = reinterpret_cast<PyObject*>(reinterpret_cast<TnArrayObject*>(self)->descr);
  // A getter returns a new reference, so the shared element type is increfed.
  Py_INCREF(d);
  return d;
}

// Element type of a list of values given without one: i8 for ints, f8
// when a float is among them.
TnDescrObject* infer_descr(PyObject* seq) {
  // Starting at i8 makes an empty list i8 too; [1, 2.5] becomes f8, while [1, "a"] raises
  // TypeError.
  int type_num = TN_INT64;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); i++) {
    PyObject* v = PySequence_Fast_GET_ITEM(seq, i);
    if (PyFloat_Check(v)) {
      type_num = TN_FLOAT64;
    } else if (!PyLong_Check(v)) {
      PyErr_Format(PyExc_TypeError,
                   "cannot infer an element type from a %.100s; pass dtype",
                   Py_TYPE(v)->tp_name);
      return nullptr;
    }
  }
  return tn_descr_from_type(type_num);
}

PySequenceMethods array_as_sequence = [] {
  PySequenceMethods m{};
  m.sq_length = array_length;
  m.sq_item = array_item;
  return m;
}();

PyMethodDef array_methods[] = {
    {"tolist", array_tolist, METH_NOARGS, "The elements as a list (records as tuples)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef array_getset[] = {
    {"dtype", array_get_dtype, nullptr, "element type", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject TnArray_Type = [] {
  PyTypeObject t = tn_static_type("tensil.ndarray", sizeof(TnArrayObject));
  t.tp_dealloc = array_dealloc;
  t.tp_repr = array_repr;
  t.tp_as_sequence = &array_as_sequence;
  t.tp_doc = "A one-dimensional array; create it with tensil.array().";
  t.tp_methods = array_methods;
  t.tp_getset = array_getset;
  return t;
}();

bool tn_is_array(PyObject* obj) { return PyObject_TypeCheck(obj, &TnArray_Type); }

TnArrayObject* tn_array_new(TnDescrObject* descr, tn_intp length) {
  // Keeps length * elsize within Py_ssize_t: with elsize 8 the limit is PY_SSIZE_T_MAX / 8
  // elements; negative lengths fail too.
  if (length < 0 || length > PY_SSIZE_T_MAX / descr->elsize) {
    PyErr_SetString(PyExc_ValueError, "array length out of range");
    return nullptr;
  }
  TnArrayObject* a = PyObject_New(TnArrayObject, &TnArray_Type);
  if (a == nullptr) return nullptr;
  // calloc of at least one byte so that an empty array still has a valid pointer.
  a->data = static_cast<char*>(std::calloc(static_cast<size_t>(length ? length : 1),
                                           static_cast<size_t>(descr->elsize)));
  // length and descr are set before the allocation check so that the Py_DECREF below runs
  // array_dealloc on an object whose fields are all set.
  a->length = length;
  Py_INCREF(descr);
  a->descr = descr;
  if (a->data == nullptr) {
    Py_DECREF(a);
    PyErr_NoMemory();
    return nullptr;
  }
  return a;
}

PyObject* tn_array_from_values(PyObject*, PyObject* args, PyObject* kwds) {
  static const char* kwlist[] = {"values", "dtype", nullptr};
  PyObject* values;
  PyObject* dtype = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:array", const_cast<char**>(kwlist), &values,
                                   &dtype))
    return nullptr;
  PyObject* seq = PySequence_Fast(values, "array() takes a sequence of values");
  if (seq == nullptr) return nullptr;
  // Read from an immutable snapshot: packing may run Python code (an int
  // subclass's __float__) that changes the caller's list under us.
  if (PyList_Check(seq)) {
    Py_SETREF(seq, PyList_AsTuple(seq));
    if (seq == nullptr) return nullptr;
  }

  TnDescrObject* descr = nullptr;
  if (dtype == Py_None)
    descr = infer_descr(seq);
  else
    tn_descr_converter(dtype, &descr);
  // descr is null with an exception set when inference or conversion failed, and the array then
  // stays null.
  TnArrayObject* a = descr ? tn_array_new(descr, PySequence_Fast_GET_SIZE(seq)) : nullptr;
  // The array holds its own reference to the element type, so the one from inference or conversion
  // is dropped here.
  Py_XDECREF(descr);
  // A failed pack clears a, which ends the loop and makes the function return null with the
  // packing error set.
  for (tn_intp i = 0; a != nullptr && i < a->length; i++) {
    if (tn_pack_element(a->descr, PySequence_Fast_GET_ITEM(seq, i),
                        a->data + i * a->descr->elsize) < 0)
      Py_CLEAR(a);
  }
  Py_DECREF(seq);
  return reinterpret_cast<PyObject*>(a);
}
