#!/usr/bin/env bash
# Writes the seed corpus of fuzz/fuzz_nc2rec.cc into DIR with ncgen (Debian:
# netcdf-bin): small valid CF files of every field kind, in each classic
# format (CDF-1, CDF-2, CDF-5; the target fuzzes no NetCDF-4 file) and with
# the dimensions in several orders (time first, last, between).
#   fuzz/make_nc2rec_seeds.sh DIR
set -euo pipefail
dir=$1
mkdir -p "$dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# cdl NAME ORDER [TIMES]: a file whose data variables lie on ORDER, a list
# of the dimensions time, lev, lat, lon; its time dimension is unlimited
# unless TIMES gives its length (a classic file's must come first).
cdl() {
  local name=$1 order=$2 times=${3:-UNLIMITED} surface=${2//lev, /}
  surface=${surface//, lev/}
  cat >"$work/$name.cdl" <<CDL
netcdf $name {
dimensions:
  time = $times ; lev = 2 ; lat = 2 ; lon = 3 ;
variables:
  double time(time) ; time:standard_name = "time" ; time:units = "hours since 2000-01-01" ;
    time:calendar = "standard" ;
  double lev(lev) ; lev:standard_name = "atmosphere_sigma_coordinate" ; lev:positive = "down" ;
    lev:formula_terms = "sigma: lev ps: ps" ;
  double lat(lat) ; lat:units = "degrees_north" ;
  double lon(lon) ; lon:units = "degrees_east" ;
  float ta($order) ; ta:standard_name = "air_temperature" ; ta:units = "K" ;
  float hus($order) ; hus:standard_name = "specific_humidity" ; hus:units = "1" ;
  short ps($surface) ; ps:standard_name = "surface_air_pressure" ; ps:units = "Pa" ;
    ps:scale_factor = 2. ; ps:add_offset = 50000. ;
  float siconc($surface) ; siconc:standard_name = "sea_ice_area_fraction" ; siconc:units = "%" ;
    siconc:_FillValue = 1.e20f ;
  byte sftlf(lat, lon) ; sftlf:standard_name = "land_area_fraction" ; sftlf:units = "1" ;
data:
  time = 0, 6 ;
  lev = 0.3, 0.9 ;
  lat = -30, 30 ;
  lon = 0, 120, 240 ;
  ta = 250, 251, 252, 253, 254, 255, 280, 281, 282, 283, 284, 285,
       250, 251, 252, 253, 254, 255, 280, 281, 282, 283, 284, 285 ;
  hus = 0.001, 0.001, 0.001, 0.002, 0.002, 0.002, 0.01, 0.01, 0.01, 0.02, 0.02, 0.02,
        0.001, 0.001, 0.001, 0.002, 0.002, 0.002, 0.01, 0.01, 0.01, 0.02, 0.02, 0.02 ;
  ps = 25000, 25100, 25200, 25300, 25400, 25500, 25000, 25100, 25200, 25300, 25400, 25500 ;
  siconc = 0, 0, 100, 1.e20, 50, 0, 0, 0, 100, 1.e20, 50, 0 ;
  sftlf = 0, 1, 0, 0, 0, 1 ;
}
CDL
}

cdl time_first "time, lev, lat, lon"
ncgen -k nc3 -o "$dir/cdf1_time_first.nc" "$work/time_first.cdl"
cdl time_last "lon, lat, lev, time" 2
ncgen -k nc6 -o "$dir/cdf2_time_last.nc" "$work/time_last.cdl"
cdl time_between "lat, lon, time, lev" 2
ncgen -k nc5 -o "$dir/cdf5_time_between.nc" "$work/time_between.cdl"
