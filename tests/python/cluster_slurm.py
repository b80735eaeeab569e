"""nephrun.diagnose on Dask workers that Slurm starts: a single-node Slurm
cluster of the tests' own (tests/chunks/slurm_cluster.sh, on loopback), a
Dask scheduler in this process, and `srun dask-worker` in a job of two
tasks, as the README shows it. The dataset they compute is the one Dask's
threads compute here.

Run on its own (its daemons take a while to start): not a test_*.py file,
so the Python suite's collection passes over it."""
import os
import shutil
import socket
import subprocess
import sys

import pytest
import xarray as xr

import nephrun
from conftest import ROOT
from test_diagnose import same, write_case

SCRIPT = ROOT / "tests" / "chunks" / "slurm_cluster.sh"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def slurm(tmp_path_factory):
    if not shutil.which("slurmctld") or not shutil.which("munged"):
        subprocess.run([str(ROOT / "tools" / "deps.sh")], check=True)
    folder = tmp_path_factory.mktemp("slurm")
    ctld = free_port()
    slurmd = free_port()
    while slurmd == ctld:
        slurmd = free_port()
    started = subprocess.run(["/bin/bash", str(SCRIPT), "start", str(folder), str(ctld), str(slurmd)],
                             capture_output=True, text=True, timeout=120)
    try:
        assert started.returncode == 0, f"the single-node cluster did not start:\n{started.stdout}{started.stderr}"
        yield dict(os.environ, SLURM_CONF=str(folder / "slurm.conf"))
    finally:
        subprocess.run(["/bin/bash", str(SCRIPT), "stop", str(folder)], timeout=60)


def test_dask_workers_started_by_srun_give_the_same_dataset(slurm, tmp_path):
    distributed = pytest.importorskip("distributed")
    path = write_case(tmp_path / "sigma.nc", "sigma", times=4)
    with xr.open_dataset(path, chunks={"time": 2}) as ds:
        here = nephrun.diagnose(ds).compute(scheduler="threads")
    with distributed.LocalCluster(n_workers=0, scheduler_port=free_port(), host="127.0.0.1",
                                  dashboard_address=None) as cluster:
        # The workers' Python finds the package where this one does.
        env = dict(slurm, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        workers = subprocess.Popen(
            ["srun", "--ntasks", "2", "--cpus-per-task", "1", "--job-name", "dask-workers",
             shutil.which("dask-worker") or "dask-worker", cluster.scheduler_address, "--nthreads", "1",
             "--no-dashboard", "--local-directory", str(tmp_path / "workers")],
            env=env, stdout=subprocess.DEVNULL, stderr=open(tmp_path / "workers.log", "w"))
        try:
            with distributed.Client(cluster) as client:
                client.wait_for_workers(2, timeout=120)
                with xr.open_dataset(path, chunks={"time": 1}) as ds:
                    there = nephrun.diagnose(ds).compute()
                hosts = client.run(lambda: os.environ.get("SLURM_JOB_NAME"))
        finally:
            workers.terminate()
            try:
                workers.wait(timeout=30)
            except subprocess.TimeoutExpired:
                workers.kill()
                workers.wait()
    assert sorted(hosts.values()) == ["dask-workers", "dask-workers"], (tmp_path / "workers.log").read_text()
    same(there, here)
