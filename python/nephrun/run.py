"""The diagnostic run from Python: nephrun.run(...) runs the built program on
files given by unit name, and hands back how the run ended and its outputs
opened as a dataset.

Nothing of the caller's is lost. The run works in a folder of its own (made
for it and marked, or one given that is empty or carries the mark of an
earlier run), the control cards are copied into that folder, so that the
program's split of the cards changes only the copy, and every output is
written under a new temporary name in its folder (NAME.<random>.partial)
and renamed to its own name only when the run ended normally. A run that ends in error leaves its
outputs under their temporary names (they hold the steps completed before
the error) and raises RunError. Before anything is made, every input named
must be there (FileNotFoundError: the program would make a missing one,
empty), and no output may be an input or the cards, nor the file of another
output (ValueError naming both). The outputs get the mode of any new file of
the caller's (0666 less the umask).
"""
import dataclasses
import os
import pathlib
import secrets
import shutil
import subprocess
import tempfile
import typing

# The program's units by name, in the order of its command line.
INPUTS = ("temp", "shum", "lnsp", "pblt", "tcv", "gc")
OUTPUTS = ("clds", "icld", "tlwc", "iemi", "itac", "ztac", "lwcd", "rade", "rhc", "bcld", "btac", "bemi")
# The mark of a folder that run() made or ran in.
MARK = ".nephrun-run"
LOG = "nephrun.log"


@dataclasses.dataclass
class RunEnd:
    """How a run ended: shell-style exit status (134 for an abort), the end
    banner (None when the run ended without one), the log's path, the
    outputs by unit name, and the outputs opened as one dataset."""

    status: int
    banner: typing.Optional[str]
    log: pathlib.Path
    outputs: typing.Dict[str, pathlib.Path]
    dataset: typing.Any = None


class RunError(RuntimeError):
    """A run that did not end normally. The message is the end banner, or the
    error line of an end without a banner; `end` holds the rest, its outputs
    being the partial files the run left under their temporary names."""

    def __init__(self, message, end, error_line=None):
        super().__init__(message)
        self.end = end
        self.banner = end.banner
        self.status = end.status
        self.error_line = error_line


def _program():
    given = os.environ.get("NEPHRUN_PROGRAM")
    if given:
        return given
    from . import _nephrun

    built = pathlib.Path(_nephrun.__file__).parent.parent.parent / "bin" / "nephrun"
    if built.is_file():
        return str(built)
    found = shutil.which("nephrun")
    if found:
        return found
    raise FileNotFoundError("the program nephrun was not found: set NEPHRUN_PROGRAM to its path")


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


def _work_folder(workdir):
    """The run's folder, checked but not made yet: a new temporary one, or
    the one given when it is missing, empty or marked by an earlier run."""
    if workdir is None:
        return None
    folder = pathlib.Path(workdir)
    if folder.exists():
        if not folder.is_dir():
            raise FileExistsError(f"{folder} is not a folder")
        if any(folder.iterdir()) and not (folder / MARK).exists():
            raise FileExistsError(f"{folder} holds files that run() did not make: give an empty or new folder")
    return folder.resolve()


def _make_work_folder(folder):
    if folder is None:
        folder = pathlib.Path(tempfile.mkdtemp(prefix="nephrun-run-")).resolve()
    folder.mkdir(parents=True, exist_ok=True)
    (folder / MARK).touch()
    return folder


def _card_text(cards, input_folder):
    """The cards' bytes, and the file they come from (None for cards given
    as text)."""
    if cards is None:
        # A folder the program already ran in keeps the cards it read in
        # Ftn_Unit_5 (its Input_Cards then holds the next program's); a
        # fresh one has them in Input_Cards.
        for name in ("Ftn_Unit_5", "Input_Cards"):
            if input_folder is not None and (input_folder / name).is_file():
                return (input_folder / name).read_bytes(), input_folder / name
        return None, None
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


def _shell_status(code):
    return 128 + -code if code < 0 else code


def _end_lines(text):
    lines = text.splitlines()
    banner = next((l for l in reversed(lines) if l.startswith(("0--------  END  ", "0********  END  "))), None)
    error = next((l for l in reversed(lines) if l.startswith(("0*** ERROR ***", "0 *** ERROR ***"))), None)
    return banner, error


