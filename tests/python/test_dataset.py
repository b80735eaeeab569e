"""The dataset of record files: the same values as the record library's
decoding and rec2nc's export, the export's attributes, identical to the
export as xarray opens it, through open_dataset and the xarray backend."""
import numpy as np
import pytest
import xarray as xr

import nephrun
from conftest import INPUTS, OUTPUTS, tool


def reclist_values(path, name, step, level):
    """One field as `reclist --csv` prints it: a header line, then latitude,
    longitude and value of every point, rows south first, the repeated last
    longitude left out; returned as rows of points."""
    text = tool("reclist", "--csv", "--name", name, "--step", step, "--level", level, path).stdout
    lines = text.splitlines()
    assert lines[0] == "latitude,longitude," + name.strip()
    points = np.array([[float(v) for v in line.split(",")] for line in lines[1:]])
    per_row = int(np.count_nonzero(points[:, 0] == points[0, 0]))
    return points[:, 2].reshape(-1, per_row)


@pytest.mark.parametrize(
    "file, variable, name, time, level",
    [
        ("clds.rec", "CLDS", "CLDS", -1, None),
        ("icld.rec", "ICLD", "ICLD", 1, 5),
        ("rhc.rec", "RHC", "RHC", 0, -1),
        ("bcld.rec", "ICLD_block", "ICLD", 2, 0),
        ("temp.rec", "TEMP", "TEMP", -1, 0),
    ],
)
def test_values_are_the_record_library_decoding(history, file, variable, name, time, level):
    ds = nephrun.open_dataset(history / file)
    steps, levels = ds[variable].dims[0], ds[variable].dims[1]
    field = ds[variable].isel({steps: time})
    if level is not None:
        field = field.isel({levels: level})
        code = int(ds[levels].attrs["level_code"][level])
    else:
        code = int(ds[variable].attrs["level_code"])
    step = int(ds[steps][time])
    expected = reclist_values(history / file, name, step, code)
    np.testing.assert_array_equal(field.values, expected)


def test_values_and_attributes_equal_the_export(history, export):
    import netCDF4

    # Both undecoded: the values and attributes as stored.
    ours = xr.open_dataset(
        [history / f for f in INPUTS + OUTPUTS], engine=nephrun.RecordBackend, cards=history / "Ftn_Unit_5",
        mask_and_scale=False, decode_times=False, decode_coords=False,
    )
    with netCDF4.Dataset(export) as nc:
        nc.set_auto_mask(False)
        assert set(ours.variables) == set(nc.variables)
        for name, var in nc.variables.items():
            assert ours[name].dims == var.dimensions, name
            assert ours[name].dtype == var.dtype, name
            np.testing.assert_array_equal(ours[name].values, var[...], err_msg=name)
            assert ours[name].attrs.keys() == set(var.ncattrs()), name
            for key in var.ncattrs():
                np.testing.assert_array_equal(ours[name].attrs[key], var.getncattr(key), err_msg=f"{name}: {key}")
        assert ours.attrs.keys() == set(nc.ncattrs())
        for key in nc.ncattrs():
            if key != "history":
                assert ours.attrs[key] == nc.getncattr(key), key


def with_history(ds, history):
    # The one attribute that names who made the dataset and when.
    ds = ds.copy()
    ds.attrs["history"] = history
    return ds


@pytest.mark.parametrize(
    "options, keywords",
    [
        ([], {}),
        (["--time-step", "1200", "--start", "2000-01-01"], dict(time_step=1200.0, start="2000-01-01")),
        (["--cards", "Ftn_Unit_5"], dict(cards="Ftn_Unit_5")),
        (["--coord", "ETA", "--lid", "500", "--lay", "2", "--lat", "equal"],
         dict(coord="ETA", lid=500.0, lay=2, lat="equal")),
        (["--coord", "SIG", "--lid", "0", "--lay", "1"], dict(coord="SIG", lid=0, lay=1)),
        (["--coord", "SIG", "--lid", "0", "--plain-sigma"], dict(coord="SIG", lid=0, plain_sigma=True)),
        (["--time-step", "600", "--calendar", "360_day", "--start", "1850-02-30T06:00:00Z"],
         dict(time_step=600, calendar="360_day", start="1850-02-30T06:00:00Z")),
        (["--time-step", "600", "--calendar", "standard", "--start", "1980-01-01T00:00:00"],
         dict(time_step=600, calendar="standard", start="1980-01-01T00:00:00")),
    ],
)
def test_identical_to_the_export_opened_by_xarray(history, tmp_path, options, keywords):
    files = [history / f for f in INPUTS + OUTPUTS]
    out = tmp_path / "export.nc"
    tool("rec2nc", *files, "-o", out, *options, cwd=history)
    if "cards" in keywords:
        keywords["cards"] = history / keywords["cards"]
    with xr.open_dataset(out) as exported:
        ours = nephrun.open_dataset(files, **keywords)
        xr.testing.assert_identical(with_history(ours, "h"), with_history(exported.load(), "h"))


