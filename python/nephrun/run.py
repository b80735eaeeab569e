"""The diagnostic run from Python: nephrun.run(...) runs the built program on
files given by unit name, and hands back how the run ended and its outputs
opened as a dataset.

Nothing of the caller's is lost. The run works in a folder of its own under
the tools' folder rule (common/file_set.h, through the extension's FileSet):
a folder made for it, or one given that is new, empty or marked by an
earlier run (its mark .nephrun-run lists what the runs made there); any
other folder is refused untouched. A run holds the folder's lock from its
checks to its end: a second run on the same folder refuses at once, naming
the holder's host and process, and a lock left by a process that died is
taken over. The program runs in a temporary folder inside the work folder,
reading the cards from a copy of them there named on its command line (so
that nothing is taken out of that copy, and the folder runs again with the
same cards); the log, the cards and the outputs that go into the work
folder are moved in together when the run ends. An output the caller puts
elsewhere is written under a new temporary name in its folder
(NAME.<random>.partial) and renamed to its own name only when the run ended
normally and every output's target has been checked.

A run that ends in error raises RunError; its work folder is kept, with the
log and the outputs written so far under temporary names (the work
folder's as NAME.partial, the others as NAME.<random>.partial: they hold
the steps completed before the error); outputs of an earlier run in the
work folder stay. Before anything is made, every input named must be there
(FileNotFoundError: the program would make a missing one, empty), there
must be cards, and no output may be an input or the cards, nor the file of
another output (ValueError naming both). The outputs get the mode of any
new file of the caller's (0666 less the umask).
"""
import contextlib
import dataclasses
import os
import pathlib
import secrets
import shutil
import subprocess
import tempfile
import typing

from . import _nephrun

# The program's units by name (the stem of the unit's file), in the order of
# its command line.
INPUTS = tuple(pathlib.PurePath(f["file"]).stem for f in _nephrun.FIELDS if f["input"])
OUTPUTS = tuple(pathlib.PurePath(f["file"]).stem for f in _nephrun.FIELDS if not f["input"])
# The mark of a work folder, and the name its lock and mark give as the
# folder's maker and holder.
MARK = ".nephrun-run"
WHO = "nephrun.run"
LOG = "nephrun.log"
# The cards the program reads, named on its command line for unit 5.
CARDS = "Input_Cards"
# What the program's split of Input_Cards left in a folder of an earlier
# version; a run's commit removes them.
SPLIT_FILES = ("Ftn_Unit_5", "Scratch")
BANNERS = ("0--------  END  ", "0********  END  ")
ERRORS = ("0*** ERROR ***", "0 *** ERROR ***")


@dataclasses.dataclass
class RunEnd:
    """How a run ended: shell-style exit status (134 for an abort), the end
    banner (None when the run ended without one), the log's path
    (`log_path`; `log` is the same path, the name earlier versions gave it)
    and the run's part of its text (`log_text`: a log of a folder that ran
    before holds the earlier runs' too), the outputs by unit name, the work
    folder, and the outputs opened as one dataset with the run's cards."""

    status: int
    banner: typing.Optional[str]
    log_path: pathlib.Path
    outputs: typing.Dict[str, pathlib.Path]
    dataset: typing.Any = None
    log_text: str = ""
    workdir: typing.Optional[pathlib.Path] = None

    @property
    def log(self):
        return self.log_path


class RunError(RuntimeError):
    """A run that did not end normally. The message is the end banner (or
    the error line of an end without a banner), the error lines of the log
    with the lines that explain them (`error_lines`), and the work folder,
    which is kept with the log; `end` holds the rest, its outputs being the
    partial files the run left under their temporary names."""

    def __init__(self, message, end, error_line=None, error_lines=()):
        super().__init__(message)
        self.end = end
        self.banner = end.banner
        self.status = end.status
        self.error_line = error_line
        self.error_lines = list(error_lines)
        self.workdir = end.workdir


