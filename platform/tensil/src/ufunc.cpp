// Element-wise function objects: a table of built-in loops chosen by the
// operands' scalar types, plus loops registered later for record types.
// A call runs one loop over arrays of equal length; scalar operands are
// broadcast with a stride of 0.
#include <cstring>
#include <memory>

#include "internal.h"

namespace {

// Upper bound on nin + nout, enforced by tn_ufunc_from_func_and_data; it sizes the fixed data and
// stride arrays in ufunc_call.
constexpr int kMaxArgs = 8;

// A loop added by tn_ufunc_register_loop_for_descr; dtypes holds nargs element types, inputs
// first, but only the inputs are matched when a loop is chosen.
struct RegisteredLoop {
  TnUFuncGenericFunction function;
  void* data;
  std::vector<TnDescrObject*> dtypes;  // one owned reference per operand
};

// What the object owns besides its public fields.
struct UFuncStorage {
  // Copies of the caller's tables; the public fields of TnUFuncObject point into these vectors, so
  // the vectors must not be resized after creation.
  std::vector<TnUFuncGenericFunction> functions;
  std::vector<void*> data;
  std::vector<char> types;
  std::vector<uint32_t> op_flags;
  // Searched in registration order, and only after every built-in loop.
  std::vector<RegisteredLoop> registered;

  // Releases the references taken at registration; it runs from ufunc_dealloc.
  ~UFuncStorage() {
    for (RegisteredLoop& loop : registered)
      for (TnDescrObject* d : loop.dtypes) Py_DECREF(d);
  }
};

// The registered field carries the storage pointer set at creation.
UFuncStorage* storage(TnUFuncObject* self) { return static_cast<UFuncStorage*>(self->registered); }

// The loop chosen for one call: its element types and, for scalar
// operands, the packed value.
struct Selection {
  TnUFuncGenericFunction function = nullptr;
  void* data = nullptr;
  std::vector<TnDescrObject*> dtypes;     // borrowed from the loop or owned below
  std::vector<PyObject*> owned;           // element types created for built-in loops
  std::vector<std::vector<char>> scalars; // packed scalar inputs, empty for arrays

