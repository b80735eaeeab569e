"""nephrun.run: the built program on units given by name, its end, and its
outputs opened as a dataset; nothing of the caller's changed or lost."""
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import warnings

import numpy as np
import pytest
import xarray as xr

import nephrun
from conftest import BUILD, OUTPUTS, ROOT
from nephrun import _nephrun
from nephrun.run import INPUTS, MARK


def digest(folder):
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(folder.iterdir()) if p.is_file()}


def test_a_normal_end(history, tmp_path):
    before = digest(history)
    with warnings.catch_warnings():
        warnings.simplefilter("error", nephrun.LayoutWarning)
        end = nephrun.run(history, threads=1, workdir=tmp_path / "run")
    assert end.status == 0
    assert end.banner.startswith("0--------  END  NEPHRUN") and end.banner.endswith(" 0") and len(end.banner) == 104
    assert end.log_path == end.log == tmp_path / "run" / "nephrun.log" and end.workdir == tmp_path / "run"
    assert end.log_text == end.log_path.read_text(encoding="latin-1") and end.banner in end.log_text
    # The same log as the program's run that made the history, but for the
    # command line it echoes (the cards named for unit 5, the outputs'
    # names).
    ran, made = end.log_text.splitlines(), (history / "nephrun.log").read_text(encoding="latin-1").splitlines()
    assert ran[0].endswith(",input=Input_Cards,output=nephrun.log) **") and ran[1:] == made[1:]
    # The same inputs and cards give the same outputs as the run that made
    # the history (whatever the number of threads).
    for name in OUTPUTS:
        assert end.outputs[name[:-4]].read_bytes() == (history / name).read_bytes(), name
    # The dataset is laid out with the run's cards and surface pressure: a
    # time axis and the levels' formula terms.
    expected = nephrun.open_dataset([history / "lnsp.rec"] + [history / name for name in OUTPUTS],
                                    cards=history / "Ftn_Unit_5")
    xr.testing.assert_equal(end.dataset, expected)
    assert "time" in end.dataset.dims and "step" not in end.dataset.dims
    assert any("formula_terms" in end.dataset[c].attrs for c in end.dataset.coords)
    assert digest(history) == before
    # The work folder holds the run's set and its mark: the cards whole, as
    # the program read them, and nothing of the old card split.
    work = tmp_path / "run"
    assert sorted(p.name for p in work.iterdir()) == sorted([MARK, MARK + ".lock", "nephrun.log", "Input_Cards",
                                                             *OUTPUTS])
    assert (work / "Input_Cards").read_bytes() == (history / "Ftn_Unit_5").read_bytes()
    assert sorted(_nephrun.marked_names(str(work), MARK)) == sorted(["nephrun.log", "Input_Cards", *OUTPUTS])


def test_the_same_run_twice_in_one_folder(history, tmp_path):
    work = tmp_path / "run"
    first = nephrun.run(history, threads=1, workdir=work)
    outputs = {name: first.outputs[name[:-4]].read_bytes() for name in OUTPUTS}
    second = nephrun.run(history, threads=2, workdir=work)
    # The cards are still all there: the second run reads the same and
    # makes the same outputs; its part of the log is the first's, which
    # the log keeps before it.
    assert {name: second.outputs[name[:-4]].read_bytes() for name in OUTPUTS} == outputs
    assert second.log_text == first.log_text
    assert work.joinpath("nephrun.log").read_text(encoding="latin-1") == first.log_text + second.log_text
    # A work folder as the input folder of a run: its cards are found.
    assert nephrun.run(_inputs_with(history, {}), cards=work / "Input_Cards",
                       workdir=tmp_path / "other").outputs["clds"].read_bytes() == outputs["clds.rec"]


