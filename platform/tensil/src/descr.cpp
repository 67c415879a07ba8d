// Element types: the three scalar types and records of named scalar fields.
#include <cstdint>
#include <cstring>

#include "internal.h"

namespace {

// Pairs a scalar type number with its code; every lookup below scans kScalars linearly.
struct ScalarInfo {
  int type_num;
  const char* code;
};

constexpr ScalarInfo kScalars[] = {
    {TN_INT64, "i8"},
    {TN_UINT64, "u8"},
    {TN_FLOAT64, "f8"},
};

// Null for any number not in kScalars, which is how tn_is_scalar_type tells scalars from records.
const char* scalar_code(int type_num) {
  for (const ScalarInfo& s : kScalars)
    if (s.type_num == type_num) return s.code;
  return nullptr;
}

// -1 for an unknown code such as "i4"; the match is exact, so case matters.
int scalar_from_code(const char* code) {
  for (const ScalarInfo& s : kScalars)
    if (std::strcmp(s.code, code) == 0) return s.type_num;
  return -1;
}

// Takes ownership of fields and deletes them if the object cannot be made; scalar types pass null
// fields.
TnDescrObject* descr_alloc(int type_num, int elsize, std::vector<TnField>* fields) {
  TnDescrObject* d = PyObject_New(TnDescrObject, &TnDescr_Type);
  if (d == nullptr) {
    delete fields;
    return nullptr;
  }
  d->type_num = type_num;
  d->elsize = elsize;
  d->fields = fields;
  return d;
}

// A scalar type given as a code ("i8") or as a scalar element type.
int scalar_type_of(PyObject* obj) {
  if (tn_is_descr(obj)) {
    auto* d = reinterpret_cast<TnDescrObject*>(obj);
    // A record element type is refused, so records cannot nest.
    if (tn_is_scalar_type(d->type_num)) return d->type_num;
    PyErr_SetString(PyExc_TypeError, "record fields must have scalar element types");
    return -1;
  }
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "an element type is a code such as 'i8', not %.100s",
                 Py_TYPE(obj)->tp_name);
    return -1;
  }
  // PyUnicode_AsUTF8 returns null with an exception set for a string it cannot encode.
  const char* code = PyUnicode_AsUTF8(obj);
  if (code == nullptr) return -1;
  int type_num = scalar_from_code(code);
  if (type_num < 0)
    PyErr_Format(PyExc_TypeError, "unknown element type '%s' (known: i8, u8, f8)", code);
  return type_num;
}

// A record type from a list of (name, type) pairs.
TnDescrObject* record_from_list(PyObject* list) {
  // tn_descr_converter checks PyList_Check before calling this, so the unchecked list macros
  // apply.
  Py_ssize_t count = PyList_GET_SIZE(list);
  if (count == 0) {
    PyErr_SetString(PyExc_ValueError, "a record type needs at least one field");
    return nullptr;
  }
  auto* fields = new std::vector<TnField>();
  // Each field is an 8-byte scalar placed right after the last: [('x', 'i8'), ('y', 'f8')] gets
  // offsets 0 and 8 and an element size of 16.
  int offset = 0;
  for (Py_ssize_t i = 0; i < count; i++) {
    PyObject* pair = PyList_GET_ITEM(list, i);
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2 ||
        !PyUnicode_Check(PyTuple_GET_ITEM(pair, 0))) {
      PyErr_SetString(PyExc_TypeError, "a record field is a (name, type) pair with a str name");
      delete fields;
      return nullptr;
    }
    const char* name = PyUnicode_AsUTF8(PyTuple_GET_ITEM(pair, 0));
    // A null name carries the encoding error from PyUnicode_AsUTF8, and -1 then skips the type
    // lookup.
    int type_num = name != nullptr ? scalar_type_of(PyTuple_GET_ITEM(pair, 1)) : -1;
    if (type_num < 0) {
      delete fields;
      return nullptr;
    }
    for (const TnField& f : *fields) {
      // Each new name is compared with every earlier field, so n fields cost n*(n-1)/2
      // comparisons; a repeat such as a second 'x' is refused.
      if (f.name == name) {
        PyErr_Format(PyExc_ValueError, "duplicate field name '%s'", name);
        delete fields;
        return nullptr;
      }
    }
    // The name is copied into the std::string, so the field does not depend on the Python string
    // staying alive.
    fields->push_back({name, type_num, offset});
    offset += 8;
  }
  // Ownership of fields passes to descr_alloc, which deletes them if it fails.
  return descr_alloc(TN_RECORD, offset, fields);
}

