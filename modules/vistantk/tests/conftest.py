from tkdisplay import photo, tk_root, x_display  # noqa: F401  (fixtures)
