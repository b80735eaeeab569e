#!/usr/bin/python3
"""nephrun.diagnose against the program on the same CPUs: the largest grid
(192 longitudes x 96 latitudes, 193 points a row with the repeated one,
100 sigma levels), TIMES six-hourly times, on 1 thread, on all CPUs and on
a LocalCluster of worker processes.

  bench/diagnose.py [--times N] [--threads N ...] [--dir DIR] [--keep]

The dataset is written once as a NetCDF file into a new temporary folder
(or DIR, which must be new or empty), converted by nephrun.nc2rec to the
program's history, and the program is run on that history
(OMP_NUM_THREADS=n, whole process, best of two). diagnose computes every
output of every time (one time a block) and sums each, so that its blocks
are freed as they are summed; its time starts with the dataset opened and
the graph made. It runs on the file, and on the dataset read into memory
beforehand: the computation without the file's reads, which xarray's
netCDF lock makes one at a time. Throughput: time steps a second. Peak
memory: how far the peak resident set (VmHWM) rose above the resident set
at the start of the computation, of this process for Dask's threads, of
the worker process that rose most for the LocalCluster, beside the bytes
one block's inputs and outputs hold in binary64.
"""
import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

# NumPy's BLAS threads would spin beside Dask's workers (Dask's own advice).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("NEPHRUN_BUILD_DIR", ROOT / "build")).resolve()
sys.path.insert(0, str(BUILD / "python"))

import numpy as np  # noqa: E402
import xarray as xr  # noqa: E402

import nephrun  # noqa: E402

NLON, NLAT, NLEV = 192, 96, 100


def write_dataset(path, times):
    rng = np.random.default_rng(7)
    lat = np.linspace(-88.5, 88.5, NLAT)
    lon = np.arange(NLON) * (360.0 / NLON)
    sigma = np.linspace(0.01, 0.995, NLEV)
    ps = 97000.0 + 5000.0 * rng.random((times, NLAT, NLON))
    p = sigma[None, :, None, None] * ps[:, None]
    dims = ("time", "lev", "lat", "lon")
    ds = xr.Dataset(
        {"ta": (dims, 180.0 + 110.0 * (p / 100000.0) ** 0.29 + rng.normal(0.0, 2.0, p.shape),
                {"standard_name": "air_temperature", "units": "K"}),
         "hus": (dims, 0.018 * (p / 100000.0) ** 3 * rng.uniform(0.2, 1.2, p.shape),
                 {"standard_name": "specific_humidity", "units": "1"}),
         "ps": (("time", "lat", "lon"), ps, {"standard_name": "surface_air_pressure", "units": "Pa"}),
         "sftlf": (("lat", "lon"), np.where(rng.random((NLAT, NLON)) < 0.3, 100.0, 0.0),
                   {"standard_name": "land_area_fraction", "units": "%"})},
        coords={"time": ("time", np.arange(times) * 6.0, {"units": "hours since 2001-01-01", "axis": "T"}),
                "lev": ("lev", sigma, {"standard_name": "atmosphere_sigma_coordinate", "axis": "Z",
                                       "formula_terms": "sigma: lev ps: ps"}),
                "lat": ("lat", lat, {"units": "degrees_north"}),
                "lon": ("lon", lon, {"units": "degrees_east"})})
    ds.to_netcdf(path)


def program_seconds(history, threads, command):
    best = None
    for _ in range(2):
        # Each run writes new outputs.
        for field in nephrun._nephrun.FIELDS:
            if not field["input"] and os.path.exists(os.path.join(history, field["file"])):
                os.unlink(os.path.join(history, field["file"]))
        start = time.perf_counter()
        subprocess.run(command + " >/dev/null", shell=True, check=True,
                       env=dict(os.environ, OMP_NUM_THREADS=str(threads)))
        seconds = time.perf_counter() - start
        best = seconds if best is None else min(best, seconds)
    return best


def status_mb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return float("nan")


