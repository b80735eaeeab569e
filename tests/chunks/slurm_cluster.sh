#!/usr/bin/env bash
# A single-node Slurm cluster for the tests, as plain processes of root on
# loopback addresses, everything in one folder:
#   slurm_cluster.sh start DIR CTLD_PORT SLURMD_PORT   (then SLURM_CONF=DIR/slurm.conf)
#   slurm_cluster.sh stop DIR                           (by the daemons' pid files)
set -euo pipefail
cmd=$1 dir=$2

# Alive: not gone and not a zombie waiting for a parent that does not reap.
alive() { kill -0 "$1" 2>/dev/null && [ "$(cut -d ' ' -f 3 "/proc/$1/stat" 2>/dev/null)" != Z ]; }

stop() {
  for f in "$dir/slurmd.pid" "$dir/slurmctld.pid" "$dir/munge/munged.pid"; do
    [ -s "$f" ] || continue
    pid=$(cat "$f")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do alive "$pid" || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$f"
  done
}

if [ "$cmd" = stop ]; then
  stop
  exit 0
fi

ctld_port=$3 slurmd_port=$4
# Descriptors the caller left open (its pipes among them) would live on in
# the daemons, and a caller reading to the end of its pipes would wait for
# them.
for fd in $(ls /proc/$$/fd); do
  if [ "$fd" -gt 2 ]; then eval "exec $fd>&-" 2>/dev/null || true; fi
done
# munged refuses folders that others may write to.
mkdir -p "$dir/munge" "$dir/spool" "$dir/state"
chmod 0755 "$dir" "$dir/munge"
mungekey --create --force --keyfile="$dir/munge/munge.key"
chmod 0600 "$dir/munge/munge.key"
munged --force --socket="$dir/munge/socket" --key-file="$dir/munge/munge.key" \
  --pid-file="$dir/munge/munged.pid" --log-file="$dir/munge/munged.log" --seed-file="$dir/munge/seed" \
  </dev/null >/dev/null 2>&1

node=$(slurmd -C | head -n 1 | sed 's/^NodeName=[^ ]* //')
cat >"$dir/slurm.conf" <<CONF
ClusterName=nephruntest
SlurmctldHost=localhost(127.0.0.1)
SlurmUser=root
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
ReturnToService=2
MinJobAge=5
SchedulerParameters=batch_sched_delay=0
DependencyParameters=kill_invalid_depend
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
NodeName=localhost NodeAddr=127.0.0.1 $node State=UNKNOWN
PartitionName=debug Nodes=localhost Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF="$dir/slurm.conf"
trap 'stop' ERR
# The daemons keep no descriptor of the caller's: it may wait for its pipes.
slurmctld -f "$SLURM_CONF" -i </dev/null >/dev/null 2>&1
slurmd -f "$SLURM_CONF" -N localhost </dev/null >/dev/null 2>&1
for _ in $(seq 300); do
  [ "$(sinfo -h -o %T 2>/dev/null)" = idle ] && exit 0
  sleep 0.1
done
echo "the node did not become idle; see $dir/slurmctld.log and $dir/slurmd.log" >&2
stop
exit 1
