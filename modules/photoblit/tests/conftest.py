import pathlib
import sys

# The Xvfb display fixtures live with the other Tk bridge's tests.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "vistantk" / "tests"))

from tkdisplay import photo, tk_root, x_display  # noqa: E402,F401  (fixtures)
