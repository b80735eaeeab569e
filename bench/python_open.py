#!/usr/bin/python3
"""Opening a long history as an xarray dataset, and reading one field over
all its steps, from the record files (nephrun.open_dataset) against the same
values read with xarray from rec2nc's NetCDF export.

    bench/python_open.py [--steps N] [--repeat N] [--dir FOLDER]

Builds what it needs, writes a sample history of the sample grid (129 x 64
points, 35 eta levels, density 4) with the program's twelve outputs and the
export of "ICLD" into a temporary folder (or FOLDER, made for it, which must
not exist yet; it is kept), and prints one table: the best of N wall times
of each measure and the bytes the process read for it (/proc/self/io).
"""
import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import warnings

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = ROOT / "build"
BIN = BUILD / "bin"


def read_bytes_so_far():
    with open("/proc/self/io") as f:
        return int(next(line for line in f if line.startswith("rchar:")).split()[1])


def best(repeat, work):
    """The best wall time of `repeat` calls of work() and the bytes read by that call."""
    results = []
    for _ in range(repeat):
        before, start = read_bytes_so_far(), time.perf_counter()
        work()
        results.append((time.perf_counter() - start, read_bytes_so_far() - before))
    return min(results)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=240)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--dir", type=pathlib.Path)
    args = parser.parse_args()

    subprocess.run([str(ROOT / "tools" / "deps.sh")], check=True)
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD), "--target", "nephrun", "nephrun-sample", "rec2nc", "_nephrun"],
                   check=True, stdout=subprocess.DEVNULL)
    sys.path.insert(0, str(BUILD / "python"))
    import nephrun
    import xarray as xr
    from nephrun.run import INPUTS, OUTPUTS  # the history's files, from its own table

    if args.dir is None:
        folder = pathlib.Path(tempfile.mkdtemp(prefix="python-open-"))
        made_here = True
    else:
        folder = args.dir
        folder.mkdir(parents=True)  # refuses a folder that exists: nothing of anyone's is written over
        made_here = False
    try:
        subprocess.run([str(BIN / "nephrun-sample"), "--grid", "129x64", "--levels", "35", "--coord", "ETA",
                        "--steps", str(args.steps), "--density", "4", str(folder)], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run([str(BIN / "nephrun"), *[f"{n}.rec" for n in INPUTS + OUTPUTS], "_", "nephrun.log"],
                       cwd=folder, check=True, stdout=subprocess.DEVNULL)
        files = [str(folder / f"{n}.rec") for n in INPUTS + OUTPUTS]
        icld = str(folder / f"{OUTPUTS[1]}.rec")
        export = str(folder / "icld.nc")
        start = time.perf_counter()
        subprocess.run([str(BIN / "rec2nc"), icld, "-o", export], check=True, stderr=subprocess.DEVNULL)
        export_time = time.perf_counter() - start
        history_bytes = sum(os.path.getsize(f) for f in files)
        warnings.simplefilter("ignore")

        opened = best(args.repeat, lambda: nephrun.open_dataset(files))
        # Each read from a dataset opened before, its values not kept between
        # reads (without cache=False, xarray keeps them after the first read
        # and the best of several reads is no read at all).
        from_records = nephrun.open_dataset(icld, cache=False)
        records = best(args.repeat, lambda: from_records.ICLD.values)
        with xr.open_dataset(export, cache=False) as from_export:
            netcdf = best(args.repeat, lambda: from_export.ICLD.values)
        shape = from_records.ICLD.shape
    finally:
        if made_here:
            shutil.rmtree(folder)

    gib = 1024.0 ** 3
    print(f"history: {args.steps} steps of 129 x 64 points, 35 levels, density 4; "
          f"{len(files)} record files, {history_bytes / gib:.2f} GiB; best of {args.repeat}")
    print(f"ICLD: {shape[0]} x {shape[1]} fields; rec2nc's export of icld.rec took {export_time:.1f} s")
    print()
    print(f"{'':52s} {'seconds':>9s} {'MiB read':>10s}")
    rows = [
        ("open_dataset of all 18 files", opened),
        ("every ICLD value, from the record files", records),
        ("every ICLD value, from rec2nc's export with xarray", netcdf),
    ]
    for name, (seconds, read) in rows:
        print(f"{name:52s} {seconds:9.3f} {read / 2**20:10.1f}")


if __name__ == "__main__":
    main()
