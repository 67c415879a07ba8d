/* C functions exported by the _vistantk module for other native code. */
#ifndef VISTANTK_H
#define VISTANTK_H

#include <Python.h>
#include <tcl.h>

#define VISTANTK_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the Tcl commands PyVistanPhoto and PyVistanPhotoGet in `interp`. */
VISTANTK_EXPORT void TkVistan_Init(Tcl_Interp *interp);

/* Finds the Tcl/Tk functions the commands use: 0 on success, non-zero
 * with a Python exception set on failure. */
VISTANTK_EXPORT int load_tkinter_funcs(void);

/* Looks the functions up in one dlopen handle: 0 on success, 1 (with
 * RuntimeError set) when one is missing. */
VISTANTK_EXPORT int _func_loader(void *lib);

/* dlsym with the loader's error state cleared first; null with
 * RuntimeError (the loader's message) set on failure. */
VISTANTK_EXPORT void *_dfunc(void *lib, const char *name);

/* `path` encoded with the file-system encoding, or null with an exception
 * set; the text stays valid until the next call. */
VISTANTK_EXPORT char *fname2char(PyObject *path);

#ifdef __cplusplus
}
#endif

#endif