int pack_scalar(int type_num, PyObject* value, char* out) {
  switch (type_num) {
    case TN_INT64: {
      // Non-int values, floats included, break out to the TypeError below; bool passes as a
      // subclass of int.
      if (!PyLong_Check(value)) break;
      long long v = PyLong_AsLongLong(value);
      // -1 is also a valid value, so only the pending exception marks an overflow.
      if (v == -1 && PyErr_Occurred()) return -1;
      std::int64_t x = v;
      std::memcpy(out, &x, sizeof x);
      return 0;
    }
    case TN_UINT64: {
      if (!PyLong_Check(value)) break;
      unsigned long long v = PyLong_AsUnsignedLongLong(value);
      // A negative or too large int raises OverflowError, returned as the all-ones value with an
      // exception set.
      if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return -1;
      std::uint64_t x = v;
      std::memcpy(out, &x, sizeof x);
      return 0;
    }
    case TN_FLOAT64: {
      // An int is converted to double, which may round large values and raises OverflowError
      // beyond the double range.
      if (!PyLong_Check(value) && !PyFloat_Check(value)) break;
      double v = PyFloat_AsDouble(value);
      if (v == -1.0 && PyErr_Occurred()) return -1;
      std::memcpy(out, &v, sizeof v);
      return 0;
    }
  }
  // Reached only through a break, that is for a value of the wrong Python type.
  PyErr_Format(PyExc_TypeError, "cannot store a %.100s as %s", Py_TYPE(value)->tp_name,
               scalar_code(type_num));
  return -1;
}

PyObject* unpack_scalar(int type_num, const char* in) {
  switch (type_num) {
    case TN_INT64: {
      std::int64_t x;
      std::memcpy(&x, in, sizeof x);
      return PyLong_FromLongLong(x);
    }
    case TN_UINT64: {
      std::uint64_t x;
      std::memcpy(&x, in, sizeof x);
      return PyLong_FromUnsignedLongLong(x);
    }
    // Any number other than the two integer types is read as f8.
    default: {
      double x;
      std::memcpy(&x, in, sizeof x);
      return PyFloat_FromDouble(x);
    }
  }
}

// ---- the Python type "tensil.dtype" ----

PyObject* descr_new(PyTypeObject*, PyObject* args, PyObject* kwds) {
  static const char* kwlist[] = {"desc", nullptr};
  // Given an existing dtype, tn_descr_converter returns that same object with a new reference, so
  // dtype(d) is d.
  PyObject* desc;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:dtype", const_cast<char**>(kwlist), &desc))
    return nullptr;
  TnDescrObject* d;
  if (!tn_descr_converter(desc, &d)) return nullptr;
  return reinterpret_cast<PyObject*>(d);
}

void descr_dealloc(PyObject* self) {
  delete reinterpret_cast<TnDescrObject*>(self)->fields;
  PyObject_Free(self);
}

PyObject* descr_repr(PyObject* self) {
  auto* d = reinterpret_cast<TnDescrObject*>(self);
  // Records print their field list unquoted, scalars their code quoted: dtype([('x', 'i8')])
  // against dtype('i8').
  if (d->fields != nullptr)
    return PyUnicode_FromFormat("dtype(%s)", tn_descr_str(d).c_str());
  return PyUnicode_FromFormat("dtype('%s')", tn_descr_str(d).c_str());
}

PyObject* descr_richcompare(PyObject* a, PyObject* b, int op) {
  // Only == and != against another dtype are handled; otherwise NotImplemented lets Python try the
  // other operand.
  if ((op != Py_EQ && op != Py_NE) || !tn_is_descr(b)) Py_RETURN_NOTIMPLEMENTED;
  bool same = tn_descr_equivalent(reinterpret_cast<TnDescrObject*>(a),
                                  reinterpret_cast<TnDescrObject*>(b));
  // Gives same for == and its negation for !=.
  return PyBool_FromLong(same == (op == Py_EQ));
}

PyObject* descr_get_num(PyObject* self, void*) {
  return PyLong_FromLong(reinterpret_cast<TnDescrObject*>(self)->type_num);
}

PyObject* descr_get_itemsize(PyObject* self, void*) {
  return PyLong_FromLong(reinterpret_cast<TnDescrObject*>(self)->elsize);
}

PyObject* descr_get_names(PyObject* self, void*) {
  auto* d = reinterpret_cast<TnDescrObject*>(self);
  if (d->fields == nullptr) Py_RETURN_NONE;
  PyObject* names = PyTuple_New(static_cast<Py_ssize_t>(d->fields->size()));
  if (names == nullptr) return nullptr;
  for (size_t i = 0; i < d->fields->size(); i++) {
    PyObject* name = PyUnicode_FromString((*d->fields)[i].name.c_str());
    if (name == nullptr) {
      Py_DECREF(names);
      return nullptr;
    }
    PyTuple_SET_ITEM(names, static_cast<Py_ssize_t>(i), name);
  }
  return names;
}

