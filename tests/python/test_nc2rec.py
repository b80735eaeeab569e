"""nephrun.nc2rec: nc2rec's conversion in this process, writing the files the
command writes and refusing with the command's words."""
import threading

import pytest

import nephrun
from conftest import tool


def files(folder):
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir()) if p.is_file() and not p.name.endswith(".lock")}


def test_writes_what_the_command_writes(export, tmp_path):
    done = tool("nc2rec", export, "-o", tmp_path / "cli", "--density", "4", "--threads", "2", "--time-step", "1800")
    written = nephrun.nc2rec(export, tmp_path / "py", density=4, threads=2, time_step=1800)
    assert files(tmp_path / "py") == files(tmp_path / "cli")
    assert written.folder == tmp_path / "py" and written.steps == 3 and written.grid == (65, 32)
    assert len(written.levels) == 12
    # The commands that go on from it, as the command prints them.
    as_cli = lambda text: text.replace(str(tmp_path / "py"), str(tmp_path / "cli"))
    assert done.stdout == as_cli(written.run_command) + "\n"
    assert f"nc2rec: the run's outputs with the source's dates: {as_cli(written.export_command)}\n" in done.stderr


@pytest.mark.parametrize("options, argv", [
    (dict(lid=200000), ["--lid", "200000"]),
    (dict(lay=7), ["--lay", "7"]),
    (dict(density=9), ["--density", "9"]),
    (dict(threads=0), ["--threads", "0"]),
    (dict(time_step=0), ["--time-step", "0"]),
    (dict(land_above=1.5), ["--land-above", "1.5"]),
    (dict(coord="XYZ"), ["--coord", "XYZ"]),
    (dict(levels=[]), ["--levels", ""]),
    (dict(levels="10,,20"), ["--levels", "10,,20"]),
    (dict(hybrid="A"), ["--hybrid", "A"]),
    (dict(hybrid=("a", "b", -5.0)), ["--hybrid", "a,b,-5.0"]),
    (dict(units={"ta": ""}), ["--units", "ta="]),
    (dict(gc_constant="sea"), ["--gc-constant", "sea"]),
    (dict(gc="GC", gc_constant="land"), ["--gc", "GC", "--gc-constant", "land"]),
], ids=lambda v: " ".join(v) if isinstance(v, list) else None)
def test_options_refused_in_the_commands_words(export, tmp_path, options, argv):
    done = tool("nc2rec", export, "-o", tmp_path / "cli", *argv, check=False)
    assert done.returncode == 2
    with pytest.raises(ValueError) as refused:
        nephrun.nc2rec(export, tmp_path / "py", **options)
    assert done.stderr.splitlines()[0] == f"nc2rec: {refused.value}"
    assert not (tmp_path / "py").exists() and not (tmp_path / "cli").exists()


@pytest.mark.parametrize("case", ["missing variable", "no such file", "folder of the user's"])
def test_a_conversion_refused_writes_nothing_and_says_why_as_the_command(export, tmp_path, case):
    options, argv, inputs = {}, [], [export]
    if case == "missing variable":
        options, argv = dict(temp="nosuch", shum="nothing"), ["--temp", "nosuch", "--shum", "nothing"]
    elif case == "no such file":
        inputs = [tmp_path / "gone.nc"]
    for name in ("cli", "py"):
        if case == "folder of the user's":
            (tmp_path / name).mkdir()
            (tmp_path / name / "temp.rec").write_text("the user's")
    done = tool("nc2rec", *inputs, "-o", tmp_path / "cli", *argv, check=False)
    assert done.returncode == 1
    with pytest.raises(nephrun.ConversionError) as refused:
        nephrun.nc2rec(inputs, tmp_path / "py", **options)
    assert done.stderr == f"nc2rec: {refused.value}\n".replace(str(tmp_path / "py"), str(tmp_path / "cli"))
    if case == "folder of the user's":
        assert [p.name for p in (tmp_path / "py").iterdir()] == ["temp.rec"]
        assert (tmp_path / "py" / "temp.rec").read_text() == "the user's"
    else:
        assert not (tmp_path / "py").exists()


def test_conversions_from_threads_at_once_write_each_its_history(export, tmp_path):
    tool("nc2rec", export, "-o", tmp_path / "cli")
    errors = []

    def convert(k):
        try:
            nephrun.nc2rec(export, tmp_path / f"py{k}")
        except Exception as e:  # noqa: BLE001 - shown by the assertion below
            errors.append(e)

    threads = [threading.Thread(target=convert, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for k in range(4):
        assert files(tmp_path / f"py{k}") == files(tmp_path / "cli")
