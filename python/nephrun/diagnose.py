"""nephrun.diagnose: the program's cloud diagnostics of an xarray dataset,
computed by the program's own code in this process, lazily and in parallel
on Dask.

    ds = xr.open_mfdataset("ta_*.nc", ...)          # or any CF dataset
    clouds = nephrun.diagnose(ds)                   # lazy where ds is lazy
    clouds.CLDS.mean("lon").plot()
    clouds.to_zarr("clouds.zarr")

The dataset's variables are found and converted by nc2rec's own C++ parts
(the same variables, standard names, units, grid order, level rule and ground
cover as `nephrun.nc2rec` of the dataset written to a file), packed as the
history's records would hold them, and diagnosed by the program's rows; the
result is the dataset `nephrun.open_dataset` makes of the run's outputs (the
twelve outputs and the history's surface pressure) with the export's
options, value for value. A block of times is one task: it depends on its
own times' inputs and on one fact the run takes from its first step (the
moisture levels missing at the top), a task of its own.
"""
import collections
import os
import pathlib
import tempfile
import threading
import uuid
import warnings

import numpy as np
import xarray as xr

from . import backend
from .convert import conversion_options, extension as _extension, nc2rec

__all__ = ["diagnose", "to_history", "DiagnoseError", "DiagnoseNote"]


class DiagnoseError(RuntimeError):
    """A block of times that cannot be computed: a value nc2rec refuses, or a
    floating-point trap in the program's arithmetic, where the program would
    end. time: the index on the dataset's time axis; step: the history's
    step number; row: the program's row (1 the southernmost; 0 outside the
    rows); code: the trap's kind (0 for a refused value); line: the
    program's error line ("" for a refused value)."""

    def __init__(self, message, time=None, step=None, row=0, code=0, line=""):
        super().__init__(message)
        self.time, self.step, self.row, self.code, self.line = time, step, row, code, line

    def __reduce__(self):
        return DiagnoseError, (str(self), self.time, self.step, self.row, self.code, self.line)


class DiagnoseNote(UserWarning):
    """What the computation did with the dataset's chunks (an axis joined)."""


# ---- The dataset's description -------------------------------------------------

# Variables whose values the description carries: without a time axis and
# of at most two dimensions (coordinates, formula terms, a fixed land
# fraction), up to this many values. The others' values are the blocks'.
_HELD_VALUES = 4_000_000


def _attribute(value):
    """An attribute as (kind, value): ("text", str) or ("whole" | "real", [numbers])."""
    if isinstance(value, bytes):
        value = value.decode("utf-8", "replace")
    if isinstance(value, str):
        return "text", value
    array = np.atleast_1d(np.asarray(value))
    if array.dtype.kind in "US":
        return "text", " ".join(map(str, array.tolist()))
    if array.dtype.kind in "biu":
        return "whole", [float(x) for x in array.ravel()]
    if array.dtype.kind == "f":
        return "real", [float(x) for x in array.ravel()]
    return None


def _encoded(ds):
    """The dataset's variables as a NetCDF file of it holds them: times
    encoded with their own units and calendar, "coordinates" attributes put
    back; data variables keep their values (NaN where there are none)."""
    ds = ds.copy(deep=False)
    for name in ds.data_vars:
        ds.variables[name].encoding = {}
    variables, attributes = xr.conventions.encode_dataset_coordinates(ds)
    return xr.conventions.cf_encoder(variables, attributes)[0]


def _source_name(ds):
    source = ds.encoding.get("source")
    if isinstance(source, (list, tuple)):
        source = source[0] if source else None
    return os.fspath(source) if source else "the dataset"


def _description(ds):
    variables = _encoded(ds)
    unlimited = set(ds.encoding.get("unlimited_dims", ()))
    description = {
        "path": _source_name(ds),
        "dimensions": [(str(name), int(size), name in unlimited) for name, size in ds.sizes.items()],
        "variables": [],
    }
    time_dims = {v.dims[0] for v in variables.values() if v.ndim == 1 and "since" in str(v.attrs.get("units", ""))}
    for name, var in variables.items():
        attrs = []
        for key, value in var.attrs.items():
            kind = _attribute(value)
            if kind is not None:
                attrs.append((str(key), kind[0], kind[1]))
        text = var.dtype.kind in "SUO" and not np.issubdtype(var.dtype, np.number)
        values = None
        if (not text and var.ndim <= 2 and var.size <= _HELD_VALUES and not time_dims.intersection(var.dims)
                or var.ndim == 1 and var.dims[0] in time_dims):
            values = np.ascontiguousarray(np.asarray(var.values, dtype=np.float64)).ravel()
        description["variables"].append((str(name), [str(d) for d in var.dims], attrs, bool(text), values))
    return description


# ---- The computation, made once per process ------------------------------------

# The diagnoses this process made, the last few kept (a worker computes
# the blocks of one diagnosis after another).
_made = collections.OrderedDict()
_made_lock = threading.Lock()
_KEPT = 4


