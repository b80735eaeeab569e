"""Damaged and foreign files: the whole fields before the damage open, with a
warning naming the file, the byte offset and the reason; a file that is not
a record file raises ValueError."""
import shutil
import struct

import numpy as np
import pytest

import nephrun
from nephrun.backend import DamagedFileWarning


def record_starts(path):
    """The byte offset of every record of a well-framed file, and its content length."""
    data = path.read_bytes()
    starts, at = [], 0
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        starts.append((at, length))
        at += 8 + length
    return starts


# Where a copy of the file is cut or spoiled, relative to field k (0-based):
# its label record (L) or data record (D); the fields that stay whole; and a
# word of the reason the warning must give.
DAMAGE = [
    ("cut inside the label's length marker", "L", "cut", 2, "length marker"),
    ("cut inside the label record", "L", "cut", 10, "ends"),
    ("cut after the label record", "D", "cut", 0, "no data record"),
    ("cut inside the data record", "D", "cut", 100, "ends"),
    ("cut inside the data record's trailing marker", "D", "tail", 2, "ends"),
    ("a trailing marker that differs", "D", "spoil-tail", 0, "differ"),
    ("a marker that is not whole words", "L", "spoil-head", 0, "whole number"),
]


@pytest.mark.parametrize("what, record, how, by, reason", DAMAGE, ids=[d[0] for d in DAMAGE])
def test_the_whole_fields_before_the_damage_open(history, tmp_path, what, record, how, by, reason):
    intact = history / "icld.rec"
    records = record_starts(intact)
    k = 17  # step 1 then holds its first 5 of 12 levels
    label_at, label_len = records[2 * k]
    data_at, data_len = records[2 * k + 1]
    at = label_at if record == "L" else data_at
    length = label_len if record == "L" else data_len
    damaged = tmp_path / "icld.rec"
    data = bytearray(intact.read_bytes())
    if how == "cut":
        data = data[: at + by]
    elif how == "tail":
        data = data[: at + 4 + length + by]
    elif how == "spoil-tail":
        data[at + 4 + length: at + 8 + length] = struct.pack(">I", length + 8)
    elif how == "spoil-head":
        data[at: at + 4] = struct.pack(">I", length + 3)
    damaged.write_bytes(bytes(data))

    with pytest.warns(DamagedFileWarning) as caught:
        ds = nephrun.open_dataset(damaged)
    (message,) = [str(w.message) for w in caught if w.category is DamagedFileWarning]
    assert str(damaged) in message and f"byte offset {at}" in message and reason in message, message

    whole = nephrun.open_dataset(intact).ICLD.values.reshape(-1, 32, 64)
    got = ds.ICLD.values.reshape(-1, 32, 64)
    np.testing.assert_array_equal(got[:k], whole[:k])
    assert np.isnan(got[k:]).all()  # the rest of the step the damage cut
    assert ds.ICLD.shape[0] == 2


def test_a_file_that_is_not_a_record_file(history, export, tmp_path):
    text = tmp_path / "notes.txt"
    text.write_text("a text file, not a history\n")
    empty = tmp_path / "empty.rec"
    empty.write_bytes(b"")
    for path, words in [(export, "not a packed record file"), (text, "not a packed record file"),
                        (empty, "no grid field")]:
        with pytest.raises(ValueError, match=words):
            nephrun.open_dataset(path)
    # One foreign file among good ones names itself.
    with pytest.raises(ValueError, match=str(export)):
        nephrun.open_dataset([history / "clds.rec", export])
    # A missing file is a FileNotFoundError and the extension's RecordError both.
    with pytest.raises(FileNotFoundError, match="cannot open") as missing:
        nephrun.open_dataset(tmp_path / "missing.rec")
    assert isinstance(missing.value, nephrun._nephrun.RecordError)
    with pytest.raises(OSError, match="directory"):
        nephrun.open_dataset(tmp_path)


def test_a_file_changed_after_opening_is_not_read_as_another_field(history, tmp_path):
    copy = tmp_path / "clds.rec"
    shutil.copyfile(history / "clds.rec", copy)
    ds = nephrun.open_dataset(copy)
    data = bytearray(copy.read_bytes())
    data[4 + 8: 4 + 16] = struct.pack(">q", 99999)  # the first field's step number
    copy.write_bytes(bytes(data))
    with pytest.raises(OSError, match="changed"):
        ds.CLDS.values