def test_a_folder_of_an_earlier_version_is_taken_up(history, tmp_path):
    # What the earlier run() left: an empty mark, the card split's files, a
    # log, outputs and a partial output of an error end.
    work = tmp_path / "run"
    work.mkdir()
    (work / MARK).touch()
    (work / "Input_Cards").write_text("  NEXTPROG     1\n")
    shutil.copyfile(history / "Ftn_Unit_5", work / "Ftn_Unit_5")
    (work / "Scratch").write_text("")
    (work / "nephrun.log").write_text("an earlier run\n")
    (work / "clds.rec").write_text("an earlier output")
    (work / "icld.rec.0123abcd.partial").write_text("an earlier partial output")
    end = nephrun.run(history, workdir=work)
    assert end.outputs["clds"].read_bytes() == (history / "clds.rec").read_bytes()
    assert (work / "nephrun.log").read_text(encoding="latin-1") == "an earlier run\n" + end.log_text
    assert not (work / "Ftn_Unit_5").exists() and not (work / "Scratch").exists()
    assert (work / "icld.rec.0123abcd.partial").read_text() == "an earlier partial output"
    assert sorted(_nephrun.marked_names(str(work), MARK)) == sorted(["nephrun.log", "Input_Cards", *OUTPUTS])


def test_outputs_by_name_and_inputs_by_name(history, tmp_path):
    inputs = {name: history / f"{name}.rec" for name in INPUTS}
    mine = tmp_path / "mine"
    mine.mkdir()
    # A file of the caller's beside a named output is not the run's to take.
    (mine / "total.rec.partial").write_text("the caller's")
    end = nephrun.run(inputs, outputs={"clds": mine / "total.rec"}, cards=history / "Ftn_Unit_5",
                      workdir=tmp_path / "run")
    assert end.outputs["clds"] == mine / "total.rec"
    assert (mine / "total.rec").read_bytes() == (history / "clds.rec").read_bytes()
    assert sorted(p.name for p in mine.iterdir()) == ["total.rec", "total.rec.partial"]
    assert (mine / "total.rec.partial").read_text() == "the caller's"
    np.testing.assert_array_equal(end.dataset.CLDS.values, nephrun.open_dataset(history / "clds.rec").CLDS.values)


@pytest.mark.parametrize(
    "change, message, lines, status",
    [
        # No "LNSP" record at all: the surface-pressure unit holds
        # temperatures. A banner and no error line.
        ({"lnsp": "copy of temp.rec"}, "0********  END  NEPHRUN", [], 134),
        # Cards of an unknown vertical coordinate: the routine's banner.
        ({"cards": ("ETA ", "XXX ")}, "0********  END  COORDAB", [], 134),
        # A number the first card cannot hold: one error line in the log
        # and no banner.
        ({"cards": (" 500.0", " 5x0.0")}, "0*** ERROR *** INVALID NUMBER IN COLUMNS 21-30 OF THE FIRST CONTROL CARD",
         ['0*** ERROR *** INVALID NUMBER IN COLUMNS 21-30 OF THE FIRST CONTROL CARD: "     5x0.0"'], 134),
        # An input that cannot be opened (a folder): the error line goes to
        # standard output, before the log is bound.
        ({"gc": "a folder"}, "0*** ERROR *** CANNOT OPEN UNIT 9 FILE", ["0*** ERROR *** CANNOT OPEN UNIT 9 FILE"], 134),
    ],
)
def test_an_error_end(history, tmp_path, change, message, lines, status):
    before = digest(history)
    inputs = {name: history / f"{name}.rec" for name in INPUTS}
    cards = (history / "Ftn_Unit_5").read_text()
    for name, path in change.items():
        if name == "cards":
            cards = cards.replace(*path)
        elif path.startswith("copy of "):
            inputs[name] = tmp_path / path[len("copy of "):]
            inputs[name].write_bytes((history / path[len("copy of "):]).read_bytes())
        elif path == "a folder":
            inputs[name] = tmp_path / "folder"
            inputs[name].mkdir()
    work = tmp_path / "run"
    with pytest.raises(nephrun.RunError) as raised:
        nephrun.run(inputs, cards=cards, workdir=work)
    error = raised.value
    text = str(error).splitlines()
    assert text[0].startswith(message), str(error)
    assert error.status == status
    if error.banner:
        assert text[0] == error.banner and error.banner.endswith(("-7", "-1"))
    # The error lines of the log with what follows them, and the work
    # folder, kept.
    assert len(error.error_lines) == len(lines)
    for got, want in zip(error.error_lines, lines):
        assert got.startswith(want) and got in text
    assert text[-1].startswith(f"the work folder {work} is kept, with ")
    assert ("the log nephrun.log" in text[-1]) == (work / "nephrun.log").is_file() == ("gc" not in change)
    assert error.workdir == work and error.end.log_path == work / "nephrun.log"
    # No output under its own name; what the run wrote stays under a
    # temporary one, the log and the cards beside them.
    assert not list(work.glob("*.rec"))
    assert all(p.name.endswith(".partial") and p.parent == work for p in error.end.outputs.values())
    assert (work / "Input_Cards").read_text() == cards
    if "gc" not in change:
        assert error.end.log_text and error.end.log_text == (work / "nephrun.log").read_text(encoding="latin-1")
    assert digest(history) == before