class _Computation:
    """What a diagnosis is made of, sent to every process that computes a
    block of it (a Dask worker), which makes the C++ diagnosis once."""

    def __init__(self, description, options, cards, blocks, history):
        self.key = uuid.uuid4().hex
        self.args = (description, options, cards, blocks, history)

    def __getstate__(self):
        return {"key": self.key, "args": self.args}

    def __setstate__(self, state):
        self.key, self.args = state["key"], state["args"]

    @property
    def diagnosis(self):
        with _made_lock:
            made = _made.get(self.key)
            if made is None:
                made = _made[self.key] = self._make()
                while len(_made) > _KEPT:
                    _made.popitem(last=False)
            _made.move_to_end(self.key)
            return made

    def _make(self):
        description, options, cards, blocks, history = self.args
        levtop, levbase = zip(*blocks) if blocks else ((), ())
        if cards is None:
            return _extension().Diagnosis(description, options, None, list(levtop), list(levbase), history)
        path, text = cards
        if os.path.isfile(path) and pathlib.Path(path).read_text() == text:
            return _extension().Diagnosis(description, options, path, [], [], history)
        # Another machine: the cards' text in a file of this process's own.
        with tempfile.TemporaryDirectory(prefix="nephrun-cards-") as folder:
            copy = pathlib.Path(folder, os.path.basename(path) or "cards")
            copy.write_text(text)
            return _extension().Diagnosis(description, options, os.fspath(copy), [], [], history)


def _raise(error):
    """A C++ DiagnoseError (message, time, step, row, code, line) as ours."""
    raise DiagnoseError(*error.args) from None


def _arrays(computation, values):
    # Contiguous and aligned binary64: an array a worker received from
    # another may lie at any byte of its message.
    names = [name for name, _, _ in computation.diagnosis.inputs]
    return {name: np.require(v, dtype=np.float64, requirements=["C", "A"]) for name, v in zip(names, values)}


def _missing_levels(computation, *values):
    try:
        return computation.diagnosis.missing_levels(_arrays(computation, values))
    except _extension().DiagnoseError as e:
        _raise(e)


def _block(computation, t0, t1, msg, packed, *values):
    try:
        return tuple(computation.diagnosis.run(_arrays(computation, values), t0, t1, msg, packed))
    except _extension().DiagnoseError as e:
        _raise(e)


# ---- The dataset of the outputs --------------------------------------------------

def _is_dask(array):
    return hasattr(array, "dask") or type(array).__module__.startswith("dask")


def _time_first(ds, name, time_axis):
    """The variable's values with the time axis first, as one chunk along
    every other axis; the axes that were chunked are named."""
    var = ds.variables[name]
    data = var.data
    joined = []
    if _is_dask(data):
        import dask.array as da

        for axis, chunks in enumerate(data.chunks):
            if axis != time_axis and len(chunks) > 1:
                joined.append(var.dims[axis])
        data = data.rechunk({axis: -1 for axis in range(data.ndim) if axis != time_axis})
        if time_axis > 0:
            data = da.moveaxis(data, time_axis, 0)
    else:
        data = np.asarray(data)
        if time_axis > 0:
            data = np.moveaxis(data, time_axis, 0)
    return data, joined


def _time_blocks(diagnosis, inputs):
    """Blocks of times: one per time chunk of the first input with a time
    axis (the temperature), else one block of all times."""
    n = diagnosis.times
    for name, time_axis, _ in diagnosis.inputs:
        data = inputs[name]
        if time_axis < 0 or not _is_dask(data):
            continue
        ends = np.cumsum(data.chunks[0])
        chunk = [int(np.searchsorted(ends, diagnosis.time_range(name, t, t + 1)[0], side="right")) for t in range(n)]
        starts = [t for t in range(n) if t == 0 or chunk[t] != chunk[t - 1]]
        return list(zip(starts, starts[1:] + [n]))
    return [(0, n)]


