"""nephrun.run: the built program on units given by name, its end, and its
outputs opened as a dataset; nothing of the caller's changed or lost."""
import hashlib
import os
import shutil

import numpy as np
import pytest
import xarray as xr

import nephrun
from conftest import OUTPUTS
from nephrun.run import INPUTS


def digest(folder):
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(folder.iterdir()) if p.is_file()}


def test_a_normal_end(history, tmp_path):
    before = digest(history)
    end = nephrun.run(history, threads=1, workdir=tmp_path / "run")
    assert end.status == 0
    assert end.banner.startswith("0--------  END  NEPHRUN") and end.banner.endswith(" 0") and len(end.banner) == 104
    assert end.log == tmp_path / "run" / "nephrun.log" and end.banner in end.log.read_text()
    # The same inputs and cards give the same outputs as the run that made
    # the history (whatever the number of threads).
    for name in OUTPUTS:
        assert end.outputs[name[:-4]].read_bytes() == (history / name).read_bytes(), name
    expected = nephrun.open_dataset([history / name for name in OUTPUTS])
    xr.testing.assert_equal(end.dataset, expected)
    assert digest(history) == before
    assert not list((tmp_path / "run").glob("*.partial"))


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
    "change, message, status",
    [
        # No "LNSP" record at all: the surface-pressure unit holds temperatures.
        ({"lnsp": "copy of temp.rec"}, "0********  END  NEPHRUN", 134),
        # An input that cannot be opened (a folder): an error line and no
        # banner.
        ({"gc": "a folder"}, "0*** ERROR ***", 134),
    ],
)
def test_an_error_end(history, tmp_path, change, message, status):
    before = digest(history)
    inputs = {name: history / f"{name}.rec" for name in INPUTS}
    for name, path in change.items():
        if path.startswith("copy of "):
            inputs[name] = tmp_path / path[len("copy of "):]
            inputs[name].write_bytes((history / path[len("copy of "):]).read_bytes())
        elif path == "a folder":
            inputs[name] = tmp_path / "folder"
            inputs[name].mkdir()
        else:
            inputs[name] = history / path
    with pytest.raises(nephrun.RunError) as raised:
        nephrun.run(inputs, cards=history / "Ftn_Unit_5", workdir=tmp_path / "run")
    error = raised.value
    assert str(error).startswith(message), str(error)
    assert error.status == status
    if error.banner:
        assert str(error) == error.banner and error.banner.endswith("-7")
    # No output under its own name; what the run wrote stays under a
    # temporary one.
    assert not list((tmp_path / "run").glob("*.rec"))
    assert all(p.name.endswith(".partial") for p in error.end.outputs.values())
    assert digest(history) == before


def test_a_folder_of_someone_else_is_refused(history, tmp_path):
    folder = tmp_path / "theirs"
    folder.mkdir()
    (folder / "clds.rec").write_text("a user's file")
    with pytest.raises(FileExistsError):
        nephrun.run(history, workdir=folder)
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