def test_an_error_end_keeps_the_earlier_runs_outputs(history, tmp_path):
    work = tmp_path / "run"
    nephrun.run(history, workdir=work)
    bad = tmp_path / "lnsp.rec"
    shutil.copyfile(history / "temp.rec", bad)
    with pytest.raises(nephrun.RunError) as raised:
        nephrun.run(_inputs_with(history, {"lnsp": bad}), cards=history / "Ftn_Unit_5", workdir=work)
    for name in OUTPUTS:
        assert (work / name).read_bytes() == (history / name).read_bytes(), name
    assert set(raised.value.end.outputs.values()) <= {work / f"{name}.partial" for name in OUTPUTS}
    # The next normal end replaces the set: no partial output stays.
    nephrun.run(history, workdir=work)
    assert not list(work.glob("*.partial"))
    assert sorted(_nephrun.marked_names(str(work), MARK)) == sorted(["nephrun.log", "Input_Cards", *OUTPUTS])


def test_a_folder_of_someone_else_is_refused(history, tmp_path):
    folder = tmp_path / "theirs"
    folder.mkdir()
    (folder / "clds.rec").write_text("a user's file")
    with pytest.raises(FileExistsError) as refused:
        nephrun.run(history, workdir=folder)
    assert isinstance(refused.value, nephrun.WorkFolderRefused)
    assert f"the folder {folder} holds files that nephrun.run did not make (it has no {MARK})" in str(refused.value)
    # Nor does a folder for the outputs take the place of a file in it.
    with pytest.raises(FileExistsError):
        nephrun.run(history, outputs=folder, workdir=tmp_path / "run")
    assert (folder / "clds.rec").read_text() == "a user's file"
    assert sorted(p.name for p in folder.iterdir()) == ["clds.rec"]
    assert not (tmp_path / "run").exists()
    # A folder a run made may run again.
    again = tmp_path / "again"
    nephrun.run(history, workdir=again)
    assert nephrun.run(history, workdir=again).status == 0


def _inputs_with(history, change):
    """The history's inputs by name, some of them replaced."""
    inputs = {name: history / f"{name}.rec" for name in INPUTS}
    inputs.update(change)
    return inputs


