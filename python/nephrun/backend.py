"""Packed record files as xarray datasets.

The dataset is the one rec2nc writes for the same files and options: the
layout (dimensions, coordinates, variables, attributes) comes from the tools'
dataset layout through the extension module, and only the values are read
here, lazily: a field is decoded when its values are asked for, so that
``ds.ICLD.isel(time=-1, level=5)`` reads one record, and dask chunks of whole
steps read their own records. Opening reads the files' labels.

The raw variables carry the attributes the NetCDF export stores (the fill
value included) and are decoded by xarray's own CF decoding, as a NetCDF file
is: the dataset from the records and from their export compare identical.
"""
import datetime
import os
import sys
import threading
import warnings

import numpy as np
import xarray as xr
from xarray.backends import BackendArray, BackendEntrypoint
from xarray.core import indexing

from . import _nephrun


class DamagedFileWarning(UserWarning):
    """A record file holds a damaged record: only the whole fields before it are read."""


def _paths(filename_or_obj):
    if isinstance(filename_or_obj, (str, os.PathLike)):
        return [os.fspath(filename_or_obj)]
    paths = [os.fspath(p) for p in filename_or_obj]
    if not paths:
        raise ValueError("no record file named")
    return paths


class _Source:
    """The surveyed files of one dataset; made again from its arguments where
    a copy of the dataset is sent to another process."""

    def __init__(self, paths, **choices):
        self._args = (paths, choices)
        self._dataset = None
        self._lock = threading.Lock()

    @property
    def dataset(self):
        with self._lock:
            if self._dataset is None:
                paths, choices = self._args
                self._dataset = _nephrun.RecordDataset(paths, **choices)
            return self._dataset

    def __getstate__(self):
        return {"_args": self._args}

    def __setstate__(self, state):
        self._args = state["_args"]
        self._dataset = None
        self._lock = threading.Lock()


class RecordArray(BackendArray):
    """One data variable over (time, [level], lat, lon), read field by field."""

    def __init__(self, source, index, shape, dtype, levelled):
        self.source = source
        self.index = index
        self.shape = shape
        self.dtype = np.dtype(dtype)
        self.levelled = levelled

    def __getitem__(self, key):
        return indexing.explicit_indexing_adapter(
            key, self.shape, indexing.IndexingSupport.OUTER, self._read_outer
        )

    def _read_outer(self, key):
        # One key per dimension: an integer, a slice or an array of integers
        # (outer indexing); the records read are those of the times and
        # levels asked for.
        axes = [np.atleast_1d(np.arange(n)[k]) for n, k in zip(self.shape, key)]
        times = axes[0]
        levels = axes[1] if self.levelled else np.zeros(1, dtype=np.intp)
        lat, lon = axes[-2], axes[-1]
        block = self.source.dataset.read(self.index, times.tolist(), levels.tolist())
        if not self.levelled:
            block = block[:, 0]
        if len(lat) != block.shape[-2] or (lat != np.arange(block.shape[-2])).any():
            block = block[..., lat, :]
        if len(lon) != block.shape[-1] or (lon != np.arange(block.shape[-1])).any():
            block = block[..., lon]
        dropped = tuple(i for i, k in enumerate(key) if isinstance(k, (int, np.integer)))
        if dropped:
            block = block.reshape([n for i, n in enumerate(block.shape) if i not in dropped])
        return block.astype(self.dtype, copy=False)


def _attributes(pairs):
    return {name: value for name, value in pairs}


# The layout's advice speaks of rec2nc's options and of what reads its
# NetCDF files; here of the keywords and of the dataset.
_PYTHON_WORDS = (
    ("--time-step SECONDS", "time_step="),
    ("--cards FILE", "cards="),
    ("--coord NAME", "coord="),
    ("--lid PA", "lid="),
    ("--lay N", "lay="),
    ("not a time that cdo reads", "not a time xarray decodes into dates"),
)


class LayoutWarning(UserWarning):
    """The dataset lacks something the files alone cannot give (a time step,
    the vertical coordinate, the surface pressure)."""


def _caller_level():
    """The stack level of the first caller outside this package and xarray,
    for warnings that point at the user's line."""
    inside = (os.path.dirname(__file__), os.path.dirname(xr.__file__))
    frame, level = sys._getframe(1), 1
    while frame is not None and frame.f_code.co_filename.startswith(inside):
        frame, level = frame.f_back, level + 1
    return level