class WorkFolderRefused(_nephrun.FolderRefused, FileExistsError):
    """A work folder refused: not a folder, a folder of someone else's, a
    folder another run holds, or a name of the run's taken there by a file
    the folder's mark does not list. Nothing in it was changed."""


def built_program(name):
    """The path of the built program `name` (nephrun, rec2nc ...): for nephrun
    $NEPHRUN_PROGRAM when set, else the build tree's, else the one on PATH;
    None when there is none."""
    given = os.environ.get("NEPHRUN_PROGRAM") if name == "nephrun" else None
    if given:
        return given
    # The build tree: build/python/nephrun/_nephrun*.so beside build/bin/.
    built = pathlib.Path(_nephrun.__file__).resolve().parent.parent.parent / "bin" / name
    if built.is_file():
        return str(built)
    return shutil.which(name)


def _program():
    found = built_program("nephrun")
    if found:
        return found
    raise FileNotFoundError("the program nephrun was not found: set NEPHRUN_PROGRAM to its path "
                            "(build/bin/nephrun of a build), or put the folder holding it on PATH")


def _by_name(given, names, what):
    """A mapping of unit names to paths, or a folder holding NAME.rec for every name."""
    if isinstance(given, (str, os.PathLike)):
        folder = pathlib.Path(given)
        if not folder.is_dir():
            raise ValueError(f"{what}: {folder} is not a folder")
        return {name: folder / f"{name}.rec" for name in names}, folder
    chosen = {}
    for name, path in dict(given).items():
        if name not in names:
            raise ValueError(f"{what}: no unit named {name!r} (the units: {', '.join(names)})")
        chosen[name] = pathlib.Path(path)
    return chosen, None


def _card_text(cards, input_folder):
    """The cards' bytes, and the file they come from (None for cards given
    as text)."""
    if cards is None:
        # A folder the program split the cards in keeps those it read in
        # Ftn_Unit_5 (its Input_Cards then holds the next program's); a
        # fresh one, or a work folder of run(), has them in Input_Cards.
        for name in ("Ftn_Unit_5", CARDS):
            if input_folder is not None and (input_folder / name).is_file():
                return (input_folder / name).read_bytes(), input_folder / name
        where = f"{input_folder} holds neither Ftn_Unit_5 nor {CARDS}" if input_folder else "inputs by name"
        raise FileNotFoundError(f"cards: none given ({where}): give cards= a file, a text or a list of lines")
    if isinstance(cards, (list, tuple)):
        return "".join(f"{line}\n" for line in cards).encode(), None
    if isinstance(cards, str) and "\n" in cards:
        return cards.encode(), None
    return pathlib.Path(cards).read_bytes(), pathlib.Path(cards)


def _check_inputs(input_paths):
    """Every input named is there: the program makes a missing one (empty)
    and then fails on it."""
    missing = [f"{name} ({path})" for name, path in input_paths.items() if not os.path.exists(path)]
    if missing:
        raise FileNotFoundError(f"inputs: no such file: {', '.join(missing)}")