def diagnose(ds, *, temp=None, shum=None, ps=None, land=None, ice=None, gc=None, gc_constant=None,
             land_above=None, ice_from=None, pblt=None, tcv=None, units=None, levels=None, coord=None, lid=None,
             lay=None, hybrid=None, time_step=None, density=None, blocks=None, cards=None, packed=True):
    """The program's diagnostics of the xarray Dataset `ds`, as an xarray
    Dataset: the twelve outputs (CLDS, ICLD, TLWC, IEMI, ITAC, ZTAC, LWCD,
    RADE, RHC and the three layer-block outputs) and the history's surface
    pressure "ps", laid out as `nephrun.open_dataset` lays out the run's
    outputs with the cards and the source's start and calendar. Lazy (Dask)
    where `ds` is; computed here otherwise.

    The keywords are `nephrun.nc2rec`'s (temp ... tcv name variables, units,
    levels, coord, lid, lay, hybrid, time_step, density), which make the
    control card as nc2rec's cards do; blocks: the layer blocks as (top,
    base) level pairs (block n covers levels top ... base - 1; by default
    the program chooses them); or cards: a card file (Input_Cards,
    Ftn_Unit_5) in place of all of these card settings.

    packed=True (the default) gives the values the program writes, packed at
    its output density and decoded; packed=False the values before packing.

    A block of times is one task; a chunked level or latitude axis is joined
    for the computation (a DiagnoseNote says so): the packing of every field
    takes its extremes over the whole field. Raises ConversionError (before
    any computation) for a missing or unusable variable, in nc2rec's words;
    computing a block raises DiagnoseError for a value nc2rec refuses or a
    floating-point trap of the program's arithmetic."""
    ext = _extension()
    if not isinstance(ds, xr.Dataset):
        raise TypeError(f"diagnose takes an xarray Dataset, not {type(ds).__name__}")
    if cards is not None and (blocks is not None or any(v is not None for v in (coord, lid, lay))):
        raise ValueError("cards= gives the coordinate, lid, interface rule and blocks: name them in the cards")
    options = conversion_options(temp=temp, shum=shum, ps=ps, land=land, ice=ice, gc=gc, gc_constant=gc_constant,
                                 land_above=land_above, ice_from=ice_from, pblt=pblt, tcv=tcv, units=units,
                                 levels=levels, coord=coord, lid=lid, lay=lay, hybrid=hybrid, time_step=time_step,
                                 density=density)
    card_file = None
    if cards is not None:
        path = os.fspath(cards)
        card_file = (os.path.abspath(path), pathlib.Path(path).read_text())
    pairs = [(int(top), int(base)) for top, base in blocks] if blocks is not None else []
    computation = _Computation(_description(ds), options, card_file, pairs, backend.history_line("nephrun.diagnose"))
    try:
        diagnosis = computation.diagnosis
    except ext.DiagnoseError as e:
        _raise(e)

    inputs, joined = {}, set()
    for name, time_axis, _ in diagnosis.inputs:
        inputs[name], axes = _time_first(ds, name, time_axis)
        joined.update(axes)
    if joined:
        warnings.warn(f"the dataset's chunks along {', '.join(sorted(joined))} are joined for the computation: "
                      "the packing of every field takes its extremes over the whole field", DiagnoseNote,
                      stacklevel=2)
    lazy = any(_is_dask(v) for v in inputs.values())
    lengths = dict(diagnosis.dimensions)
    shapes = [tuple(lengths[d] for d in dims) for _, dims, _, _, _ in diagnosis.variables]
    names = [name for name, _, _ in diagnosis.inputs]
    time_axes = {name: time_axis for name, time_axis, _ in diagnosis.inputs}

    def block_inputs(t0, t1):
        values = []
        for name in names:
            if time_axes[name] < 0:
                values.append(inputs[name])
            else:
                first, last = diagnosis.time_range(name, t0, t1)
                values.append(inputs[name][first:last])
        return values

    if lazy:
        import dask
        import dask.array as da

        msg = dask.delayed(_missing_levels, pure=True)(computation, *block_inputs(0, 1))
        parts = [[] for _ in shapes]
        for t0, t1 in _time_blocks(diagnosis, inputs):
            done = dask.delayed(_block, pure=True, nout=len(shapes))(computation, t0, t1, msg, packed,
                                                                    *block_inputs(t0, t1))
            for v, shape in enumerate(shapes):
                parts[v].append(da.from_delayed(done[v], (t1 - t0,) + shape[1:], dtype=np.float64))
        data = [da.concatenate(p, axis=0) for p in parts]
    else:
        msg = _missing_levels(computation, *block_inputs(0, 1))
        data = list(_block(computation, 0, diagnosis.times, msg, packed, *block_inputs(0, diagnosis.times)))

    def values(index, shape, dtype, levelled):
        return data[index].astype(dtype) if np.dtype(dtype) != np.float64 else data[index]

    variables, attributes = backend.layout_variables(diagnosis, values)
    out = backend.decoded_dataset(variables, attributes, dict(
        concat_characters=True, mask_and_scale=True, decode_times=True, decode_coords=True, drop_variables=None,
        use_cftime=None, decode_timedelta=None))
    return out


def to_history(ds, folder, **options):
    """Writes the history nc2rec would write of the dataset `ds` into
    `folder` (nc2rec's folder rule), for the batch program or the chunk
    driver; the keywords are `nephrun.nc2rec`'s. The dataset goes through a
    NetCDF file of it in a temporary folder (written one chunk after
    another), which is removed again. Returns nc2rec's History."""
    if not isinstance(ds, xr.Dataset):
        raise TypeError(f"to_history takes an xarray Dataset, not {type(ds).__name__}")
    name = os.path.basename(_source_name(ds)) if _source_name(ds) != "the dataset" else "dataset.nc"
    with tempfile.TemporaryDirectory(prefix="nephrun-history-") as scratch:
        path = os.path.join(scratch, name if name.endswith(".nc") else name + ".nc")
        # One chunk after another: reads and writes of NetCDF files on
        # Dask's threads at once can wait on each other's locks for ever.
        import dask

        with dask.config.set(scheduler="synchronous"):
            ds.to_netcdf(path)
        return nc2rec([path], folder, **options)