def run(inputs, outputs=None, cards=None, threads=None, workdir=None):
    """Runs nephrun and returns its RunEnd; raises RunError on an error end.

    inputs: a folder holding temp.rec, shum.rec, lnsp.rec, pblt.rec, tcv.rec and
    gc.rec (the sample's names), or a mapping of those unit names to files
    (a unit left out is unbound). outputs: None (every output in the work
    folder under the sample's names), a folder for them, or a mapping of
    output unit names (clds, icld, ..., bemi) to files, the others going to
    the work folder. cards: the control cards, as a file, a text or a list of
    lines; by default those of the input folder (its Ftn_Unit_5 when the
    program already ran there, else its Input_Cards). threads: the
    program's threads (OMP_NUM_THREADS). workdir: the folder the program runs
    in and writes its log to (made when missing); by default a new one.
    """
    program = _program()
    input_paths, input_folder = _by_name(inputs, INPUTS, "inputs")
    _check_inputs(input_paths)
    given = _work_folder(workdir)
    output_paths = {} if outputs is None else _by_name(outputs, OUTPUTS, "outputs")[0]
    # The outputs a mapping names are the caller's to replace; those of a
    # folder are not.
    named = set() if outputs is None or isinstance(outputs, (str, os.PathLike)) else set(output_paths)
    # Outputs the caller did not name are never put over a file that no
    # earlier run left in a marked folder.
    for name, path in output_paths.items():
        path = path.resolve()
        if name not in named and path.exists() and not (path.parent / MARK).exists():
            raise FileExistsError(f"{path} exists: name it in outputs= to replace it, or choose another folder")
    text, card_file = _card_text(cards, input_folder)
    reads = dict(input_paths)
    if card_file is not None:
        reads["cards"] = card_file
    # The outputs not named go to the work folder; a new one holds nothing.
    _check_outputs({name: output_paths.get(name, None if given is None else given / f"{name}.rec")
                    for name in OUTPUTS}, reads)

    folder = _make_work_folder(given)
    finals = {name: pathlib.Path(output_paths.get(name, folder / f"{name}.rec")).resolve() for name in OUTPUTS}
    if text is not None:
        (folder / "Input_Cards").write_bytes(text)
    # The cards an earlier run in this folder took; the program makes it again.
    (folder / "Ftn_Unit_5").unlink(missing_ok=True)

    log = folder / LOG
    log_start = log.stat().st_size if log.exists() else 0
    partials = {}
    try:
        for name, path in finals.items():
            partials[name] = _partial(path)
    except OSError:
        for path in partials.values():
            path.unlink()
        raise
    def argument(path):
        # The program takes file names of fewer than 128 characters: the
        # shorter of the absolute name and the name from the work folder.
        path = pathlib.Path(path).resolve()
        relative = os.path.relpath(path, folder)
        return relative if len(relative) < len(str(path)) else str(path)

    command = [program]
    command += [argument(input_paths[n]) if n in input_paths else "_" for n in INPUTS]
    command += [argument(partials[n]) for n in OUTPUTS]
    command += ["_", LOG]
    env = dict(os.environ)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(int(threads))
    try:
        done = subprocess.run(command, cwd=folder, env=env, stdin=subprocess.DEVNULL, capture_output=True)
    except OSError:
        # The program did not start: the empty files made for it go.
        for path in partials.values():
            path.unlink()
        raise

    status = _shell_status(done.returncode)
    # The run's part of the log; an end before the log was bound (a command
    # line the program refuses) prints on standard output.
    text = ""
    if log.exists():
        with open(log, "rb") as f:
            f.seek(log_start)
            text = f.read().decode("latin-1")
    banner, error = _end_lines(text + "\n" + done.stdout.decode("latin-1"))
    normal = status == 0 and banner is not None and banner.startswith("0--------")
    if not normal:
        end = RunEnd(status, banner, log, {n: p for n, p in partials.items() if p.exists()})
        message = banner or error
        if message is None:
            why = done.stderr.decode(errors="replace").strip().splitlines()
            message = why[-1] if why else f"nephrun ended with status {status} and no banner"
        raise RunError(message, end, error)
    for name in OUTPUTS:
        os.replace(partials[name], finals[name])
    from .backend import open_dataset

    end = RunEnd(status, banner, log, finals)
    end.dataset = open_dataset([str(finals[n]) for n in OUTPUTS])
    return end
