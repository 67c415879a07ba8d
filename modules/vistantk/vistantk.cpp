// _vistantk: Tk photo bridge of the Vistan imaging library. tkinit()
// installs two Tcl commands in a Tcl interpreter:
//   PyVistanPhoto destPhoto srcImage     copies an image record into a photo
//   PyVistanPhotoGet srcPhoto destImage  copies a photo into an image record
// where the image arguments are the decimal address of a Vistan image record.
//
// The module does not link against Tcl/Tk: the functions are looked up at
// import time, in the process's global namespace or else in the shared
// object of the interpreter's Tk binding, which has Tcl/Tk loaded.
#include <Python.h>
#include <dlfcn.h>
#include <tk.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vistan/image_record.h"
#include "vistantk.h"

namespace {

// Tk before 8.5 had no interpreter argument in these two.
using PhotoPutBlockOldFunc = void (*)(Tk_PhotoHandle, Tk_PhotoImageBlock*, int, int, int, int,
                                      int);
using PhotoSetSizeOldFunc = void (*)(Tk_PhotoHandle, int, int);

decltype(&Tcl_CreateCommand) TCL_CREATE_COMMAND;
decltype(&Tcl_AppendResult) TCL_APPEND_RESULT;
decltype(&Tk_PhotoGetImage) TK_PHOTO_GET_IMAGE;
decltype(&Tk_FindPhoto) TK_FIND_PHOTO;
decltype(&Tk_PhotoPutBlock) TK_PHOTO_PUT_BLOCK;         // newer interface
PhotoPutBlockOldFunc TK_PHOTO_PUT_BLOCK_OLD;             // older interface
PhotoSetSizeOldFunc TK_PHOTO_SET_SIZE_OLD;               // older interface only
bool TK_OLD_INTERFACE;  // Tk_PhotoPutBlock_Panic absent: Tk_PhotoPutBlock takes no interpreter

// The record named by a decimal address argument; null for 0 or text
// that is no number.
VistanImageRecord* image_from_arg(const char* arg) {
  return reinterpret_cast<VistanImageRecord*>(
      static_cast<std::intptr_t>(std::strtol(arg, nullptr, 10)));
}

int tcl_error(Tcl_Interp* interp, const char* message) {
  TCL_APPEND_RESULT(interp, message, static_cast<char*>(nullptr));
  return TCL_ERROR;
}

int PyVistanPhoto(ClientData, Tcl_Interp* interp, int argc, const char** argv) {
  if (argc != 3) {
    TCL_APPEND_RESULT(interp, "usage: ", argv[0], " destPhoto srcImage",
                      static_cast<char*>(nullptr));
    return TCL_ERROR;
  }
  Tk_PhotoHandle photo = TK_FIND_PHOTO(interp, argv[1]);
  if (photo == nullptr) return tcl_error(interp, "destination photo must exist");
  VistanImageRecord* im = image_from_arg(argv[2]);
  if (im == nullptr) return tcl_error(interp, "bad name");
  if (im->block == nullptr) return tcl_error(interp, "bad display memory");

  Tk_PhotoImageBlock block;
  if (std::strcmp(im->mode, "1") == 0 || std::strcmp(im->mode, "L") == 0) {
    block.pixelSize = 1;
    block.offset[0] = block.offset[1] = block.offset[2] = block.offset[3] = 0;
  } else if (std::strncmp(im->mode, "RGB", 3) == 0) {
    block.pixelSize = 4;
    block.offset[0] = 0;
    block.offset[1] = 1;
    block.offset[2] = 2;
    // Only RGBA carries alpha; the fourth byte of RGB, RGBX... is padding.
    block.offset[3] = std::strcmp(im->mode, "RGBA") == 0 ? 3 : 0;
  } else {
    return tcl_error(interp, "Bad mode");
  }
  block.pixelPtr = reinterpret_cast<unsigned char*>(im->block);
  block.width = im->width;
  block.height = im->height;
  block.pitch = im->linesize;

  if (!TK_OLD_INTERFACE) {
    TK_PHOTO_PUT_BLOCK(interp, photo, &block, 0, 0, block.width, block.height,
                       TK_PHOTO_COMPOSITE_SET);
  } else {
    TK_PHOTO_PUT_BLOCK_OLD(photo, &block, 0, 0, block.width, block.height,
                           TK_PHOTO_COMPOSITE_SET);
    if (std::strcmp(im->mode, "RGBA") == 0)
      TK_PHOTO_SET_SIZE_OLD(photo, block.width, block.height);
  }
  return TCL_OK;
}

int PyVistanPhotoGet(ClientData, Tcl_Interp* interp, int argc, const char** argv) {
  if (argc != 3) {
    TCL_APPEND_RESULT(interp, "usage: ", argv[0], " srcPhoto destImage",
                      static_cast<char*>(nullptr));
    return TCL_ERROR;
  }
  Tk_PhotoHandle photo = TK_FIND_PHOTO(interp, argv[1]);
  if (photo == nullptr) return tcl_error(interp, "source photo must exist");
  VistanImageRecord* im = image_from_arg(argv[2]);
  if (im == nullptr) return tcl_error(interp, "bad name");

  Tk_PhotoImageBlock block;
  TK_PHOTO_GET_IMAGE(photo, &block);

  // Each channel keeps the byte position Tk gives it, within a pixel of
  // the block's pixel size; the destination must hold every such byte.
  const int size = block.pixelSize;
  const int channels = std::min(size, 4);
  if (size < 1 || std::any_of(block.offset, block.offset + channels,
                              [size](int off) { return off < 0 || off >= size; }))
    return tcl_error(interp, "unsupported photo pixel layout");
  if (im->image32 == nullptr) return tcl_error(interp, "destination image must have 4-byte pixels");
  if (block.height > im->height ||
      static_cast<std::int64_t>(block.width) * size > static_cast<std::int64_t>(im->width) * 4)
    return tcl_error(interp, "destination image is smaller than the photo");

  const int row_bytes = block.width * size;
  for (int y = 0; y < block.height; y++) {
    const unsigned char* src = block.pixelPtr + static_cast<std::ptrdiff_t>(y) * block.pitch;
    unsigned char* dst = reinterpret_cast<unsigned char*>(im->image32[y]);
    for (int p = 0; p < row_bytes; p += size)
      for (int k = 0; k < channels; k++) dst[p + block.offset[k]] = src[p + block.offset[k]];
  }
  return TCL_OK;
}

PyObject* tkinit(PyObject*, PyObject* args) {
  PyObject* arg;
  int is_interp;
  if (!PyArg_ParseTuple(args, "Oi", &arg, &is_interp)) return nullptr;
  void* address = PyLong_AsVoidPtr(arg);
  if (address == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "tkinit: address 0");
    return nullptr;
  }
  Tcl_Interp* interp;
  if (is_interp) {
    interp = static_cast<Tcl_Interp*>(address);
  } else {
    // The binding's application object holds its interpreter right after
    // the object header.
    std::memcpy(&interp, static_cast<char*>(address) + sizeof(PyObject), sizeof interp);
    if (interp == nullptr) {
      PyErr_SetString(PyExc_ValueError, "tkinit: the application has no Tcl interpreter");
      return nullptr;
    }
  }
  TkVistan_Init(interp);
  Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"tkinit", tkinit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_vistantk", nullptr, -1, methods,
    nullptr, nullptr, nullptr, nullptr,
};