def reset_peak():
    """Starts the process's peak resident set (VmHWM) from its current one,
    which it returns (MB)."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return status_mb("VmRSS")


def peak_mb():
    return status_mb("VmHWM")


def summed(source, **compute):
    """Every output of the dataset at `source` (a file's path, or a dataset
    in memory) summed."""
    import dask

    ds = xr.open_dataset(source, chunks={"time": 1}) if isinstance(source, (str, os.PathLike)) else source
    clouds = nephrun.diagnose(ds)
    return dask.compute(*[clouds[v].sum() for v in clouds.data_vars], **compute)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--times", type=int, default=2 * len(os.sched_getaffinity(0)))
    ap.add_argument("--threads", type=int, nargs="*")
    ap.add_argument("--dir")
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    cpus = len(os.sched_getaffinity(0))
    threads = a.threads or sorted({1, cpus})
    if a.times < 16:
        sys.exit("diagnose.py: --times takes at least 16")
    if a.dir:
        folder = pathlib.Path(a.dir)
        if folder.exists() and any(folder.iterdir()):
            sys.exit(f"diagnose.py: {folder} is not new or empty")
        folder.mkdir(parents=True, exist_ok=True)
    else:
        folder = pathlib.Path(tempfile.mkdtemp(prefix="nephrun-bench-diagnose-"))
    try:
        path = folder / "dataset.nc"
        write_dataset(path, a.times)
        written = nephrun.nc2rec([path], folder / "history")
        block = 8 * NLAT * NLON * (2 * NLEV + 1 + 1)  # ta, hus, ps, sftlf of one time
        block_out = 8 * NLAT * NLON * (7 * NLEV + 2 + 3 * 4 + 2)
        print(f"grid {NLON + 1} x {NLAT}, {NLEV} levels, {a.times} times; {cpus} CPUs; one time a block "
              f"({block / 2**20:.0f} MB of inputs, {block_out / 2**20:.0f} MB of outputs in binary64)\n")
        print(f"{'':24}{'threads':>8}{'s':>9}{'steps/s':>10}{'x program':>11}{'peak MB':>9}")
        # The dataset read into memory once, one time a chunk: the computation
        # without the file's reads (which xarray's netCDF lock makes one at a time).
        with xr.open_dataset(path) as ds:
            in_memory = ds.load().chunk({"time": 1})
        import distributed

        for n in threads:
            prog = program_seconds(folder / "history", n, written.run_command)
            print(f"{'nephrun (history)':24}{n:8d}{prog:9.2f}{a.times / prog:10.2f}{1.0:11.2f}")
            base = reset_peak()
            start = time.perf_counter()
            summed(path, scheduler="threads", num_workers=n)
            s = time.perf_counter() - start
            peak = peak_mb() - base
            print(f"{'diagnose, threads':24}{n:8d}{s:9.2f}{a.times / s:10.2f}{prog / s:11.2f}{peak:9.0f}")
            base = reset_peak()
            start = time.perf_counter()
            summed(in_memory, scheduler="threads", num_workers=n)
            s = time.perf_counter() - start
            print(f"{'  the same, in memory':24}{n:8d}{s:9.2f}{a.times / s:10.2f}{prog / s:11.2f}"
                  f"{peak_mb() - base:9.0f}")
            with distributed.LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                          dashboard_address=None, memory_limit=0) as cluster, distributed.Client(cluster) as client:
                client.run(lambda: __import__("nephrun"))
                bases = client.run(reset_peak)
                start = time.perf_counter()
                summed(path)
                s = time.perf_counter() - start
                peaks = client.run(peak_mb)
                grown = {w: peaks[w] - bases[w] for w in peaks}
            print(f"{'diagnose, LocalCluster':24}{n:8d}{s:9.2f}{a.times / s:10.2f}{prog / s:11.2f}"
                  f"{max(grown.values()):9.0f}")
    finally:
        if not a.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