@pytest.mark.parametrize(
    "case",
    [
        # An output named as one of the input folder's files.
        {"outputs": {"clds": "HISTORY/gc.rec"}, "message": ["clds (HISTORY/gc.rec)", "the input gc"]},
        # The same file under another name, or through a link.
        {"outputs": {"clds": "TMP/hard.rec"}, "hard link to": "temp.rec",
         "message": ["clds (TMP/hard.rec)", "the input temp (HISTORY/temp.rec)"]},
        {"outputs": {"rhc": "TMP/soft.rec"}, "link to": "shum.rec",
         "message": ["rhc (TMP/soft.rec)", "the input shum (HISTORY/shum.rec)"]},
        # The card file, named or the input folder's own.
        {"outputs": {"bemi": "TMP/cards"}, "cards": "TMP/cards", "message": ["bemi (TMP/cards)", "the input cards"]},
        {"inputs": "HISTORY", "outputs": {"bemi": "HISTORY/Ftn_Unit_5"},
         "message": ["bemi (HISTORY/Ftn_Unit_5)", "the input cards (HISTORY/Ftn_Unit_5)"]},
        # One new file named for two outputs.
        {"outputs": {"clds": "TMP/same.rec", "icld": "TMP/./same.rec"},
         "message": ["clds (TMP/same.rec)", "icld (TMP/same.rec)", "name the same file"]},
        # An output the work folder would hold under its own name.
        {"inputs": {"temp": "WORK/clds.rec"}, "workdir": True,
         "message": ["clds (WORK/clds.rec)", "the input temp (WORK/clds.rec)"]},
        # An output named as the work folder's log.
        {"outputs": {"clds": "WORK/nephrun.log"}, "workdir": True,
         "message": ["clds (WORK/nephrun.log) is a file of the run's work folder"]},
    ],
)
def test_an_output_that_is_an_input_is_refused_before_the_run(history, tmp_path, case):
    work = tmp_path / "work"

    def place(text):
        return text.replace("HISTORY", str(history)).replace("TMP", str(tmp_path)).replace("WORK", str(work))

    if case.get("workdir"):
        # A folder an earlier run made, holding a copy of an input.
        work.mkdir()
        (work / ".nephrun-run").touch()
        shutil.copyfile(history / "temp.rec", work / "clds.rec")
    if "hard link to" in case:
        os.link(history / case["hard link to"], tmp_path / "hard.rec")
    if "link to" in case:
        os.symlink(history / case["link to"], tmp_path / "soft.rec")
    cards = history / "Ftn_Unit_5"
    if "cards" in case:
        cards = place(case["cards"])
        shutil.copyfile(history / "Ftn_Unit_5", cards)
    given = case.get("inputs", {})
    if isinstance(given, str):
        inputs, cards = place(given), None
    else:
        inputs = _inputs_with(history, {n: place(p) for n, p in given.items()})
    outputs = {n: place(p) for n, p in case["outputs"].items()} if "outputs" in case else None
    before, mine = digest(history), digest(tmp_path)
    with pytest.raises(ValueError) as raised:
        nephrun.run(inputs, outputs=outputs, cards=cards, workdir=work if case.get("workdir") else tmp_path / "run")
    for part in case["message"]:
        assert place(part).replace("/./", "/") in str(raised.value).replace("/./", "/"), str(raised.value)
    # Nothing made, nothing changed.
    assert digest(history) == before and digest(tmp_path) == mine
    assert not (tmp_path / "run").exists()
    assert not list(tmp_path.rglob("*.partial")) and not list(history.glob("*.partial"))
    if case.get("workdir"):
        assert sorted(p.name for p in work.iterdir()) == [".nephrun-run", "clds.rec"]


@pytest.mark.parametrize(
    "missing",
    [
        # A folder without two of its inputs.
        "folder",
        # A file named that is not there, in a folder that is not there
        # either; a link to nothing.
        "mapping",
        "dangling link",
    ],
)
def test_missing_inputs_are_refused_before_anything_is_made(history, tmp_path, missing):
    folder = tmp_path / "inputs"
    folder.mkdir()
    for name in INPUTS:
        if name not in ("tcv", "gc"):
            shutil.copyfile(history / f"{name}.rec", folder / f"{name}.rec")
    shutil.copyfile(history / "Ftn_Unit_5", folder / "Ftn_Unit_5")
    if missing == "folder":
        inputs, names = folder, ["tcv", "gc"]
    elif missing == "mapping":
        inputs, names = _inputs_with(history, {"gc": tmp_path / "nowhere" / "gc.rec"}), ["gc"]
    else:
        (tmp_path / "link.rec").symlink_to(tmp_path / "nothing.rec")
        inputs, names = _inputs_with(history, {"pblt": tmp_path / "link.rec"}), ["pblt"]
    before = sorted(p.name for p in folder.iterdir())
    with pytest.raises(FileNotFoundError) as raised:
        nephrun.run(inputs, cards=history / "Ftn_Unit_5", workdir=tmp_path / "run")
    for name in names:
        assert f"{name} (" in str(raised.value), str(raised.value)
    # No empty input made in the folder, nor the folder of a name, nor a
    # link's file, nor the work folder.
    assert sorted(p.name for p in folder.iterdir()) == before
    assert not (tmp_path / "nowhere").exists() and not (tmp_path / "nothing.rec").exists()
    assert not (tmp_path / "run").exists()


