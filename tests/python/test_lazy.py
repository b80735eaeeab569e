"""Laziness: opening a history reads its labels and nothing else, a field is
decoded when its values are asked for, and dask chunks of one step read that step's records.
Measured in bytes read (the record reader's own count, and the process's
read bytes from /proc/self/io), not in time."""
import numpy as np
import pytest
import xarray as xr

import nephrun
from nephrun import _nephrun
from conftest import make_history


def read_by_process():
    with open("/proc/self/io") as f:
        return int(next(line for line in f if line.startswith("rchar:")).split()[1])


class Reads:
    """Bytes read from record files by the package, and by the whole process, in a block."""

    def __enter__(self):
        self.records, self.process = _nephrun.record_bytes_read(), read_by_process()
        return self

    def __exit__(self, *exc):
        self.records = _nephrun.record_bytes_read() - self.records
        self.process = read_by_process() - self.process


@pytest.fixture(scope="module")
def long_history(tmp_path_factory):
    return make_history(tmp_path_factory.mktemp("long"), steps=24)


def field_bytes(path):
    """Byte size of every whole field of a file (label and data record), in file order."""
    fields, damage = _nephrun.index_file(str(path))
    assert damage is None
    return [end - offset for _, offset, end in fields]


def test_opening_reads_labels_and_decodes_nothing(long_history):
    path = long_history / "icld.rec"
    size = path.stat().st_size
    fields = len(field_bytes(path))
    with Reads() as opening:
        ds = nephrun.open_dataset(path)
    assert ds.ICLD.shape[:2] == (24, 12)
    # The package's index reads a label record and the data record's two
    # markers: 80 bytes a field (a field is 2 KiB here), and the file's last
    # marker.
    assert opening.records == 80 * fields + 4
    # And nothing else: the process as a whole reads the labels and the few
    # bytes of /proc/self/io that measure it, not a data record (2 KiB).
    assert opening.records <= opening.process < opening.records + 1024, \
        f"{opening.process} bytes read to open a file of {size} whose labels are {opening.records} bytes"


def test_one_field_reads_one_record(long_history):
    path = long_history / "icld.rec"
    ds = nephrun.open_dataset(path)
    sizes = field_bytes(path)
    with Reads() as one:
        values = ds.ICLD.isel(step=-1, level=5).values
    assert values.shape == (32, 64)
    # The fields lie step by step, level by level.
    assert one.records == sizes[23 * 12 + 5]
    assert one.process < 2 * sizes[0]


def test_dask_chunks_by_step_read_their_own_records(long_history):
    path = long_history / "icld.rec"
    ds = xr.open_dataset(path, engine=nephrun.RecordBackend, chunks={"step": 1})
    sizes = field_bytes(path)
    with Reads() as step:
        mean = ds.ICLD.isel(step=7).mean().compute()
    assert step.records == sum(sizes[7 * 12: 8 * 12])
    eager = nephrun.open_dataset(path).ICLD.values[7]
    assert float(mean) == pytest.approx(float(eager.mean()), rel=1e-12)
    with Reads() as everything:
        total = ds.ICLD.sum(("lat", "lon")).compute()
    assert everything.records == sum(sizes)
    np.testing.assert_allclose(total.values, nephrun.open_dataset(path).ICLD.values.sum(axis=(2, 3)), rtol=1e-12)
