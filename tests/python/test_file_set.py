"""The folder rule of the tools that write a set of files, from Python: a
set committed into a new folder, a folder of the user's refused untouched,
a second writer refused while the first holds the folder, and a set left
without a commit leaving nothing."""
import os
import socket

import pytest

from nephrun import _nephrun

MARK = ".nephrun-pytest"
NAMES = ["a.rec", "Input_Cards"]


def entries(folder):
    return sorted(os.listdir(folder))


def test_a_set_is_moved_in_together_and_listed(tmp_path):
    out = tmp_path / "out"
    with _nephrun.FileSet(str(out), MARK, "pytest", NAMES) as files:
        for name in NAMES:
            with open(files.path(name), "w") as f:
                f.write(name)
        assert not (out / "a.rec").exists()
        files.commit()
    assert entries(out) == sorted([MARK, MARK + ".lock", *NAMES])
    assert (out / "a.rec").read_text() == "a.rec"
    assert _nephrun.marked_names(str(out), MARK) == NAMES


@pytest.mark.parametrize("state", ["users-folder", "a-file", "unlisted-target"])
def test_a_folder_or_a_target_of_the_users_is_refused_untouched(tmp_path, state):
    out = tmp_path / "out"
    if state == "a-file":
        out.write_text("mine")
    else:
        out.mkdir()
        (out / "a.rec").write_text("mine")
        if state == "unlisted-target":
            (out / MARK).write_text("made by pytest\n")
    before = entries(tmp_path) + (entries(out) if out.is_dir() else [])
    with pytest.raises(_nephrun.FolderRefused) as refused:
        _nephrun.FileSet(str(out), MARK, "pytest", NAMES)
    assert isinstance(refused.value, OSError)
    message = {
        "users-folder": f"the folder {out} holds files that pytest did not make (it has no {MARK})",
        "a-file": f"{out} is not a folder",
        "unlisted-target": f"{out}/a.rec is a file that pytest did not make ({MARK} does not list it)",
    }[state]
    assert message in str(refused.value)
    after = entries(tmp_path) + (entries(out) if out.is_dir() else [])
    assert [e for e in after if e != MARK + ".lock"] == before
    if out.is_dir():
        assert (out / "a.rec").read_text() == "mine"


def test_a_second_writer_is_refused_naming_the_holder(tmp_path):
    out = tmp_path / "out"
    first = _nephrun.FileSet(str(out), MARK, "pytest", NAMES)
    with pytest.raises(_nephrun.FolderRefused) as refused:
        _nephrun.FileSet(str(out), MARK, "pytest", NAMES)
    assert (f"the folder {out} is in use by pytest on host {socket.gethostname()}, process {os.getpid()}"
            in str(refused.value))
    assert os.path.isdir(first.temporary)
    first.discard()
    # A folder the set made goes with it.
    assert not out.exists()