PyGetSetDef descr_getset[] = {
    {"num", descr_get_num, nullptr, "element type number", nullptr},
    {"itemsize", descr_get_itemsize, nullptr, "bytes per element", nullptr},
    {"names", descr_get_names, nullptr, "field names of a record type, else None", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject TnDescr_Type = [] {
  PyTypeObject t = tn_static_type("tensil.dtype", sizeof(TnDescrObject));
  t.tp_dealloc = descr_dealloc;
  t.tp_repr = descr_repr;
  t.tp_str = descr_repr;
  // Instances are unhashable; equality compares structure, not identity.
  t.tp_hash = PyObject_HashNotImplemented;
  t.tp_doc = "dtype(desc)\n\nAn element type: 'i8', 'u8', 'f8', or a record given as a "
             "list of (name, type) pairs.";
  t.tp_richcompare = descr_richcompare;
  t.tp_getset = descr_getset;
  t.tp_new = descr_new;
  return t;
}();

bool tn_is_descr(PyObject* obj) { return PyObject_TypeCheck(obj, &TnDescr_Type); }

bool tn_is_scalar_type(int type_num) { return scalar_code(type_num) != nullptr; }

// Every scalar type is 8 bytes wide; each call makes a new object.
TnDescrObject* tn_descr_from_type(int type_num) { return descr_alloc(type_num, 8, nullptr); }

// Follows the converter form of api.h: 1 with a new reference in *out, or 0 with an exception set
// and *out null; accepts a dtype, a list of (name, type) pairs or a scalar code.
int tn_descr_converter(PyObject* obj, TnDescrObject** out) {
  *out = nullptr;
  if (tn_is_descr(obj)) {
    Py_INCREF(obj);
    *out = reinterpret_cast<TnDescrObject*>(obj);
  } else if (PyList_Check(obj)) {
    *out = record_from_list(obj);
  } else {
    int type_num = scalar_type_of(obj);
    if (type_num >= 0) *out = tn_descr_from_type(type_num);
  }
  return *out != nullptr ? 1 : 0;
}

bool tn_descr_equivalent(const TnDescrObject* a, const TnDescrObject* b) {
  if (a->type_num != b->type_num || a->elsize != b->elsize) return false;
  // A scalar type never equals a record; two scalars with equal number and size are equal.
  if (a->fields == nullptr || b->fields == nullptr) return a->fields == b->fields;
  if (a->fields->size() != b->fields->size()) return false;
  for (size_t i = 0; i < a->fields->size(); i++) {
    const TnField& fa = (*a->fields)[i];
    const TnField& fb = (*b->fields)[i];
    // Field order matters: the same fields in another order get other offsets and compare unequal.
    if (fa.name != fb.name || fa.type_num != fb.type_num || fa.offset != fb.offset)
      return false;
  }
  return true;
}

std::string tn_descr_str(const TnDescrObject* descr) {
  // Scalars give their code, records a list such as [('x', 'i8'), ('y', 'f8')].
  if (descr->fields == nullptr) return scalar_code(descr->type_num);
  std::string s = "[";
  for (const TnField& f : *descr->fields) {
    // Size 1 means only "[" is written, so no comma goes before the first field.
    if (s.size() > 1) s += ", ";
    s += "('" + f.name + "', '" + scalar_code(f.type_num) + "')";
  }
  return s + "]";
}

int tn_pack_element(const TnDescrObject* descr, PyObject* value, char* out) {
  if (descr->fields == nullptr) return pack_scalar(descr->type_num, value, out);
  Py_ssize_t count = static_cast<Py_ssize_t>(descr->fields->size());
  // A record value must be a tuple with one value per field; a list is refused.
  if (!PyTuple_Check(value) || PyTuple_GET_SIZE(value) != count) {
    PyErr_Format(PyExc_TypeError, "a record of this type is a tuple of %zd values", count);
    return -1;
  }
  for (Py_ssize_t i = 0; i < count; i++) {
    const TnField& f = (*descr->fields)[static_cast<size_t>(i)];
    // Fields already written stay in out when a later one fails.
    if (pack_scalar(f.type_num, PyTuple_GET_ITEM(value, i), out + f.offset) < 0) return -1;
  }
  return 0;
}

PyObject* tn_unpack_element(const TnDescrObject* descr, const char* in) {
  if (descr->fields == nullptr) return unpack_scalar(descr->type_num, in);
  Py_ssize_t count = static_cast<Py_ssize_t>(descr->fields->size());
  PyObject* tuple = PyTuple_New(count);
  if (tuple == nullptr) return nullptr;
  // Builds the tuple in field order; if a field fails, the partly filled tuple is released.
  for (Py_ssize_t i = 0; i < count; i++) {
    const TnField& f = (*descr->fields)[static_cast<size_t>(i)];
    PyObject* item = unpack_scalar(f.type_num, in + f.offset);
    if (item == nullptr) {
      Py_DECREF(tuple);
      return nullptr;
    }
    PyTuple_SET_ITEM(tuple, i, item);
  }
  return tuple;
}
