"""Locates the shared-object file of the interpreter's Tk binding.

The Tk photo bridge ``_vistantk`` looks the Tcl/Tk functions up in that
file when they are not in the process's global namespace (the binding
loads Tcl/Tk privately).
"""

import tkinter  # noqa: F401  -- loads the binding, and through it Tcl/Tk
import _tkinter

TKINTER_LIB = _tkinter.__file__
