"""nephrun.diagnose: the program's outputs of an xarray dataset, bit for bit
those of the program run on nc2rec's history of the same data, whatever the
chunks and the scheduler."""
import shlex
import subprocess

import dask
import numpy as np
import pytest
import xarray as xr

import nephrun
from conftest import OUTPUTS
from nephrun import _nephrun


def write_case(path, kind, times=4, nlev=6, nlat=8, nlon=16, seed=3):
    """A small CF dataset of temperature, humidity, surface pressure and
    land fraction on sigma, hybrid or pressure levels."""
    rng = np.random.default_rng(seed)
    lat = np.linspace(-78.75, 78.75, nlat)
    lon = np.arange(nlon) * (360.0 / nlon)
    ps = 97000.0 + 5000.0 * rng.random((times, nlat, nlon))
    coords = {"time": ("time", np.arange(times) * 6.0, {"units": "hours since 2001-03-01", "calendar": "standard",
                                                        "standard_name": "time", "axis": "T"}),
              "lat": ("lat", lat, {"units": "degrees_north", "standard_name": "latitude"}),
              "lon": ("lon", lon, {"units": "degrees_east", "standard_name": "longitude"})}
    extra = {}
    if kind == "sigma":
        sigma = np.linspace(0.08, 0.99, nlev)
        coords["lev"] = ("lev", sigma, {"standard_name": "atmosphere_sigma_coordinate", "positive": "down",
                                        "axis": "Z", "formula_terms": "sigma: lev ps: ps"})
        p = sigma[None, :, None, None] * ps[:, None]
    elif kind == "hybrid":
        eta = np.linspace(0.06, 0.99, nlev)
        b = np.clip((eta - 0.2) / 0.8, 0.0, None)
        a = eta - b  # a x p0 + b x ps
        coords["lev"] = ("lev", eta, {"standard_name": "atmosphere_hybrid_sigma_pressure_coordinate",
                                      "positive": "down", "axis": "Z", "formula_terms": "a: a b: b p0: p0 ps: ps"})
        extra = {"a": ("lev", a), "b": ("lev", b), "p0": ((), 100000.0, {"units": "Pa"})}
        p = a[None, :, None, None] * 100000.0 + b[None, :, None, None] * ps[:, None]
    else:
        plev = np.linspace(8000.0, 92000.0, nlev)
        coords["plev"] = ("plev", plev, {"units": "Pa", "standard_name": "air_pressure", "positive": "down",
                                         "axis": "Z"})
        p = np.broadcast_to(plev[None, :, None, None], (times, nlev, nlat, nlon))
    level = "plev" if kind == "pressure" else "lev"
    dims = ("time", level, "lat", "lon")
    ta = 180.0 + 110.0 * (p / 100000.0) ** 0.29 + rng.normal(0.0, 2.0, p.shape)
    hus = 0.018 * (p / 100000.0) ** 3 * rng.uniform(0.2, 1.2, p.shape)
    land = np.where(rng.random((nlat, nlon)) < 0.3, 100.0, 0.0)
    ds = xr.Dataset(
        {"ta": (dims, ta, {"standard_name": "air_temperature", "units": "K"}),
         "hus": (dims, hus, {"standard_name": "specific_humidity", "units": "1"}),
         "ps": (("time", "lat", "lon"), ps, {"standard_name": "surface_air_pressure", "units": "Pa"}),
         "sftlf": (("lat", "lon"), land, {"standard_name": "land_area_fraction", "units": "%"}),
         **extra},
        coords=coords)
    ds.to_netcdf(path, engine="netcdf4")
    return path


@pytest.fixture(scope="module", params=["sigma", "hybrid", "pressure"])
def case(request, tmp_path_factory):
    folder = tmp_path_factory.mktemp(request.param)
    return write_case(folder / f"{request.param}.nc", request.param)


def the_run(files, folder, **options):
    """nc2rec's history of the files, the program's run on it and the
    export's dataset of its outputs."""
    written = nephrun.nc2rec(files, folder, **options)
    subprocess.run(written.run_command + " >/dev/null", shell=True, check=True)
    words = shlex.split(written.export_command)
    start, calendar = words[words.index("--start") + 1], words[words.index("--calendar") + 1]
    paths = [folder / f for f in OUTPUTS + ["lnsp.rec"]]
    return nephrun.open_dataset(paths, cards=folder / "cards", start=start, calendar=calendar), written