def _identity(path):
    """What tells one file from another: device and inode when it exists
    (whatever the links to it), else its resolved name."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return pathlib.Path(path).resolve()
    return (st.st_dev, st.st_ino)


def _check_outputs(finals, reads):
    """No output names an input (an output replaces its file at the end), nor
    a file another output names. `finals` maps the outputs to their files
    (None: in a folder yet to be made), `reads` the inputs and cards."""
    inputs = {}
    for name, path in reads.items():
        inputs.setdefault(_identity(path), (name, path))
    outputs = {}
    for name, path in finals.items():
        if path is None:
            continue
        key = _identity(path)
        if key in inputs:
            other, other_path = inputs[key]
            raise ValueError(f"outputs: {name} ({path}) is the input {other} ({other_path}): name another file for it")
        if key in outputs:
            other, other_path = outputs[key]
            raise ValueError(f"outputs: {other} ({other_path}) and {name} ({path}) name the same file")
        outputs[key] = (name, path)


def _old_mark(folder):
    """A work folder of an earlier version of run(): its mark is an empty file."""
    mark = folder / MARK
    return mark.is_file() and not mark.is_symlink() and mark.stat().st_size == 0


def _made_by_a_run(path):
    """`path` is a file a run left in its folder (the folder's mark lists it)."""
    folder = path.parent
    return path.name in _nephrun.marked_names(str(folder), MARK) or _old_mark(folder)


def _take_up_old_folder(folder, names):
    """Gives the empty mark of an earlier version's folder the list of the
    run's files it holds, so that the folder rule lets the run replace them."""
    if folder is None or not _old_mark(folder):
        return
    made = [n for n in names if (folder / n).is_file() and not (folder / n).is_symlink()]
    new = folder / f"{MARK}.{secrets.token_hex(4)}.new"
    new.write_text("made by an earlier nephrun.run\n" + "".join(f"{n}\n" for n in made))
    os.replace(new, folder / MARK)


def _partial(path):
    """A new file beside `path` for the run to write: NAME.<random>.partial,
    made here, so that no file of anyone else's is taken for it, with the
    mode any new file of the caller's gets (0666 less the umask)."""
    for _ in range(100):
        name = path.parent / f"{path.name}.{secrets.token_hex(4)}.partial"
        try:
            fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        except FileExistsError:
            continue
        os.close(fd)
        return name
    raise FileExistsError(f"no new temporary name beside {path} could be made")


def _check_target(partial, final, named):
    """Before the first rename: `partial` can be renamed to `final` without
    taking a file that is not the run's to replace."""
    if not partial.is_file():
        raise FileNotFoundError(f"{partial}, the output written for {final}, is gone")
    if not os.access(final.parent, os.W_OK | os.X_OK):
        raise PermissionError(f"{final} cannot be written: its folder is not writable")
    if final.is_dir() and not final.is_symlink():
        raise IsADirectoryError(f"{final} is a folder now")
    if not named and os.path.lexists(final) and not _made_by_a_run(final):
        raise FileExistsError(f"{final} was made while the run went on: name it in outputs= to replace it")


def _shell_status(code):
    return 128 + -code if code < 0 else code


def _end_lines(text):
    """The end banner, the last error line, and every error line with the
    lines that follow it up to the next banner."""
    lines = text.splitlines()
    banner = next((l for l in reversed(lines) if l.startswith(BANNERS)), None)
    error = next((l for l in reversed(lines) if l.startswith(ERRORS)), None)
    explained, inside = [], False
    for line in lines:
        if line.startswith(BANNERS):
            inside = False
        elif line.startswith(ERRORS) or (inside and line.strip()):
            inside = True
            explained.append(line)
    return banner, error, explained


def _error_message(banner, error, explained, stderr, status, folder, log):
    first = banner or error
    if first is None:
        why = stderr.decode(errors="replace").strip().splitlines()
        first = why[-1] if why else f"nephrun ended with status {status} and no banner"
    lines = [first] + [l for l in explained if l != first]
    if log.exists():
        lines.append(f"the work folder {folder} is kept, with the log {log.name} and the outputs written so far")
    else:
        lines.append(f"the work folder {folder} is kept, with the outputs written so far (the program ended "
                     "before it opened its log)")
    return "\n".join(lines)


def run(inputs, outputs=None, cards=None, threads=None, workdir=None):
    """Runs nephrun and returns its RunEnd; raises RunError on an error end.

    inputs: a folder holding temp.rec, shum.rec, lnsp.rec, pblt.rec, tcv.rec and
    gc.rec (the sample's names), or a mapping of those unit names to files
    (a unit left out is unbound). outputs: None (every output in the work
    folder under the sample's names), a folder for them, or a mapping of
    output unit names (clds, icld, ..., bemi) to files, the others going to
    the work folder. cards: the control cards, as a file, a text or a list of
    lines; by default those of the input folder (its Ftn_Unit_5 when the
    program split the cards there, else its Input_Cards). threads: the
    program's threads (OMP_NUM_THREADS). workdir: the folder the program runs
    in and writes its log to (made when missing); by default a new one.

    The work folder is held by one run at a time: a second run() on it (from
    this process or any other) raises WorkFolderRefused (a FolderRefused and
    a FileExistsError) at once, naming the holder's host and process, e.g.
    "the folder my-run is in use by nephrun.run on host h, process 4242";
    a folder that is not new, empty or marked by a run raises it too,
    untouched. A lock left by a process that died does not block.
    """
    program = _program()
    input_paths, input_folder = _by_name(inputs, INPUTS, "inputs")
    _check_inputs(input_paths)
    given = None if workdir is None else pathlib.Path(workdir).resolve()
    output_paths = {} if outputs is None else _by_name(outputs, OUTPUTS, "outputs")[0]
    # The outputs a mapping names are the caller's to replace; those of a
    # folder are not.
    named = set() if outputs is None or isinstance(outputs, (str, os.PathLike)) else set(output_paths)
    # Outputs the caller did not name are never put over a file that no
    # earlier run left in its folder.
    for name, path in output_paths.items():
        path = path.resolve()
        if name not in named and path.exists() and not _made_by_a_run(path):
            raise FileExistsError(f"{path} exists: name it in outputs= to replace it, or choose another folder")
    text, card_file = _card_text(cards, input_folder)
    reads = dict(input_paths)
    if card_file is not None:
        reads["cards"] = card_file
    # The outputs not named go to the work folder; a new one holds nothing.
    _check_outputs({name: output_paths.get(name, None if given is None else given / f"{name}.rec")
                    for name in OUTPUTS}, reads)

    folder = given or pathlib.Path(tempfile.mkdtemp(prefix="nephrun-run-")).resolve()
    try:
        return _run_with_lock(program, folder, input_paths, output_paths, named, text, threads)
    finally:
        if given is None:
            # A folder made for a run that left nothing in it goes.
            with contextlib.suppress(OSError):
                folder.rmdir()


def _run_with_lock(program, folder, input_paths, output_paths, named, text, threads):
    """The run in `folder`, once the caller's files are checked: takes the
    folder under its lock as a set of the run's files."""
    finals = {name: pathlib.Path(output_paths.get(name, folder / f"{name}.rec")).resolve() for name in OUTPUTS}
    # The outputs that go into the work folder are files of its set, under
    # their names and, after an error end, as NAME.partial.
    inside = {name: path.name for name, path in finals.items() if path.parent == folder}
    for name, base in inside.items():
        if base in (LOG, CARDS, *SPLIT_FILES) or base.startswith(MARK):
            raise ValueError(f"outputs: {name} ({finals[name]}) is a file of the run's work folder: name another")
    names = [LOG, CARDS, *SPLIT_FILES, *inside.values(), *(f"{base}.partial" for base in inside.values())]
    _take_up_old_folder(folder, [LOG, CARDS, *SPLIT_FILES, *(f"{n}.rec" for n in OUTPUTS)])
    with _refusal():
        files = _nephrun.FileSet(str(folder), MARK, WHO, names)
    with files:
        return _run_in(files, program, folder, input_paths, finals, named, inside, text, threads)


@contextlib.contextmanager
def _refusal():
    """The work folder's refusals as WorkFolderRefused."""
    try:
        yield
    except _nephrun.FolderRefused as refused:
        raise WorkFolderRefused(*refused.args) from None


def _remove(writes, inside):
    """Removes the outputs made beside their targets (those of the work
    folder go with its set)."""
    for name, path in writes.items():
        if name not in inside:
            path.unlink(missing_ok=True)


def _keep_partials(files, folder, writes, inside):
    """After an error end: moves the log, the cards and the work folder's
    outputs in as NAME.partial, an earlier run's output of that name staying
    as it is; the outputs by name of what the run left."""
    scratch = pathlib.Path(files.temporary)
    for base in inside.values():
        if (scratch / base).exists():
            os.replace(scratch / base, scratch / f"{base}.partial")
        if (folder / base).is_file():
            # The set replaces every name it lists: the earlier file goes
            # back in as itself.
            os.link(folder / base, scratch / base)
    with _refusal():
        files.commit()
    kept = {name: folder / f"{base}.partial" for name, base in inside.items()}
    kept.update({name: path for name, path in writes.items() if name not in inside})
    return {name: path for name, path in kept.items() if path.exists()}


def _run_in(files, program, folder, input_paths, finals, named, inside, text, threads):
    """The run in the set's temporary folder, with the work folder's lock held."""
    scratch = pathlib.Path(files.temporary)
    log = folder / LOG
    log_start = 0
    if log.is_file():
        # The log goes on from the folder's earlier runs.
        shutil.copyfile(log, scratch / LOG)
        log_start = (scratch / LOG).stat().st_size
    (scratch / CARDS).write_bytes(text)
    writes = {name: scratch / base for name, base in inside.items()}
    try:
        for name, path in finals.items():
            if name not in inside:
                writes[name] = _partial(path)
    except OSError:
        _remove(writes, inside)
        raise

    def argument(path):
        # The program takes file names of fewer than 128 characters: the
        # shorter of the absolute name and the name from the folder it runs in.
        path = pathlib.Path(path).resolve()
        relative = os.path.relpath(path, scratch)
        return relative if len(relative) < len(str(path)) else str(path)

    command = [program]
    command += [argument(input_paths[n]) if n in input_paths else "_" for n in INPUTS]
    command += [argument(writes[n]) for n in OUTPUTS]
    command += [CARDS, LOG]
    env = dict(os.environ)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(int(threads))
    try:
        done = subprocess.run(command, cwd=scratch, env=env, stdin=subprocess.DEVNULL, capture_output=True)
    except BaseException:
        # The program did not start, or was stopped: the files made for it go.
        _remove(writes, inside)
        raise

    status = _shell_status(done.returncode)
    # The run's part of the log; an end before the log was bound (a command
    # line the program refuses) prints on standard output.
    log_text = ""
    if (scratch / LOG).exists():
        with open(scratch / LOG, "rb") as f:
            f.seek(log_start)
            log_text = f.read().decode("latin-1")
    banner, error, explained = _end_lines(log_text + "\n" + done.stdout.decode("latin-1"))
    normal = status == 0 and banner is not None and banner.startswith(BANNERS[0])
    if not normal:
        kept = _keep_partials(files, folder, writes, inside)
        end = RunEnd(status, banner, log, kept, log_text=log_text, workdir=folder)
        raise RunError(_error_message(banner, error, explained, done.stderr, status, folder, log), end, error,
                       explained)
    # Every target is checked before the first rename: a rename that would
    # fail leaves every file of the caller's as it was.
    outside = [name for name in OUTPUTS if name not in inside]
    try:
        for name in outside:
            _check_target(writes[name], finals[name], name in named)
    except OSError as refused:
        kept = _keep_partials(files, folder, writes, inside)
        raise type(refused)(f"{refused}; nothing was replaced, the outputs are kept under temporary names: "
                            f"{', '.join(str(p) for p in kept.values())}") from None
    with _refusal():
        files.commit()
    for k, name in enumerate(outside):
        try:
            os.replace(writes[name], finals[name])
        except OSError as failed:
            left = ", ".join(str(writes[n]) for n in outside[k:])
            raise OSError(f"{failed}: the outputs not yet in place are kept as {left}") from failed
    from .backend import open_dataset

    end = RunEnd(status, banner, log, finals, log_text=log_text, workdir=folder)
    # With the surface pressure among the files, the levels get their formula terms.
    surface = [str(input_paths["lnsp"])] if "lnsp" in input_paths else []
    end.dataset = open_dataset(surface + [str(finals[n]) for n in OUTPUTS], cards=str(folder / CARDS))
    return end
