"""pytest fixtures for tests that need a real Tk: a private Xvfb display.

An Xvfb of our own is started on a free display number (Xvfb picks it and
reports it through -displayfd) and stopped at the end of the session; it
is also told to die with this process, so a crashed test run leaves no
server behind. Without Xvfb an existing DISPLAY is used; with neither
the Tk tests are skipped.
"""

import ctypes
import os
import select
import shutil
import signal
import subprocess

import pytest

PR_SET_PDEATHSIG = 1


def _die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def _start_xvfb(xvfb):
    read_end, write_end = os.pipe()
    # Xvfb is not built with the sanitizers: keep their runtime out of it.
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    server = subprocess.Popen(
        [xvfb, "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0", "640x480x24"],
        pass_fds=(write_end,), env=env, preexec_fn=_die_with_parent,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    try:
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], 30)
            chunk = os.read(read_end, 16) if ready else b""
            if not chunk:
                raise RuntimeError("Xvfb did not report a display number")
            number += chunk
    except BaseException:
        _stop(server)
        raise
    finally:
        os.close(read_end)
    return server, ":" + number.decode().strip()


def _stop(server):
    server.terminate()
    try:
        server.wait(timeout=10)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()


@pytest.fixture(scope="session")
def x_display():
    """The DISPLAY the Tk tests use."""
    xvfb = shutil.which("Xvfb")
    if xvfb is None:
        if not os.environ.get("DISPLAY"):
            pytest.skip("no X display: Xvfb is not installed and DISPLAY is not set")
        yield os.environ["DISPLAY"]
        return
    server, display = _start_xvfb(xvfb)
    saved = os.environ.get("DISPLAY")
    os.environ["DISPLAY"] = display
    try:
        yield display
    finally:
        if saved is None:
            os.environ.pop("DISPLAY", None)
        else:
            os.environ["DISPLAY"] = saved
        _stop(server)


@pytest.fixture(scope="session")
def tk_root(x_display):
    """A Tk main window on the test display, hidden."""
    import tkinter
    try:
        root = tkinter.Tk(screenName=x_display)
    except tkinter.TclError as error:
        if shutil.which("Xvfb"):
            raise
        pytest.skip("cannot open display %s: %s" % (x_display, error))
    root.withdraw()
    yield root
    root.destroy()


@pytest.fixture
def photo(tk_root):
    """A fresh 10 x 10 photo, every pixel #010203."""
    import tkinter
    image = tkinter.PhotoImage(master=tk_root, width=10, height=10)
    image.put("#010203", to=(0, 0, 10, 10))
    yield image
    del image
