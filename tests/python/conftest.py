"""Fixtures of the Python package's tests: the built programs, a small
sample history with the program's outputs, and its NetCDF export."""
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("NEPHRUN_BUILD_DIR", ROOT / "build")).resolve()
BIN = BUILD / "bin"
if str(BUILD / "python") not in sys.path:
    sys.path.insert(0, str(BUILD / "python"))

INPUTS = ["temp.rec", "shum.rec", "lnsp.rec", "pblt.rec", "tcv.rec", "gc.rec"]
OUTPUTS = ["clds.rec", "icld.rec", "tlwc.rec", "iemi.rec", "itac.rec", "ztac.rec",
           "lwcd.rec", "rade.rec", "rhc.rec", "bcld.rec", "btac.rec", "bemi.rec"]


def tool(name, *args, cwd=None, check=True):
    """Runs a built program; its completed process."""
    # The programs are builds of their own: a sanitizer runtime preloaded
    # into this interpreter (for a sanitized extension) is not theirs.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    done = subprocess.run([str(BIN / name), *map(str, args)], cwd=cwd, capture_output=True, text=True, env=env)
    if check and done.returncode != 0:
        raise AssertionError(f"{name} {' '.join(map(str, args))}: status {done.returncode}\n{done.stderr}")
    return done


def make_history(folder, steps, grid="65x32", levels=12):
    folder.mkdir(parents=True, exist_ok=True)
    tool("nephrun-sample", "--grid", grid, "--levels", levels, "--coord", "ETA", "--steps", steps,
         "--density", "4", folder)
    tool("nephrun", *INPUTS, *OUTPUTS, "_", "nephrun.log", cwd=folder)
    return folder


@pytest.fixture(scope="session")
def history(tmp_path_factory):
    """A run of the program on a small sample history: the folder with its
    six inputs, twelve outputs, cards and log."""
    return make_history(tmp_path_factory.mktemp("history"), steps=3)


@pytest.fixture(scope="session")
def export(history):
    """rec2nc's NetCDF export of every record file of the history."""
    out = history / "export.nc"
    tool("rec2nc", *[history / f for f in INPUTS + OUTPUTS], "-o", out, "--cards", history / "Ftn_Unit_5")
    return out
