"""NEPHRUN's packed record files as xarray datasets, and the run from Python.

    import nephrun
    ds = nephrun.open_dataset(["sample-run/clds.rec", "sample-run/icld.rec"])
    ds = xarray.open_dataset("sample-run/icld.rec", engine=nephrun.RecordBackend)
    end = nephrun.run("sample-run", workdir="my-run")
    written = nephrun.nc2rec(["ta.nc", "hus.nc", "ps.nc", "sftlf.nc"], "history", threads=4)
    clouds = nephrun.diagnose(xarray.open_mfdataset(["ta.nc", "hus.nc", "ps.nc", "sftlf.nc"]))
"""
import importlib

from ._version import __version__

# The extension module is built apart from these modules (by CMake in the
# build tree, or by the installation): without it, say how to build it.
try:
    _nephrun = importlib.import_module(f"{__name__}._nephrun")
except ModuleNotFoundError as missing:
    if missing.name != f"{__name__}._nephrun":
        raise
    raise ImportError(
        f"the extension module {__name__}._nephrun is not built: build it with "
        "`cmake --build build --target _nephrun` and import nephrun with PYTHONPATH=build/python, "
        "or install the package with `python3 -m pip install .`",
        name=f"{__name__}._nephrun",
    ) from None

from .backend import DamagedFileWarning, LayoutWarning, RecordBackend, open_dataset
from .run import RunEnd, RunError, WorkFolderRefused, run
from .convert import ConversionError, History, nc2rec
from .diagnose import DiagnoseError, DiagnoseNote, diagnose, to_history

__all__ = ["RecordBackend", "open_dataset", "DamagedFileWarning", "LayoutWarning", "run", "RunEnd", "RunError",
           "WorkFolderRefused", "nc2rec", "History", "ConversionError", "diagnose", "to_history", "DiagnoseError",
           "DiagnoseNote", "__version__"]
