// _photoblit: blit() copies a rectangle of an RGBA buffer whose y axis
// counts from the bottom (a raster renderer's) into a Tk photo.
//
// Tk is not linked: Tk_FindPhoto and Tk_PhotoPutBlock_NoComposite are
// looked up at import time in the process's global namespace, or else in
// the shared object of the interpreter's Tk binding.
#include <Python.h>
#include <dlfcn.h>
#include <tk.h>

#include <climits>
#include <cstddef>
#include <initializer_list>

namespace {

decltype(&Tk_FindPhoto) TK_FIND_PHOTO;
decltype(&Tk_PhotoPutBlock_NoComposite) TK_PHOTO_PUT_BLOCK_NO_COMPOSITE;

void set_loader_error() {
  const char* error = dlerror();
  PyErr_SetString(PyExc_RuntimeError, error != nullptr ? error : "dynamic loader error");
}

void lookup_functions(void* lib) {
  TK_FIND_PHOTO = reinterpret_cast<decltype(TK_FIND_PHOTO)>(dlsym(lib, "Tk_FindPhoto"));
  TK_PHOTO_PUT_BLOCK_NO_COMPOSITE = reinterpret_cast<decltype(TK_PHOTO_PUT_BLOCK_NO_COMPOSITE)>(
      dlsym(lib, "Tk_PhotoPutBlock_NoComposite"));
}

// Leaves a Python exception set on failure; which function is missing
// is reported by the caller.
void load_tkinter_funcs() {
  void* main_program = dlopen(nullptr, RTLD_LAZY);
  lookup_functions(main_program);
  if (TK_FIND_PHOTO == nullptr && TK_PHOTO_PUT_BLOCK_NO_COMPOSITE == nullptr) {
    // The Tk binding loaded Tk privately: look in its own shared object.
    PyErr_Clear();
    PyObject* binding = PyImport_ImportModule("_tkinter.tklib_cffi");
    if (binding == nullptr) {
      PyErr_Clear();
      binding = PyImport_ImportModule("_tkinter");
    }
    PyObject* file = binding ? PyObject_GetAttrString(binding, "__file__") : nullptr;
    PyObject* encoded = file ? PyUnicode_EncodeFSDefault(file) : nullptr;
    if (encoded != nullptr) {
      void* tkinter_lib = dlopen(PyBytes_AS_STRING(encoded), RTLD_LAZY);
      if (tkinter_lib == nullptr) {
        set_loader_error();
      } else {
        lookup_functions(tkinter_lib);
        dlclose(tkinter_lib);  // the interpreter keeps the binding loaded
      }
    }
    Py_XDECREF(encoded);
    Py_XDECREF(file);
    Py_XDECREF(binding);
  }
  if (main_program != nullptr && dlclose(main_program) != 0) set_loader_error();
}

// "O&" converter for addresses given as integers: fails only when the
// conversion raised.
int convert_voidptr(PyObject* obj, void* address) {
  void** out = static_cast<void**>(address);
  *out = PyLong_AsVoidPtr(obj);
  return *out == nullptr && PyErr_Occurred() ? 0 : 1;
}

PyObject* blit(PyObject*, PyObject* args) {
  void* interp;
  const char* photo_name;
  int height, width;
  void* data;
  int o0, o1, o2, o3;
  int x1, x2, y1, y2;
  if (!PyArg_ParseTuple(args, "O&s(iiO&)(iiii)(iiii):blit", convert_voidptr, &interp,
                        &photo_name, &height, &width, convert_voidptr, &data, &o0, &o1, &o2,
                        &o3, &x1, &x2, &y1, &y2))
    return nullptr;

  // No photo can be found without an interpreter (and Tk would crash looking).
  Tk_PhotoHandle photo =
      interp ? TK_FIND_PHOTO(static_cast<Tcl_Interp*>(interp), photo_name) : nullptr;
  if (photo == nullptr) {
    PyErr_SetString(PyExc_ValueError, "Failed to extract Tk_PhotoHandle");
    return nullptr;
  }
  if (0 > y1 || y1 > y2 || y2 > height || 0 > x1 || x1 > x2 || x2 > width ||
      width > INT_MAX / 4) {
    PyErr_SetString(PyExc_ValueError, "Attempting to draw out of bounds");
    return nullptr;
  }

  // Tk reads each channel at its offset within the 4-byte pixel; an offset
  // outside the pixel would read the next pixel or past the buffer.
  for (int offset : {o0, o1, o2, o3}) {
    if (offset < 0 || offset > 3) {
      PyErr_SetString(PyExc_ValueError, "Channel offsets must lie between 0 and 3");
      return nullptr;
    }
  }

  // Buffer row 0 is the top row; y counts from the bottom.
  Tk_PhotoImageBlock block;
  block.pixelPtr = static_cast<unsigned char*>(data) +
                   4 * (x1 + static_cast<std::ptrdiff_t>(width) * (height - y2));
  block.width = x2 - x1;
  block.height = y2 - y1;
  block.pitch = 4 * width;
  block.pixelSize = 4;
  block.offset[0] = o0;
  block.offset[1] = o1;
  block.offset[2] = o2;
  block.offset[3] = o3;
  TK_PHOTO_PUT_BLOCK_NO_COMPOSITE(photo, &block, x1, height - y2,
                                  x2 - x1, y2 - y1);
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"blit", blit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_photoblit", "", -1, methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__photoblit() {
  load_tkinter_funcs();
  if (PyErr_Occurred()) return nullptr;
  if (TK_FIND_PHOTO == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "Failed to load Tk_FindPhoto");
    return nullptr;
  }
  if (TK_PHOTO_PUT_BLOCK_NO_COMPOSITE == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "Failed to load Tk_PhotoPutBlock_NoComposite");
    return nullptr;
  }
  return PyModule_Create2(&module_def, 1013);
}
