#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need when they are
# missing (as root), or names them.
set -euo pipefail
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
# The thread-safety build of the program (tools/thread-safety.sh).
command -v clang++ >/dev/null || need+=(clang)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
# The record-file tools (rec2nc, recplot) and their tests.
[ -f /usr/include/netcdf.h ] || need+=(libnetcdf-dev)
[ -f /usr/include/png.h ] || need+=(libpng-dev)
[ -f /usr/include/hdf5/serial/hdf5.h ] || need+=(libhdf5-dev)
[ -f /usr/include/libdeflate.h ] || need+=(libdeflate-dev)
command -v ncdump >/dev/null || need+=(netcdf-bin)
command -v cdo >/dev/null || need+=(cdo)
# nc2rec's units (udunits2).
[ -f /usr/include/udunits2.h ] || need+=(libudunits2-dev)
# The chunked runs' engines and their tests (a single-node Slurm cluster).
command -v parallel >/dev/null || need+=(parallel)
command -v slurmctld >/dev/null && command -v slurmd >/dev/null && command -v sbatch >/dev/null || need+=(slurm-wlm)
command -v munged >/dev/null || need+=(munge)
# Debian's own Python (/usr/bin/python3): the Python package's extension and
# its pytest suite; rec2nc's exports read back with xarray and netCDF4;
# nc2rec's sample script and README example (netCDF4, NumPy, xarray);
# nephrun.diagnose on Dask's threads and on a cluster of worker processes
# (distributed), written to Zarr stores, and the README's plot of it (matplotlib).
[ -f /usr/lib/cmake/pybind11/pybind11Config.cmake ] || need+=(pybind11-dev)
/usr/bin/python3 -c 'import sysconfig, os, sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' 2>/dev/null || need+=(python3-dev)
for module in xarray:python3-xarray netCDF4:python3-netcdf4 cftime:python3-cftime numpy:python3-numpy dask:python3-dask distributed:python3-distributed zarr:python3-zarr matplotlib:python3-matplotlib pytest:python3-pytest; do
  /usr/bin/python3 -c "import ${module%%:*}" 2>/dev/null || need+=("${module#*:}")
done
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  else
    echo "missing Debian packages: ${need[*]} (install them with apt-get as root)" >&2
    exit 1
  fi
fi