  // Drops every element type created while trying built-in loops, including those of loops that
  // did not match, once the call is done with sel.
  ~Selection() {
    for (PyObject* o : owned) Py_DECREF(o);
  }
};

// Whether input `value` fits element type `descr`: an array of an
// equivalent type, or a scalar that packs into it (packed into `buf`).
bool operand_fits(PyObject* value, TnDescrObject* descr, std::vector<char>& buf) {
  // An array must match by equivalence with no conversion, so an array of any other element type
  // makes this loop not fit.
  if (tn_is_array(value))
    return tn_descr_equivalent(reinterpret_cast<TnArrayObject*>(value)->descr, descr);
  // The buffer is sized to the candidate type, so the same scalar is packed again for each loop
  // tried; a pack failure only means this loop does not fit, so its exception is cleared.
  buf.assign(static_cast<size_t>(descr->elsize), 0);
  if (tn_pack_element(descr, value, buf.data()) == 0) return true;
  PyErr_Clear();
  buf.clear();
  return false;
}

bool inputs_fit(TnUFuncObject* self, PyObject* args, const std::vector<TnDescrObject*>& dtypes,
                Selection& sel) {
  // Resets the scalar buffers for each candidate loop, so bytes packed for a rejected loop are
  // never used.
  sel.scalars.assign(static_cast<size_t>(self->nin), {});
  for (int k = 0; k < self->nin; k++)
    if (!operand_fits(PyTuple_GET_ITEM(args, k), dtypes[static_cast<size_t>(k)],
                      sel.scalars[static_cast<size_t>(k)]))
      return false;
  return true;
}

// Finds the first built-in loop, then the first registered loop, whose
// input types all fit; false with TypeError when there is none.
bool select_loop(TnUFuncObject* self, PyObject* args, Selection& sel) {
  UFuncStorage* st = storage(self);
  // types is row-major with nargs entries per loop: with nargs 3, loop i = 1 uses types[3],
  // types[4] and types[5], the last being its output.
  for (int i = 0; i < self->ntypes; i++) {
    std::vector<TnDescrObject*> dtypes;
    std::vector<PyObject*> owned;
    for (int k = 0; k < self->nargs; k++) {
      TnDescrObject* d = tn_descr_from_type(self->types[i * self->nargs + k]);
      // Only the types made in this round are released here, as earlier rounds already moved
      // theirs into sel.owned; the exception is the one tn_descr_from_type set.
      if (d == nullptr) {
        for (PyObject* o : owned) Py_DECREF(o);
        return false;
      }
      dtypes.push_back(d);
      owned.push_back(reinterpret_cast<PyObject*>(d));
    }
    // Ownership moves to sel before the fit test, so the types are released when sel is destroyed
    // whether or not the loop matches; on a match sel.dtypes borrows them.
    sel.owned.insert(sel.owned.end(), owned.begin(), owned.end());
    if (inputs_fit(self, args, dtypes, sel)) {
      sel.function = self->functions[i];
      sel.data = self->data[i];
      sel.dtypes = dtypes;
      return true;
    }
  }
  // Registered loops hold their own references for the ufunc's lifetime, so sel only borrows their
  // types.
  for (const RegisteredLoop& loop : st->registered) {
    if (inputs_fit(self, args, loop.dtypes, sel)) {
      sel.function = loop.function;
      sel.data = loop.data;
      sel.dtypes = loop.dtypes;
      return true;
    }
  }

  // Builds the message from the inputs: an array shows its element type, any other value its
  // Python type name.
  std::string found;
  for (int k = 0; k < self->nin; k++) {
    PyObject* value = PyTuple_GET_ITEM(args, k);
    if (k) found += ", ";
    found += tn_is_array(value) ? tn_descr_str(reinterpret_cast<TnArrayObject*>(value)->descr)
                                : Py_TYPE(value)->tp_name;
  }
  PyErr_Format(PyExc_TypeError, "%s(): no loop for operand types (%s)", self->name,
               found.c_str());
  return false;
}

PyObject* ufunc_call(PyObject* obj, PyObject* args, PyObject* kwds) {
  auto* self = reinterpret_cast<TnUFuncObject*>(obj);
  // An empty keyword dict is accepted, as the call protocol may pass one.
  if (kwds != nullptr && PyDict_GET_SIZE(kwds) != 0) {
    PyErr_Format(PyExc_TypeError, "%s() takes no keyword arguments", self->name);
    return nullptr;
  }
  if (PyTuple_GET_SIZE(args) != self->nin) {
    PyErr_Format(PyExc_TypeError, "%s() takes %d arguments (%zd given)", self->name, self->nin,
                 PyTuple_GET_SIZE(args));
    return nullptr;
  }

  // -1 means no array seen yet; the first array fixes the length every later array must match.
  tn_intp length = -1;
  for (int k = 0; k < self->nin; k++) {
    PyObject* value = PyTuple_GET_ITEM(args, k);
    if (tn_is_array(value)) {
      tn_intp n = reinterpret_cast<TnArrayObject*>(value)->length;
      if (length >= 0 && n != length) {
        PyErr_Format(PyExc_ValueError, "%s(): operands have different lengths (%zd and %zd)",
                     self->name, length, n);
        return nullptr;
      }
      length = n;
    } else if (self->op_flags[k] & TN_ITER_READWRITE) {
      // Writing into a broadcast scalar would be lost: refuse it.
      PyErr_Format(PyExc_TypeError, "%s(): operand %d is written in place and must be an array",
                   self->name, k);
      return nullptr;
    }
  }
  // Scalars alone give no length, so at least one array is required.
  if (length < 0) {
    PyErr_Format(PyExc_TypeError, "%s() needs at least one array operand", self->name);
    return nullptr;
  }

  Selection sel;
  if (!select_loop(self, args, sel)) return nullptr;

  // Pointers and byte strides per operand, inputs then outputs; nargs never exceeds kMaxArgs,
  // which keeps both arrays in bounds.
  char* data[kMaxArgs];
  tn_intp strides[kMaxArgs];
  for (int k = 0; k < self->nin; k++) {
    PyObject* value = PyTuple_GET_ITEM(args, k);
    if (tn_is_array(value)) {
      auto* a = reinterpret_cast<TnArrayObject*>(value);
      data[k] = a->data;
      strides[k] = a->descr->elsize;
    } else {
      // Stride 0 makes the loop read the same packed scalar for every element, and the buffer
      // lives in sel until the call returns. Example: an array of elsize 8 and length 3 with one
      // scalar gives input strides 8 and 0.
      data[k] = sel.scalars[static_cast<size_t>(k)].data();
      strides[k] = 0;
    }
  }
  PyObject* outputs = PyTuple_New(self->nout);
  if (outputs == nullptr) return nullptr;
  for (int j = 0; j < self->nout; j++) {
    // Each output gets the loop's own output type and the common length, zero-filled.
    TnArrayObject* out = tn_array_new(sel.dtypes[static_cast<size_t>(self->nin + j)], length);
    if (out == nullptr) {
      Py_DECREF(outputs);
      return nullptr;
    }
    // The tuple owns each output from here, so dropping it on a later failure frees the outputs
    // already made.
    PyTuple_SET_ITEM(outputs, j, reinterpret_cast<PyObject*>(out));
    data[self->nin + j] = out->data;
    strides[self->nin + j] = out->descr->elsize;
  }

  // The loop is skipped for length 0, leaving empty outputs; otherwise it gets one length for all
  // operands plus the per-loop data.
  if (length > 0) sel.function(data, &length, strides, sel.data);

  // One output is returned bare, no output as None, several as the tuple.
  if (self->nout == 1) {
    PyObject* only = PyTuple_GET_ITEM(outputs, 0);
    Py_INCREF(only);
    Py_DECREF(outputs);
    return only;
  }
  if (self->nout == 0) {
    Py_DECREF(outputs);
    Py_RETURN_NONE;
  }
  return outputs;
}

void ufunc_dealloc(PyObject* obj) {
  // Storage goes first, releasing registered element types; PyObject_Free matches the PyObject_New
  // in tn_ufunc_from_func_and_data.
  delete storage(reinterpret_cast<TnUFuncObject*>(obj));
  PyObject_Free(obj);
}

PyObject* ufunc_repr(PyObject* obj) {
  return PyUnicode_FromFormat("<tensil.ufunc '%s'>", reinterpret_cast<TnUFuncObject*>(obj)->name);
}

PyObject* ufunc_get_name(PyObject* obj, void*) {
  return PyUnicode_FromString(reinterpret_cast<TnUFuncObject*>(obj)->name);
}

PyObject* ufunc_get_doc(PyObject* obj, void*) {
  const char* doc = reinterpret_cast<TnUFuncObject*>(obj)->doc;
  if (doc == nullptr) Py_RETURN_NONE;
  return PyUnicode_FromString(doc);
}

// The closure names the field; any name other than the four checked reads iter_flags.
PyObject* ufunc_get_int(PyObject* obj, void* which) {
  auto* self = reinterpret_cast<TnUFuncObject*>(obj);
  const char* field = static_cast<const char*>(which);
  if (std::strcmp(field, "nin") == 0) return PyLong_FromLong(self->nin);
  if (std::strcmp(field, "nout") == 0) return PyLong_FromLong(self->nout);
  if (std::strcmp(field, "identity") == 0) return PyLong_FromLong(self->identity);
  if (std::strcmp(field, "ntypes") == 0) return PyLong_FromLong(self->ntypes);
  return PyLong_FromUnsignedLong(self->iter_flags);
}

PyObject* ufunc_get_op_flags(PyObject* obj, void*) {
  auto* self = reinterpret_cast<TnUFuncObject*>(obj);
  PyObject* flags = PyTuple_New(self->nargs);
  // A failed conversion clears the tuple, which ends the loop and returns null with the exception
  // set.
  for (int k = 0; flags != nullptr && k < self->nargs; k++) {
    PyObject* word = PyLong_FromUnsignedLong(self->op_flags[k]);
    if (word == nullptr) Py_CLEAR(flags);
    else PyTuple_SET_ITEM(flags, k, word);
  }
  return flags;
}

PyObject* ufunc_get_nregistered(PyObject* obj, void*) {
  return PyLong_FromSize_t(storage(reinterpret_cast<TnUFuncObject*>(obj))->registered.size());
}

PyGetSetDef ufunc_getset[] = {
    {"__name__", ufunc_get_name, nullptr, "name", nullptr},
    {"__doc__", ufunc_get_doc, nullptr, "documentation", nullptr},
    {"nin", ufunc_get_int, nullptr, "number of inputs", const_cast<char*>("nin")},
    {"nout", ufunc_get_int, nullptr, "number of outputs", const_cast<char*>("nout")},
    {"identity", ufunc_get_int, nullptr, "identity code", const_cast<char*>("identity")},
    {"ntypes", ufunc_get_int, nullptr, "number of built-in loops", const_cast<char*>("ntypes")},
    {"iter_flags", ufunc_get_int, nullptr, "iterator flags", const_cast<char*>("iter_flags")},
    {"op_flags", ufunc_get_op_flags, nullptr, "per-operand flags", nullptr},
    {"nregistered", ufunc_get_nregistered, nullptr, "number of registered loops", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject TnUFunc_Type = [] {
  PyTypeObject t = tn_static_type("tensil.ufunc", sizeof(TnUFuncObject));
  t.tp_dealloc = ufunc_dealloc;
  t.tp_repr = ufunc_repr;
  t.tp_call = ufunc_call;
  t.tp_getset = ufunc_getset;
  return t;
}();

PyObject* tn_ufunc_from_func_and_data(TnUFuncGenericFunction* funcs, void** data, char* types,
                                      int ntypes, int nin, int nout, int identity,
                                      const char* name, const char* doc, int /*unused*/) {
  // The upper bound keeps every call within the kMaxArgs-sized arrays of ufunc_call.
  if (nin < 0 || nout < 0 || nin + nout < 1 || nin + nout > kMaxArgs || ntypes < 0) {
    PyErr_Format(PyExc_ValueError, "a ufunc has 1 to %d operands and no negative counts",
                 kMaxArgs);
    return nullptr;
  }
  int nargs = nin + nout;
  if (ntypes > 0 && (funcs == nullptr || types == nullptr)) {
    PyErr_SetString(PyExc_ValueError, "ufunc loops given without their table or types");
    return nullptr;
  }
  // Each built-in loop needs a function and a scalar type number for every operand, since
  // select_loop turns each into an element type with tn_descr_from_type.
  for (int i = 0; i < ntypes; i++) {
    if (funcs[i] == nullptr) {
      PyErr_Format(PyExc_ValueError, "ufunc loop %d is null", i);
      return nullptr;
    }
    for (int k = 0; k < nargs; k++) {
      if (!tn_is_scalar_type(types[i * nargs + k])) {
        PyErr_Format(PyExc_TypeError, "unknown element type number %d for a built-in loop",
                     types[i * nargs + k]);
        return nullptr;
      }
    }
  }

  auto st = std::make_unique<UFuncStorage>();
  st->functions.assign(funcs, funcs + ntypes);
  // Without data every loop gets null; otherwise data must hold ntypes entries.
  st->data.assign(static_cast<size_t>(ntypes), nullptr);
  if (data != nullptr) st->data.assign(data, data + ntypes);
  st->types.assign(types, types + ntypes * nargs);
  // Inputs are marked read-only and outputs write-only.
  st->op_flags.assign(static_cast<size_t>(nargs), TN_ITER_READONLY);
  for (int j = nin; j < nargs; j++) st->op_flags[static_cast<size_t>(j)] = TN_ITER_WRITEONLY;

  // If allocation fails here, the unique_ptr frees the storage.
  TnUFuncObject* self = PyObject_New(TnUFuncObject, &TnUFunc_Type);
  if (self == nullptr) return nullptr;
  self->nin = nin;
  self->nout = nout;
  self->nargs = nargs;
  self->identity = identity;
  self->functions = st->functions.data();
  self->data = st->data.data();
  self->ntypes = ntypes;
  // name and doc are kept as given, not copied, so they must outlive the object.
  self->name = name != nullptr ? name : "?";
  self->doc = doc;
  self->types = st->types.data();
  self->op_flags = st->op_flags.data();
  self->iter_flags = 0;
  // Ownership of the storage passes to the object here and ends in ufunc_dealloc.
  self->registered = st.release();
  return reinterpret_cast<PyObject*>(self);
}

int tn_ufunc_register_loop_for_descr(TnUFuncObject* ufunc, TnDescrObject* user_dtype,
                                     TnUFuncGenericFunction function,
                                     TnDescrObject** arg_dtypes, void* data) {
  if (ufunc == nullptr || !PyObject_TypeCheck(reinterpret_cast<PyObject*>(ufunc), &TnUFunc_Type)) {
    PyErr_SetString(PyExc_TypeError, "loops can be registered only on a tensil.ufunc");
    return -1;
  }
  // user_dtype must be a record type but is not stored; loops are matched by arg_dtypes alone.
  if (user_dtype == nullptr || !tn_is_descr(reinterpret_cast<PyObject*>(user_dtype)) ||
      user_dtype->fields == nullptr) {
    PyErr_SetString(PyExc_TypeError, "loops can be registered only for record element types");
    return -1;
  }
  if (function == nullptr || arg_dtypes == nullptr) {
    PyErr_SetString(PyExc_ValueError, "a registered loop needs a function and operand types");
    return -1;
  }
  // arg_dtypes must hold nargs entries; the readable signature is only used in the duplicate
  // error.
  std::string signature;
  for (int k = 0; k < ufunc->nargs; k++) {
    PyObject* d = reinterpret_cast<PyObject*>(arg_dtypes[k]);
    if (d == nullptr || !tn_is_descr(d)) {
      PyErr_Format(PyExc_TypeError, "operand type %d of a registered loop is not a tensil.dtype",
                   k);
      return -1;
    }
    if (k) signature += ", ";
    signature += tn_descr_str(arg_dtypes[k]);
  }

  UFuncStorage* st = storage(ufunc);
  // A loop whose operand types are all equivalent to an existing loop's is refused, since
  // select_loop would always pick the earlier one.
  for (const RegisteredLoop& loop : st->registered) {
    bool same = true;
    for (int k = 0; same && k < ufunc->nargs; k++)
      same = tn_descr_equivalent(loop.dtypes[static_cast<size_t>(k)], arg_dtypes[k]);
    if (same) {
      PyErr_Format(PyExc_RuntimeError, "%s: a loop for operand types (%s) is already registered",
                   ufunc->name, signature.c_str());
      return -1;
    }
  }
  // Each operand type gets a reference that the loop holds until the ufunc is freed.
  RegisteredLoop loop{function, data, {}};
  for (int k = 0; k < ufunc->nargs; k++) {
    Py_INCREF(arg_dtypes[k]);
    loop.dtypes.push_back(arg_dtypes[k]);
  }
  st->registered.push_back(std::move(loop));
  return 0;
}