def layout_variables(d, data):
    """The raw (not yet CF-decoded) variables and global attributes of a
    dataset layout `d` (the extension's layout properties): the coordinates
    with their values, and each data variable with the values that
    data(index, shape, dtype, levelled) gives, with its attributes and fill
    value; the layout's advice as LayoutWarnings."""
    for advice in d.warnings:
        for option, keyword in _PYTHON_WORDS:
            advice = advice.replace(option, keyword)
        warnings.warn(advice, LayoutWarning, stacklevel=_caller_level())
    lengths = dict(d.dimensions)
    variables = {}
    for name, dims, dtype, values, attrs in d.coordinates:
        shape = tuple(lengths[x] for x in dims)
        variables[name] = xr.Variable(dims, values.reshape(shape).astype(dtype), attrs=_attributes(attrs))
    for index, (name, dims, dtype, fill, attrs) in enumerate(d.variables):
        shape = tuple(lengths[x] for x in dims)
        attributes = _attributes(attrs)
        attributes["_FillValue"] = np.dtype(dtype).type(fill)
        variables[name] = xr.Variable(dims, data(index, shape, dtype, len(dims) == 4), attrs=attributes)
    return variables, _attributes(d.global_attributes)


def _raw_variables(source):
    d = source.dataset
    raw = layout_variables(
        d, lambda index, shape, dtype, levelled: indexing.LazilyIndexedArray(
            RecordArray(source, index, shape, dtype, levelled)))
    for path, offset, reason in d.damage:
        warnings.warn(
            f"{path}: damaged record at byte offset {offset} ({reason}): "
            "only the whole fields before it are read",
            DamagedFileWarning,
            stacklevel=_caller_level(),
        )
    return raw


def history_line(what):
    """The global "history" attribute of a dataset made now by `what`."""
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    return f"{stamp}: {what}"


def _history(paths):
    return history_line(f"nephrun.open_dataset {' '.join(paths)}")


# The calendars whose dates xarray first tries as numpy's nanosecond dates.
_NUMPY_CALENDARS = ("standard", "gregorian", "proleptic_gregorian")


def _beyond_numpy_dates(variables):
    """Whether the time axis is on a Gregorian calendar and reaches outside
    the dates numpy's nanosecond times hold (1677-09-21 ... 2262-04-11): the
    default start of year 1 does. xarray would try numpy's dates, warn and
    fall back to cftime's; asked for cftime's at once it gives the same dates
    without the warning."""
    time = variables.get("time")
    if time is None or time.attrs.get("calendar") not in _NUMPY_CALENDARS or time.size == 0:
        return False
    start = time.attrs["units"][len("seconds since "):]
    if not 1677 <= int(start[:4]) <= 2262:
        return True
    # Within these years the standard calendar's dates are Python's.
    start = datetime.datetime.strptime(start, "%Y-%m-%d %H:%M:%S")
    seconds = np.asarray(time.values)
    try:
        first = start + datetime.timedelta(seconds=float(seconds.min()))
        last = start + datetime.timedelta(seconds=float(seconds.max()))
    except OverflowError:
        return True
    import pandas as pd

    return first < pd.Timestamp.min.to_pydatetime(warn=False) or last > pd.Timestamp.max.to_pydatetime(warn=False)


def _open(paths, *, lat, coord, lid, lay, cards, time_step, start, calendar, plain_sigma, decoding):
    source = _Source(
        paths,
        lat=lat,
        time_step=None if time_step is None else float(time_step),
        # Checked by the layout as rec2nc's --start is: "YYYY-MM-DD",
        # "YYYY-MM-DD hh:mm:ss" or "YYYY-MM-DDThh:mm:ss[Z]", a date of the
        # calendar.
        start=None if start is None else str(start),
        cards=None if cards is None else os.fspath(cards),
        coord=coord,
        lid=None if lid is None else float(lid),
        lay=None if lay is None else int(lay),
        calendar=None if calendar is None else str(calendar),
        plain_sigma=bool(plain_sigma),
        history=_history(paths),
    )
    variables, attributes = _raw_variables(source)
    ds = decoded_dataset(variables, attributes, decoding)
    ds.encoding["source"] = paths[0] if len(paths) == 1 else list(paths)
    return ds