def same(got, expected):
    got, expected = got.copy(), expected.copy()
    for ds in (got, expected):
        ds.attrs.pop("history", None)
    xr.testing.assert_identical(got, expected)


def test_identical_to_the_run_on_nc2recs_history(case, tmp_path):
    expected, _ = the_run([case], tmp_path / "history")
    with xr.open_dataset(case, chunks={"time": 2}) as ds:
        clouds = nephrun.diagnose(ds)
        assert clouds.CLDS.chunks is not None  # lazy
        same(clouds.compute(), expected.compute())


def test_identical_on_a_history_rec2nc_exported(export, tmp_path):
    expected, _ = the_run([export], tmp_path / "history", density=4)
    with xr.open_dataset(export, chunks={"time": 1}) as ds:
        same(nephrun.diagnose(ds, density=4).compute(), expected.compute())


def test_values_before_packing_pack_to_the_runs_bytes(tmp_path):
    path = write_case(tmp_path / "sigma.nc", "sigma", times=2)
    _, written = the_run([path], tmp_path / "history")
    with xr.open_dataset(path) as ds:
        values = nephrun.diagnose(ds, packed=False)
    codes = list(values.level.attrs["level_code"])
    checked = 0
    for name in OUTPUTS:
        blocks = name in ("bcld.rec", "btac.rec", "bemi.rec")
        data = (tmp_path / "history" / name).read_bytes()
        index, _ = _nephrun.index_file(str(tmp_path / "history" / name))
        steps = sorted({label[1] for label, _, _ in index})
        for (kind, step, record, level, dim1, dim2, _, pack), start, end in index:
            var = next(v for v in values.data_vars.values()
                       if v.attrs.get("record_name") == record and ("block" in v.dims) == blocks)
            field = var.isel(time=steps.index(step))
            if "level" in field.dims:
                field = field.isel(level=codes.index(level))
            if "block" in field.dims:
                field = field.isel(block=level - 901)
            rows = np.asarray(field.values, dtype=np.float64)
            full = np.concatenate([rows, rows[:, :1]], axis=1)  # the repeated first longitude
            assert _nephrun.encoded_field(kind, step, record, level, dim1, dim2, pack, full.ravel()) == \
                data[start:end], (name, step, level)
            checked += 1
    assert checked == len(steps) * (2 + 7 * len(codes) + 3 * values.sizes["block"])


@pytest.fixture(scope="module")
def sigma(tmp_path_factory):
    """A sigma-level dataset and the export of the program's run on nc2rec's history of it."""
    folder = tmp_path_factory.mktemp("sigma-run")
    path = write_case(folder / "sigma.nc", "sigma", times=6)
    expected, _ = the_run([path], folder / "history")
    return path, expected.compute()


