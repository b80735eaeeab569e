"""NEPHRUN's packed record files as xarray datasets, and the run from Python.

    import nephrun
    ds = nephrun.open_dataset(["sample-run/clds.rec", "sample-run/icld.rec"])
    ds = xarray.open_dataset("sample-run/icld.rec", engine=nephrun.RecordBackend)
    end = nephrun.run("sample-run", workdir="my-run")
"""
from .backend import DamagedFileWarning, LayoutWarning, RecordBackend, open_dataset
from .run import RunEnd, RunError, run

__all__ = ["RecordBackend", "open_dataset", "DamagedFileWarning", "LayoutWarning", "run", "RunEnd", "RunError"]