// Keeps the text handed out by fname2char alive until its next call.
PyObject* g_fname_bytes;

}  // namespace

extern "C" {

void TkVistan_Init(Tcl_Interp* interp) {
  TCL_CREATE_COMMAND(interp, "PyVistanPhoto", PyVistanPhoto, nullptr, nullptr);
  TCL_CREATE_COMMAND(interp, "PyVistanPhotoGet", PyVistanPhotoGet, nullptr, nullptr);
}

void* _dfunc(void* lib, const char* name) {
  dlerror();
  void* func = dlsym(lib, name);
  if (func == nullptr) {
    const char* error = dlerror();
    PyErr_SetString(PyExc_RuntimeError, error != nullptr ? error : name);
  }
  return func;
}

int _func_loader(void* lib) {
  dlerror();
  if ((TCL_CREATE_COMMAND = reinterpret_cast<decltype(TCL_CREATE_COMMAND)>(
           _dfunc(lib, "Tcl_CreateCommand"))) == nullptr ||
      (TCL_APPEND_RESULT = reinterpret_cast<decltype(TCL_APPEND_RESULT)>(
           _dfunc(lib, "Tcl_AppendResult"))) == nullptr ||
      (TK_PHOTO_GET_IMAGE = reinterpret_cast<decltype(TK_PHOTO_GET_IMAGE)>(
           _dfunc(lib, "Tk_PhotoGetImage"))) == nullptr ||
      (TK_FIND_PHOTO = reinterpret_cast<decltype(TK_FIND_PHOTO)>(
           _dfunc(lib, "Tk_FindPhoto"))) == nullptr)
    return 1;

  dlerror();
  TK_OLD_INTERFACE = dlsym(lib, "Tk_PhotoPutBlock_Panic") == nullptr;
  if (!TK_OLD_INTERFACE) {
    TK_PHOTO_PUT_BLOCK =
        reinterpret_cast<decltype(TK_PHOTO_PUT_BLOCK)>(_dfunc(lib, "Tk_PhotoPutBlock"));
    return TK_PHOTO_PUT_BLOCK == nullptr ? 1 : 0;
  }
  TK_PHOTO_PUT_BLOCK_OLD =
      reinterpret_cast<PhotoPutBlockOldFunc>(_dfunc(lib, "Tk_PhotoPutBlock"));
  if (TK_PHOTO_PUT_BLOCK_OLD == nullptr) return 1;
  TK_PHOTO_SET_SIZE_OLD = reinterpret_cast<PhotoSetSizeOldFunc>(_dfunc(lib, "Tk_PhotoSetSize"));
  return TK_PHOTO_SET_SIZE_OLD == nullptr ? 1 : 0;
}

char* fname2char(PyObject* path) {
  PyObject* bytes = PyUnicode_EncodeFSDefault(path);
  if (bytes == nullptr) return nullptr;
  Py_XSETREF(g_fname_bytes, bytes);
  return PyBytes_AsString(bytes);
}

int load_tkinter_funcs() {
  void* main_program = dlopen(nullptr, RTLD_LAZY);
  if (main_program != nullptr && _func_loader(main_program) == 0) {
    dlclose(main_program);
    return 0;
  }

  // Not in the global namespace: the Tk binding loaded Tcl/Tk privately.
  PyErr_Clear();
  int result = -1;
  PyObject* finder = PyImport_ImportModule("Vistan._tkinter_finder");
  PyObject* lib_path = finder ? PyObject_GetAttrString(finder, "TKINTER_LIB") : nullptr;
  const char* lib_name = lib_path ? fname2char(lib_path) : nullptr;
  if (lib_name != nullptr) {
    void* tkinter_lib = dlopen(lib_name, RTLD_LAZY);
    if (tkinter_lib == nullptr) {
      PyErr_SetString(PyExc_RuntimeError, "Cannot dlopen tkinter module file");
    } else {
      // The interpreter keeps the binding loaded, so the pointers stay valid.
      result = _func_loader(tkinter_lib);
      dlclose(tkinter_lib);
    }
  }
  if (main_program != nullptr) dlclose(main_program);
  Py_XDECREF(lib_path);
  Py_XDECREF(finder);
  return result;
}

}  // extern "C"

PyMODINIT_FUNC PyInit__vistantk() {
  PyObject* module = PyModule_Create2(&module_def, 1013);
  if (module == nullptr) return nullptr;
  if (load_tkinter_funcs() != 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