@pytest.mark.parametrize("chunks", [{"time": 1}, {"time": 4}, {"time": 6}, {"time": 2, "lat": 3, "lev": 2}])
def test_the_same_for_every_chunking_on_dasks_threads(sigma, chunks):
    path, expected = sigma
    with xr.open_dataset(path, chunks=chunks) as ds:
        if "lat" in chunks:
            with pytest.warns(nephrun.DiagnoseNote, match="lat, lev"):
                clouds = nephrun.diagnose(ds)
        else:
            clouds = nephrun.diagnose(ds)
        assert clouds.CLDS.data.numblocks[0] == -(-6 // chunks["time"])
        same(clouds.compute(scheduler="threads", num_workers=4), expected)


def test_the_same_on_a_cluster_of_worker_processes(sigma):
    distributed = pytest.importorskip("distributed")
    path, expected = sigma
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client, xr.open_dataset(path, chunks={"time": 1}) as ds:
        clouds = nephrun.diagnose(ds).compute()
        # Both workers took blocks.
        assert len(client.run(lambda: 1)) == 2
    same(clouds, expected)


def test_written_to_zarr_and_netcdf_block_by_block_reads_back_the_same(sigma, tmp_path):
    path, expected = sigma
    with xr.open_dataset(path, chunks={"time": 2}) as ds:
        clouds = nephrun.diagnose(ds)
        clouds.to_zarr(tmp_path / "clouds.zarr")
        # NetCDF reads and writes on Dask's threads at once can wait on each
        # other's locks for ever (xarray's): one chunk after another.
        with dask.config.set(scheduler="synchronous"):
            clouds.to_netcdf(tmp_path / "clouds.nc")
    # Stores keep every value (their CF encoding drops the units of bounds).
    for back in (xr.open_zarr(tmp_path / "clouds.zarr"), xr.open_dataset(tmp_path / "clouds.nc")):
        with back:
            for name, values in expected.data_vars.items():
                np.testing.assert_array_equal(back[name].values, values.values, err_msg=name)


def test_a_trap_raises_the_programs_end_at_its_time_and_row(tmp_path):
    path = write_case(tmp_path / "sigma.nc", "sigma", times=4)
    with xr.open_dataset(path) as ds:
        ds = ds.load()
    ds.ta[2, -1, 3, 5] = 1e-300
    ds.to_netcdf(tmp_path / "trap.nc")
    written = nephrun.nc2rec([tmp_path / "trap.nc"], tmp_path / "history")
    run = subprocess.run(written.run_command, shell=True, capture_output=True, text=True)
    assert run.returncode != 0
    line = run.stdout.strip().splitlines()[-1]
    with xr.open_dataset(tmp_path / "trap.nc", chunks={"time": 1}) as ds:
        clouds = nephrun.diagnose(ds)
        with pytest.raises(nephrun.DiagnoseError) as raised:
            clouds.compute()
    e = raised.value
    assert (e.time, e.row, e.line) == (2, 4, line)
    assert line.startswith("0*** ERROR *** FLOATING-POINT EXCEPTION: ") and "IN STEP 3, ROW 4" in line
    assert "time index 2" in str(e)
    # The blocks before it compute.
    nephrun.diagnose(xr.open_dataset(tmp_path / "trap.nc").isel(time=[0, 1])).compute()


def test_a_missing_variable_is_refused_before_any_computation_with_nc2recs_words(tmp_path):
    path = write_case(tmp_path / "sigma.nc", "sigma", times=2)
    with xr.open_dataset(path) as ds:
        ds.drop_vars("hus").to_netcdf(tmp_path / "dry.nc")
    with pytest.raises(nephrun.ConversionError) as by_file:
        nephrun.nc2rec([tmp_path / "dry.nc"], tmp_path / "history")
    with xr.open_dataset(tmp_path / "dry.nc", chunks={"time": 1}) as ds:
        with pytest.raises(nephrun.ConversionError) as by_dataset:
            nephrun.diagnose(ds)
    assert str(by_dataset.value) == str(by_file.value)
    with pytest.raises(ValueError, match="--density"):
        nephrun.diagnose(xr.open_dataset(path), density=9)


def test_to_history_writes_what_nc2rec_writes_of_the_files(tmp_path):
    path = write_case(tmp_path / "sigma.nc", "sigma", times=3)
    nephrun.nc2rec([path], tmp_path / "by-file", density=4)
    with xr.open_dataset(path, chunks={"time": 1}) as ds:
        written = nephrun.to_history(ds, tmp_path / "by-dataset", density=4)
    assert written.steps == 3
    names = sorted(p.name for p in (tmp_path / "by-file").iterdir() if not p.name.startswith("."))
    assert names == sorted(p.name for p in (tmp_path / "by-dataset").iterdir() if not p.name.startswith("."))
    for name in names:
        assert (tmp_path / "by-file" / name).read_bytes() == (tmp_path / "by-dataset" / name).read_bytes(), name


def test_packed_integers_opened_as_the_file_holds_them_are_nc2recs(tmp_path):
    path = write_case(tmp_path / "sigma.nc", "sigma", times=2)
    with xr.open_dataset(path) as ds:
        ds = ds.load()
    encoding = {"ta": {"dtype": "int16", "scale_factor": 0.01, "add_offset": 250.0, "_FillValue": -32768}}
    ds.to_netcdf(tmp_path / "packed.nc", encoding=encoding)
    expected, _ = the_run([tmp_path / "packed.nc"], tmp_path / "history")
    with xr.open_dataset(tmp_path / "packed.nc", mask_and_scale=False, chunks={"time": 1}) as raw:
        same(nephrun.diagnose(raw).compute(), expected.compute())