def test_outputs_have_the_modes_of_the_callers_umask(history, tmp_path):
    old = os.umask(0o022)
    try:
        for mask, mode in ((0o022, 0o644), (0o027, 0o640), (0o002, 0o664)):
            os.umask(mask)
            folder = tmp_path / f"out-{mask:03o}"
            folder.mkdir()
            end = nephrun.run(history, outputs=folder, threads=1, workdir=tmp_path / f"run-{mask:03o}")
            modes = {name: os.stat(path).st_mode & 0o777 for name, path in end.outputs.items()}
            assert modes == {name[:-4]: mode for name in OUTPUTS}, (oct(mask), modes)
    finally:
        os.umask(old)


class HeldProgram:
    """The program behind a barrier: NEPHRUN_PROGRAM names a script that
    connects to the test, waits for its word and then runs the program, so
    that the test acts while a run holds its work folder."""

    def __init__(self, folder, monkeypatch):
        self.server = socket.socket(socket.AF_UNIX)
        self.server.bind(str(folder / "barrier"))
        self.server.listen()
        # Only a guard against a run that never starts its program.
        self.server.settimeout(120)
        script = folder / "held-nephrun"
        script.write_text(f"#!{sys.executable}\n"
                          "import os, socket, sys\n"
                          "s = socket.socket(socket.AF_UNIX)\n"
                          f"s.connect({str(folder / 'barrier')!r})\n"
                          "s.recv(1)\n"
                          f"os.execv({str(BUILD / 'bin' / 'nephrun')!r}, sys.argv)\n")
        script.chmod(0o755)
        monkeypatch.setenv("NEPHRUN_PROGRAM", str(script))
        self.ends = []
        self.thread = self.connection = None

    def start(self, *args, **kwargs):
        """Starts run(*args, **kwargs) in a thread; returns once its program
        waits at the barrier."""
        def call():
            try:
                self.ends.append(nephrun.run(*args, **kwargs))
            except BaseException as e:
                self.ends.append(e)

        self.thread = threading.Thread(target=call)
        self.thread.start()
        self.connection, _ = self.server.accept()

    def finish(self):
        """Lets the program go on; the run's end (or what it raised)."""
        if self.connection is not None:
            self.connection.sendall(b"g")
            self.connection.close()
            self.connection = None
        if self.thread is not None:
            self.thread.join()
        self.server.close()
        return self.ends[0] if self.ends else None


@pytest.fixture
def held(tmp_path, monkeypatch):
    program = HeldProgram(tmp_path, monkeypatch)
    yield program
    # A test that failed while a run waited lets it end.
    program.finish()


def test_two_runs_on_one_work_folder(history, tmp_path, monkeypatch, held):
    work = tmp_path / "run"
    mine = (history / "Ftn_Unit_5").read_text()
    theirs = mine.replace(" 500.0", " 700.0")
    held.start(history, cards=mine, workdir=work)
    # The second run refuses at once, naming the first, and changes nothing
    # (were it let in, it would run the program unheld).
    monkeypatch.setenv("NEPHRUN_PROGRAM", str(BUILD / "bin" / "nephrun"))
    inside = sorted(p.name for p in work.iterdir())
    with pytest.raises(nephrun.WorkFolderRefused) as refused:
        nephrun.run(history, cards=theirs, workdir=work)
    assert isinstance(refused.value, _nephrun.FolderRefused) and isinstance(refused.value, FileExistsError)
    assert (f"the folder {work} is in use by nephrun.run on host {socket.gethostname()}, process {os.getpid()}"
            in str(refused.value))
    assert sorted(p.name for p in work.iterdir()) == inside
    end = held.finish()
    assert isinstance(end, nephrun.RunEnd), end
    # The first run's outputs are made from its own cards.
    assert (work / "Input_Cards").read_text() == mine
    for name in OUTPUTS:
        assert (work / name).read_bytes() == (history / name).read_bytes(), name
    # Once it has ended, the folder is free for the other cards.
    other = nephrun.run(history, cards=theirs, workdir=work)
    assert (work / "Input_Cards").read_text() == theirs
    assert other.outputs["clds"].read_bytes() != (history / "clds.rec").read_bytes()