def decoded_dataset(variables, attributes, decoding):
    """The Dataset of raw variables, CF-decoded as a NetCDF file of them is."""
    if decoding.get("decode_times") and decoding.get("use_cftime") is None and _beyond_numpy_dates(variables):
        decoding = dict(decoding, use_cftime=True)
    decoded, attributes, coord_names = xr.conventions.decode_cf_variables(variables, attributes, **decoding)
    ds = xr.Dataset(decoded, attrs=attributes)
    return ds.set_coords(coord_names.intersection(decoded))


def open_dataset(paths, *, lat="gaussian", coord=None, lid=None, cards=None, time_step=None, start=None, lay=None,
                 calendar=None, plain_sigma=False, **xarray_options):
    """The xarray Dataset of one or more record files, as rec2nc would write it.

    The options are rec2nc's. paths: a file or a list of files (they share
    one grid). lat: "gaussian" or "equal" latitudes. cards: the run's control
    cards (Input_Cards or Ftn_Unit_5), which give the vertical coordinate, the
    lid, the interface rule, the time step and the layer blocks; or coord
    ("SIG", "ET10", "ETA", "ET15", "ET16"), lid (Pa) and lay (0 ... 4) for the
    vertical coordinate alone; plain_sigma=True writes a sigma coordinate as
    atmosphere_sigma_coordinate rather than as the hybrid sigma-pressure
    coordinate ap = 0, b = sigma. time_step: the model time step in seconds
    (the cards' by default): "time" then counts seconds since `start`
    ("YYYY-MM-DD", "YYYY-MM-DD hh:mm:ss" or "YYYY-MM-DDThh:mm:ss[Z]", by
    default 0001-01-01) in `calendar` (a CF calendar name: "standard",
    "proleptic_gregorian" (the default), "noleap", "all_leap", "360_day",
    "julian", ...), which the start must be a date of; without one, the steps
    are a "step" coordinate. A Gregorian time axis outside the years numpy's
    dates hold (the default start's) is decoded to cftime dates. Any other
    keyword goes to xarray.open_dataset (chunks=, cache=, decode_times=, ...).

    A damaged file opens with the whole fields before the damage, with a
    DamagedFileWarning naming the file, the byte offset and the reason; a file
    that is not a record file raises ValueError.
    """
    return xr.open_dataset(
        _paths(paths),
        engine=RecordBackend,
        lat=lat,
        coord=coord,
        lid=lid,
        lay=lay,
        cards=cards,
        time_step=time_step,
        start=start,
        calendar=calendar,
        plain_sigma=plain_sigma,
        **xarray_options,
    )


class RecordBackend(BackendEntrypoint):
    """xarray backend: ``xr.open_dataset("clds.rec", engine=nephrun.RecordBackend)``
    (``engine="nephrun"`` once the package is installed)."""

    description = "NEPHRUN packed record files (.rec), laid out as rec2nc writes them"
    open_dataset_parameters = (
        "filename_or_obj",
        "drop_variables",
        "mask_and_scale",
        "decode_times",
        "decode_coords",
        "use_cftime",
        "decode_timedelta",
        "concat_characters",
        "lat",
        "coord",
        "lid",
        "cards",
        "time_step",
        "start",
        "lay",
        "calendar",
        "plain_sigma",
    )

    def open_dataset(
        self,
        filename_or_obj,
        *,
        drop_variables=None,
        mask_and_scale=True,
        decode_times=True,
        decode_coords=True,
        use_cftime=None,
        decode_timedelta=None,
        concat_characters=True,
        lat="gaussian",
        coord=None,
        lid=None,
        cards=None,
        time_step=None,
        start=None,
        lay=None,
        calendar=None,
        plain_sigma=False,
    ):
        decoding = dict(
            concat_characters=concat_characters,
            mask_and_scale=mask_and_scale,
            decode_times=decode_times,
            decode_coords=decode_coords,
            drop_variables=drop_variables,
            use_cftime=use_cftime,
            decode_timedelta=decode_timedelta,
        )
        return _open(
            _paths(filename_or_obj), lat=lat, coord=coord, lid=lid, lay=lay, cards=cards, time_step=time_step,
            start=start,
            calendar=calendar,
            plain_sigma=plain_sigma,
            decoding=decoding,
        )

    def guess_can_open(self, filename_or_obj):
        try:
            return os.fspath(filename_or_obj).endswith(".rec")
        except TypeError:
            return False