def test_xarray_backend_and_open_mfdataset(history):
    ds = xr.open_dataset(history / "icld.rec", engine=nephrun.RecordBackend)
    np.testing.assert_array_equal(ds.ICLD.values, nephrun.open_dataset(history / "icld.rec").ICLD.values)
    both = xr.open_mfdataset([history / "clds.rec", history / "icld.rec"], engine=nephrun.RecordBackend)
    assert {"CLDS", "ICLD"} <= set(both.data_vars)
    joint = nephrun.open_dataset([history / "clds.rec", history / "icld.rec"])
    xr.testing.assert_identical(with_history(both.load(), "h"), with_history(joint.load(), "h"))


def test_dask_chunks_of_one_step(history):
    ds = xr.open_dataset(history / "icld.rec", engine=nephrun.RecordBackend, chunks={"step": 1})
    assert ds.ICLD.data.chunks[0] == (1,) * ds.sizes["step"]
    eager = nephrun.open_dataset(history / "icld.rec").ICLD.values
    np.testing.assert_array_equal(ds.ICLD.mean("lon").values, eager.mean(axis=-1))
    np.testing.assert_array_equal(ds.ICLD.isel(lat=[3, 1], lon=slice(5, 9)).values, eager[:, :, [3, 1], 5:9])
    # A copy sent to another process (dask's distributed or process
    # schedulers) opens the files again there.
    import pickle

    np.testing.assert_array_equal(pickle.loads(pickle.dumps(ds)).ICLD.values, eager)


def test_installed_entry_point_names_the_backend():
    import pathlib
    import tomllib

    project = tomllib.loads((pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml").read_text())
    target = project["project"]["entry-points"]["xarray.backends"]["nephrun"]
    module, _, attribute = target.partition(":")
    assert getattr(__import__(module), attribute) is nephrun.RecordBackend


def test_datasets_opened_and_read_from_threads_at_once(history):
    from concurrent.futures import ThreadPoolExecutor

    names = ["clds.rec", "icld.rec", "rhc.rec", "bcld.rec", "temp.rec", "lnsp.rec"]
    alone = {n: nephrun.open_dataset(history / n).load() for n in names}
    with ThreadPoolExecutor(len(names)) as pool:
        together = dict(zip(names, pool.map(lambda n: nephrun.open_dataset(history / n).load(), names)))
    for n in names:
        xr.testing.assert_identical(with_history(together[n], "h"), with_history(alone[n], "h"))


@pytest.mark.parametrize(
    "keywords, message",
    [
        (dict(time_step=0), "time_step must be above 0"),
        (dict(coord="ETA"), "coord and lid go together"),
        (dict(coord="ETA", lid=500.0, lay=7), "lay is an interface rule 0 ... 4"),
        (dict(cards="Ftn_Unit_5", lid=500.0), "cards gives the coordinate: coord, lid and lay go without it"),
        (dict(start="2000-01-01"), "start goes with a time step (time_step, or the cards' time step)"),
        (dict(time_step=60, start="2001-02-30"), "start: 2001-02-30 is not a date of the proleptic_gregorian calendar"),
        (dict(time_step=60, start="1850-01-01T00:00"),
         'start is "YYYY-MM-DD", "YYYY-MM-DD hh:mm:ss" or "YYYY-MM-DDThh:mm:ss[Z]", not "1850-01-01T00:00"'),
        (dict(time_step=60, calendar="noleap", start="2000-02-29"),
         "start: 2000-02-29 is not a date of the noleap calendar"),
        (dict(calendar="noleap"), "calendar goes with a time step (time_step, or the cards' time step)"),
        (dict(coord="ETA", lid=500.0, plain_sigma=True),
         "plain_sigma goes with the sigma coordinate (SIG, from cards or coord)"),
    ],
)
def test_choices_refused_by_their_keywords(history, keywords, message):
    # rec2nc's own rules, named as the keywords are, not as its options.
    if "cards" in keywords:
        keywords["cards"] = history / keywords["cards"]
    with pytest.raises(ValueError) as refused:
        nephrun.open_dataset(history / "clds.rec", **keywords)
    assert str(refused.value) == message


@pytest.mark.parametrize(
    "files, keywords, advice",
    [
        # Neither cards nor a time step, coordinate or interface rule.
        (["icld.rec"], {}, ["no time step (time_step=, or cards=)", "not a time xarray decodes into dates",
                            "give the run's control cards with cards= (or coord= and lid=)"]),
        # A coordinate without its interface rule.
        (["lnsp.rec", "icld.rec"], {"coord": "ETA", "lid": 500.0, "time_step": 1200.0},
         ["no interface rule (lay=, or cards=)"]),
        # The cards without the surface pressure's file.
        (["icld.rec"], {"cards": "Ftn_Unit_5"}, ['no "LNSP" field among the inputs']),
    ],
)
def test_layout_warnings_speak_of_the_keywords(history, files, keywords, advice):
    keywords = {k: history / v if k == "cards" else v for k, v in keywords.items()}
    with pytest.warns(nephrun.LayoutWarning) as caught:
        nephrun.open_dataset([history / f for f in files], **keywords)
    said = [str(w.message) for w in caught if issubclass(w.category, nephrun.LayoutWarning)]
    for part in advice:
        assert any(part in text for text in said), (part, said)
    # Nothing of rec2nc's options or of the NetCDF readers.
    assert not [text for text in said if "--" in text or "cdo" in text], said
