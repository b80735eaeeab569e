"""What CF readers expect of the datasets: start dates checked in their
calendar as cftime has them, no decoding warning for the default start,
levels at the decimals of their codes, sigma in the hybrid form whose
pressure is the program's, bounds and cell methods."""
import warnings

import cftime
import numpy as np
import pytest
import xarray as xr

import nephrun


CALENDARS = ["standard", "gregorian", "proleptic_gregorian", "julian", "noleap", "365_day", "all_leap", "366_day",
             "360_day"]
DATES = [(2000, 2, 29), (1900, 2, 29), (1500, 2, 29), (2001, 2, 29), (2001, 2, 30), (2001, 1, 31), (1582, 10, 4),
         (1582, 10, 5), (1582, 10, 14), (1582, 10, 15), (1, 1, 1), (9999, 12, 31)]


@pytest.mark.parametrize("calendar", CALENDARS)
def test_start_dates_are_those_cftime_has(history, calendar):
    # A date is taken when cftime makes it in that calendar, and refused
    # with the calendar named when it does not.
    for year, month, day in DATES:
        start = f"{year:04d}-{month:02d}-{day:02d}"
        try:
            cftime.datetime(year, month, day, calendar=calendar)
            exists = True
        except ValueError:
            exists = False
        if exists:
            ds = nephrun.open_dataset(history / "clds.rec", time_step=600, start=start, calendar=calendar)
            assert ds.time.encoding["calendar"] == calendar
            assert ds.time.encoding["units"] == f"seconds since {start} 00:00:00"
        else:
            with pytest.raises(ValueError, match=f"^start: {start} is not a date of the {calendar} calendar$"):
                nephrun.open_dataset(history / "clds.rec", time_step=600, start=start, calendar=calendar)


def test_default_start_decodes_without_warning(history, export):
    # Year 1 is outside numpy's nanosecond dates: the axis is decoded to
    # cftime's dates at once, the same dates xarray reaches after its warning
    # when it opens the export.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ds = nephrun.open_dataset([history / "clds.rec", history / "lnsp.rec"], cards=history / "Ftn_Unit_5")
    assert isinstance(ds.time.values[0], cftime.DatetimeProlepticGregorian)
    assert str(ds.time.values[0]) == "0001-01-01 00:00:00"
    with pytest.warns(xr.SerializationWarning, match="Unable to decode time axis"):
        with xr.open_dataset(export) as exported:
            np.testing.assert_array_equal(exported.time.values, ds.time.values)
    # Within numpy's dates, numpy's.
    modern = nephrun.open_dataset(history / "clds.rec", time_step=600, start="1980-01-01")
    assert modern.time.dtype == np.dtype("datetime64[ns]")
    # The user's own choice stands.
    numeric = nephrun.open_dataset(history / "clds.rec", cards=history / "Ftn_Unit_5", decode_times=False)
    assert numeric.time.dtype == np.float64


def test_levels_are_the_decimals_of_their_codes(history):
    ds = nephrun.open_dataset(history / "temp.rec")
    codes = ds.level.attrs["level_code"]
    np.testing.assert_array_equal(ds.level.values, codes / 1000)
    # Selected by the decimal a user types, for every level.
    for code in codes:
        typed = f"{code // 1000}.{code % 1000:03d}"
        assert ds.sel(level=float(typed)).level.values == code / 1000, typed


@pytest.mark.parametrize("plain_sigma", [False, True])
def test_sigma_pressure_from_the_formula_terms(history, plain_sigma):
    ds = nephrun.open_dataset([history / "temp.rec", history / "lnsp.rec"], coord="SIG", lid=0, lay=1,
                              plain_sigma=plain_sigma)
    level = ds.level
    terms = level.attrs["formula_terms"].split()
    t = {terms[i].rstrip(":"): ds[terms[i + 1]] for i in range(0, len(terms), 2)}
    # The program's sigma is the code times 0.001, the coordinate the codes'
    # decimals: the terms hold the program's, so that the pressure from them
    # is the program's exactly.
    program = level.attrs["level_code"] * 0.001
    if plain_sigma:
        assert level.attrs["standard_name"] == "atmosphere_sigma_coordinate"
        assert "ap" not in ds.variables
        np.testing.assert_array_equal(t["sigma"].values, program)
        p = t["ptop"] + t["sigma"] * (t["ps"] - t["ptop"])
    else:
        assert level.attrs["standard_name"] == "atmosphere_hybrid_sigma_pressure_coordinate"
        assert set(t) == {"ap", "b", "ps"}
        np.testing.assert_array_equal(t["ap"].values, 0.0)
        np.testing.assert_array_equal(t["b"].values, program)
        p = t["ap"] + t["b"] * t["ps"]
    np.testing.assert_array_equal(level.values, level.attrs["level_code"] / 1000)
    assert (level.values != program).any()
    expected = program[None, :, None, None] * ds.ps.values[:, None, :, :]
    np.testing.assert_array_equal(p.transpose("step", "level", "lat", "lon").values, expected)


def test_bounds_and_cell_methods(history):
    ds = nephrun.open_dataset(history / "clds.rec", cards=history / "Ftn_Unit_5")
    assert ds.lat.attrs["bounds"] == "lat_bnds" and ds.lon.attrs["bounds"] == "lon_bnds"
    lat_bnds, lon_bnds = ds.lat_bnds.values, ds.lon_bnds.values
    assert lat_bnds[0, 0] == -90 and lat_bnds[-1, 1] == 90
    np.testing.assert_array_equal(lat_bnds[1:, 0], lat_bnds[:-1, 1])
    assert ((lat_bnds[:, 0] < ds.lat.values) & (ds.lat.values < lat_bnds[:, 1])).all()
    np.testing.assert_array_equal(lon_bnds[1:, 0], lon_bnds[:-1, 1])
    np.testing.assert_array_equal((lon_bnds[:, 0] + lon_bnds[:, 1]) / 2, ds.lon.values)
    assert ds.CLDS.attrs["cell_methods"] == "time: point"
    for name, var in ds.variables.items():
        assert "units" in var.attrs or "units" in var.encoding, name
