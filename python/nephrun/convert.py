"""nephrun.nc2rec: CF NetCDF files to the program's history, by nc2rec's own
conversion in this process (the extension module _nc2rec): the same
variables found, the same values written, the same checks and messages."""
import dataclasses
import importlib
import os
import pathlib

from .run import built_program

try:
    _nc2rec = importlib.import_module(f"{__package__}._nc2rec")
except ModuleNotFoundError as missing:
    if missing.name != f"{__package__}._nc2rec":
        raise
    _nc2rec = None


if _nc2rec is not None:
    ConversionError = _nc2rec.ConversionError
else:
    class ConversionError(RuntimeError):
        """A conversion that wrote nothing: nc2rec's reason."""


@dataclasses.dataclass(frozen=True)
class History:
    """What a conversion wrote: the folder, its saved steps, the level codes
    (top first), the grid (points per row with the repeated last one, rows),
    and the commands that go on from it, as nc2rec prints them: the program's
    run on the history, and the export of the run's outputs with the source's
    dates (None when the first time has no date of the calendar)."""
    folder: pathlib.Path
    steps: int
    levels: tuple
    grid: tuple
    run_command: str
    export_command: str | None


def extension():
    """The extension module _nc2rec, or an ImportError that says where it is built."""
    if _nc2rec is None:
        raise ImportError(f"the extension module {__package__}._nc2rec is not built: it is built with the "
                          "project's CMake build, which has the netCDF and udunits2 libraries it needs",
                          name=f"{__package__}._nc2rec")
    return _nc2rec


def _real(value):
    # repr of a float reads back as the same double.
    return repr(float(value))


def _whole(value, what):
    if isinstance(value, bool) or int(value) != value:
        raise TypeError(f"{what} is a whole number, not {value!r}")
    return str(int(value))


def conversion_options(*, temp=None, shum=None, ps=None, land=None, ice=None, gc=None, gc_constant=None,
                       land_above=None, ice_from=None, pblt=None, tcv=None, units=None, levels=None, coord=None,
                       lid=None, lay=None, hybrid=None, time_step=None, density=None, threads=None):
    """nc2rec's options of the keywords, as (option, value) pairs in the
    command line's words."""
    options = []
    for option, value in (("--temp", temp), ("--shum", shum), ("--ps", ps), ("--land", land), ("--ice", ice),
                          ("--gc", gc), ("--gc-constant", gc_constant), ("--pblt", pblt), ("--tcv", tcv),
                          ("--coord", coord)):
        if value is not None:
            options.append((option, str(value)))
    for option, value in (("--land-above", land_above), ("--ice-from", ice_from), ("--lid", lid),
                          ("--time-step", time_step)):
        if value is not None:
            options.append((option, _real(value)))
    for option, value in (("--lay", lay), ("--density", density), ("--threads", threads)):
        if value is not None:
            options.append((option, _whole(value, option[2:])))
    if levels is not None:
        codes = [levels] if isinstance(levels, (int, str)) else list(levels)
        options.append(("--levels", ",".join(c if isinstance(c, str) else _whole(c, "a level code") for c in codes)))
    for variable, unit in (units or {}).items():
        options.append(("--units", f"{variable}={unit}"))
    if hybrid is not None:
        if not isinstance(hybrid, str):
            *names, p0 = hybrid
            hybrid = ",".join([*map(str, names), p0 if isinstance(p0, str) else _real(p0)])
        options.append(("--hybrid", hybrid))
    return options


def nc2rec(inputs, folder, *, temp=None, shum=None, ps=None, land=None, ice=None, gc=None, gc_constant=None,
           land_above=None, ice_from=None, pblt=None, tcv=None, units=None, levels=None, coord=None, lid=None,
           lay=None, hybrid=None, time_step=None, density=None, threads=None):
    """Converts the CF NetCDF files `inputs` to the program's history in
    `folder`, as `nc2rec INPUTS -o FOLDER` with the options of the same
    names does (see `nc2rec --help`): temp ... tcv name variables;
    gc_constant is "water" or "land"; units maps variable names to units;
    levels is a sequence of level codes (top first); hybrid is "A,B[,P0]" or
    a tuple (a, b[, p0]) of names, p0 a name or a pressure in Pa.

    Returns a History. Raises ValueError for an option nc2rec refuses, and
    ConversionError (nothing written) naming every missing or unusable
    variable, a folder refused or a failed write, in nc2rec's words.
    Conversions in one process run one at a time."""
    ext = extension()
    if isinstance(inputs, (str, os.PathLike)):
        inputs = [inputs]
    options = conversion_options(temp=temp, shum=shum, ps=ps, land=land, ice=ice, gc=gc, gc_constant=gc_constant,
                                 land_above=land_above, ice_from=ice_from, pblt=pblt, tcv=tcv, units=units,
                                 levels=levels, coord=coord, lid=lid, lay=lay, hybrid=hybrid, time_step=time_step,
                                 density=density, threads=threads)
    folder = pathlib.Path(folder)
    # The commands that follow name the programs found, else by their names.
    written = ext.convert([os.fspath(p) for p in inputs], os.fspath(folder), options,
                              built_program("nephrun") or "nephrun", built_program("rec2nc") or "rec2nc")
    return History(folder=folder, steps=written["steps"], levels=tuple(written["levels"]),
                   grid=tuple(written["grid"]), run_command=written["run_command"],
                   export_command=written["export_command"])