def test_the_lock_of_a_process_that_died_does_not_block(history, tmp_path):
    work = tmp_path / "run"
    # A run killed while it held the folder: its lock file names it, its
    # temporary folder holds what it wrote.
    script = ("import os, signal, sys\n"
              "from nephrun import _nephrun\n"
              "files = _nephrun.FileSet(sys.argv[1], '.nephrun-run', 'nephrun.run', ['nephrun.log', 'clds.rec'])\n"
              "open(files.path('clds.rec'), 'w').write('half written')\n"
              "os.kill(os.getpid(), signal.SIGKILL)\n")
    env = dict(os.environ, PYTHONPATH=str(BUILD / "python"))
    dead = subprocess.run([sys.executable, "-c", script, str(work)], env=env, capture_output=True)
    assert dead.returncode == -signal.SIGKILL, dead.stderr
    lock = (work / (MARK + ".lock")).read_text()
    temporary = [p.name for p in work.iterdir() if p.name.startswith(MARK + ".tmp-")]
    assert "pid=" in lock and str(os.getpid()) not in lock and len(temporary) == 1
    end = nephrun.run(history, workdir=work)
    assert end.outputs["clds"].read_bytes() == (history / "clds.rec").read_bytes()
    assert not any(p.name.startswith(MARK + ".tmp-") for p in work.iterdir())


@pytest.mark.parametrize(
    "change, refusal",
    [
        # A named output whose place became a folder while the run went on.
        ("folder at a named output", IsADirectoryError),
        # A file of the user's made in the folder of the outputs meanwhile.
        ("file in the outputs folder", FileExistsError),
    ],
)
def test_every_target_is_checked_before_the_first_rename(history, tmp_path, held, change, refusal):
    mine = tmp_path / "mine"
    mine.mkdir()
    (mine / "a.rec").write_text("the caller's")
    if change == "folder at a named output":
        outputs = {"clds": mine / "a.rec", "icld": mine / "b.rec"}
    else:
        outputs = mine / "all"
        outputs.mkdir()
    held.start(history, outputs=outputs, workdir=tmp_path / "run")
    if change == "folder at a named output":
        (mine / "b.rec").mkdir()
    else:
        (outputs / "rhc.rec").write_text("the user's")
    raised = held.finish()
    assert isinstance(raised, refusal), raised
    assert "nothing was replaced" in str(raised)
    # Nothing of the caller's replaced; the outputs wait under temporary
    # names, the log in the work folder.
    assert (mine / "a.rec").read_text() == "the caller's"
    if change == "folder at a named output":
        assert (mine / "b.rec").is_dir() and len(list(mine.glob("a.rec.*.partial"))) == 1
    else:
        assert (outputs / "rhc.rec").read_text() == "the user's"
        assert [p.name for p in outputs.glob("*.rec")] == ["rhc.rec"] and len(list(outputs.glob("*.partial"))) == 12
    assert (tmp_path / "run" / "nephrun.log").is_file()


def test_without_the_extension_import_says_how_to_build_it(tmp_path):
    package = tmp_path / "nephrun"
    package.mkdir()
    for module in (ROOT / "python" / "nephrun").glob("*.py"):
        shutil.copyfile(module, package / module.name)
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", "import nephrun"], env=env, capture_output=True, text=True,
                          cwd=tmp_path)
    assert done.returncode == 1
    assert ("ImportError: the extension module nephrun._nephrun is not built: build it with "
            "`cmake --build build --target _nephrun`") in done.stderr, done.stderr
    assert "circular" not in done.stderr


def test_the_version_is_the_packages_metadata():
    done = subprocess.run([sys.executable, "setup.py", "--version"], cwd=ROOT, capture_output=True, text=True,
                          check=True)
    assert done.stdout.strip().splitlines()[-1] == nephrun.__version__
