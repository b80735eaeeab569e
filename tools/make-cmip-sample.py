#!/usr/bin/python3
"""Writes a small CMIP-like CF NetCDF file: ta, hus, ps on hybrid sigma-pressure
levels (a, b, p0), sftlf and siconc in percent (siconc holds fill values over
land), on a 1-degree grid (cell centres, north to south, longitudes -180 ... 180),
six-hourly times in days since 1850-01-01 on the noleap calendar.

  make-cmip-sample.py OUT.nc [--steps N] [--levels N] [--nlon N] [--nlat N] [--seed N]

Written under a temporary name in OUT's folder and renamed when complete.
"""
import argparse
import os
import sys

import netCDF4
import numpy as np


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("--steps", type=int, default=4)
    ap.add_argument("--levels", type=int, default=19)
    ap.add_argument("--nlon", type=int, default=360)
    ap.add_argument("--nlat", type=int, default=180)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--deflate", type=int, default=1, help="zlib level, 0 for none [1]")
    a = ap.parse_args()
    if a.steps < 1 or a.levels < 2 or a.nlon < 2 or a.nlat < 2:
        sys.exit("make-cmip-sample.py: --steps, --levels, --nlon and --nlat must be at least 1, 2, 2, 2")
    rng = np.random.default_rng(a.seed)

    nlev, nlat, nlon = a.levels, a.nlat, a.nlon
    lat = 90.0 - (np.arange(nlat) + 0.5) * 180.0 / nlat          # north to south
    lon = -180.0 + (np.arange(nlon) + 0.5) * 360.0 / nlon        # -180 ... 180
    # Hybrid levels from about 10 hPa to 0.995 of the surface pressure,
    # bottom first as CMIP files have them.
    p0 = 100000.0
    half = np.linspace(1.0, 0.005, nlev + 1)  # interfaces, bottom first
    eta = 0.5 * (half[:-1] + half[1:])

    def bcoef(e):
        return np.clip((e - 0.2) / 0.8, 0.0, None) ** 1.5

    def acoef_of(e):
        return (e * 101325.0 - bcoef(e) * 101325.0) / p0

    b = bcoef(eta)
    acoef = acoef_of(eta)
    ebnds = np.stack([half[:-1], half[1:]], axis=1)
    tmp = a.out + ".partial"
    ds = netCDF4.Dataset(tmp, "w", format="NETCDF4")
    try:
        ds.Conventions = "CF-1.7 CMIP-6.2"
        ds.title = "CMIP-like sample on hybrid levels (synthetic)"
        ds.createDimension("time", None)
        ds.createDimension("lev", nlev)
        ds.createDimension("lat", nlat)
        ds.createDimension("lon", nlon)
        ds.createDimension("bnds", 2)
        t = ds.createVariable("time", "f8", ("time",))
        t.standard_name = "time"
        t.units = "days since 1850-01-01 00:00:00"
        t.calendar = "noleap"
        t.axis = "T"
        v = ds.createVariable("lev", "f8", ("lev",))
        v.standard_name = "atmosphere_hybrid_sigma_pressure_coordinate"
        v.long_name = "hybrid sigma pressure coordinate"
        v.units = "1"
        v.positive = "down"
        v.axis = "Z"
        v.formula_terms = "p0: p0 a: a b: b ps: ps"
        v.bounds = "lev_bnds"
        v[:] = acoef + b
        vbn = ds.createVariable("lev_bnds", "f8", ("lev", "bnds"))
        vbn.standard_name = "atmosphere_hybrid_sigma_pressure_coordinate"
        vbn.units = "1"
        vbn.formula_terms = "p0: p0 a: a_bnds b: b_bnds ps: ps"
        vbn[:] = acoef_of(ebnds) + bcoef(ebnds)
        for name, values in (("a_bnds", acoef_of(ebnds)), ("b_bnds", bcoef(ebnds))):
            vv = ds.createVariable(name, "f8", ("lev", "bnds"))
            vv.long_name = "vertical coordinate formula term: " + name[0] + "(k+1/2)"
            vv.units = "1"
            vv[:] = values
        va = ds.createVariable("a", "f8", ("lev",))
        va.long_name = "vertical coordinate formula term: a(k)"
        va.units = "1"
        va[:] = acoef
        vb = ds.createVariable("b", "f8", ("lev",))
        vb.long_name = "vertical coordinate formula term: b(k)"
        vb.units = "1"
        vb[:] = b
        vp = ds.createVariable("p0", "f8", ())
        vp.long_name = "vertical coordinate formula term: reference pressure"
        vp.units = "Pa"
        vp[...] = p0
        y = ds.createVariable("lat", "f8", ("lat",))
        y.standard_name = "latitude"
        y.units = "degrees_north"
        y.axis = "Y"
        y[:] = lat
        x = ds.createVariable("lon", "f8", ("lon",))
        x.standard_name = "longitude"
        x.units = "degrees_east"
        x.axis = "X"
        x[:] = lon
        z = dict(zlib=a.deflate > 0, complevel=max(a.deflate, 1))
        fill = np.float32(1.0e20)
        ta = ds.createVariable("ta", "f4", ("time", "lev", "lat", "lon"), fill_value=fill, **z)
        ta.standard_name = "air_temperature"
        ta.units = "K"
        hus = ds.createVariable("hus", "f4", ("time", "lev", "lat", "lon"), fill_value=fill, **z)
        hus.standard_name = "specific_humidity"
        hus.units = "1"
        ps = ds.createVariable("ps", "f4", ("time", "lat", "lon"), fill_value=fill, **z)
        ps.standard_name = "surface_air_pressure"
        ps.units = "Pa"
        sftlf = ds.createVariable("sftlf", "f4", ("lat", "lon"), fill_value=fill)
        sftlf.standard_name = "land_area_fraction"
        sftlf.units = "%"
        siconc = ds.createVariable("siconc", "f4", ("time", "lat", "lon"), fill_value=fill, **z)
        siconc.standard_name = "sea_ice_area_fraction"
        siconc.units = "%"

        la = np.deg2rad(lat)[:, None]
        lo = np.deg2rad(lon)[None, :]
        land = np.sin(2 * lo) * np.cos(1.5 * la) + 0.6 * np.sin(4 * (lo + 0.7)) * np.sin(2 * la)
        frac = np.clip((land - 0.1) * 150.0, 0.0, 100.0)
        sftlf[:] = frac
        polar = np.abs(np.rad2deg(la)) * np.ones_like(lo)
        for s in range(a.steps):
            t[s] = s * 0.25
            wave = np.sin(3 * lo + 2 * np.pi * s / 8) * np.cos(la)
            p = 101000.0 - 3000.0 * np.clip(land, 0, None) + 1200.0 * wave + rng.uniform(-200, 200, (nlat, nlon))
            ps[s] = p
            tsurf = 300.0 - 45.0 * np.sin(la) ** 2 + 3.0 * wave
            sig = (acoef[:, None, None] * p0 + b[:, None, None] * p[None]) / p[None]
            temp = np.maximum(tsurf[None] * sig ** 0.19, 205.0) + rng.uniform(-0.5, 0.5, (nlev, nlat, nlon))
            ta[s] = temp
            es = 611.2 * np.exp(17.67 * (temp - 273.15) / (temp - 29.65))
            qs = 0.622 * es / (sig * p[None])
            rh = np.clip(0.3 + 0.6 * sig + 0.2 * wave[None] + rng.uniform(-0.2, 0.2, (nlev, nlat, nlon)), 0, 1.05)
            hus[s] = np.minimum(rh * qs, 0.03)
            ice = np.clip((polar - 62.0) * 8.0, 0.0, 100.0)
            siconc[s] = np.where(frac > 50.0, fill, ice)
        ds.close()
    except BaseException:
        ds.close()
        os.remove(tmp)
        raise
    os.replace(tmp, a.out)


if __name__ == "__main__":
    main()
