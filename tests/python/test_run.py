"""nephrun.run: the built program on units given by name, its end, and its
outputs opened as a dataset; nothing of the caller's changed or lost."""
import hashlib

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
        # An input that cannot be opened: an error line and no banner.
        ({"gc": "no-such-folder/gc.rec"}, "0*** ERROR ***", 134),
    ],
)
def test_an_error_end(history, tmp_path, change, message, status):
    before = digest(history)
    inputs = {name: history / f"{name}.rec" for name in INPUTS}
    for name, path in change.items():
        if path.startswith("copy of "):
            inputs[name] = tmp_path / path[len("copy of "):]
            inputs[name].write_bytes((history / path[len("copy of "):]).read_bytes())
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
