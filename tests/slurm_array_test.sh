#!/usr/bin/env bash
# The Slurm array script run for real: brings up a single-node Slurm (munge,
# slurmctld, slurmd) in a temporary directory, runs a sharded batch over a
# generated recording category as an array job, joins the shards' logs, and
# checks the result against a one-job run. Stops everything it started.
#   slurm_array_test.sh SORVEL_BATCH MAKE_SAMPLE_DATASET SBATCH_SCRIPT
# Exit 77 (skipped) without the Slurm and munge programs or without root.
set -euo pipefail
batch=$1 make_sample=$2 script=$3
shards=4

for tool in munged mungekey slurmctld slurmd sbatch squeue scancel python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is not installed (scripts/install-deps)"; exit 77; }
done
[ "$(id -u)" -eq 0 ] || { echo "skipped: the single-node Slurm here runs as root"; exit 77; }

work=$(mktemp -d /tmp/sorvel_slurm_XXXXXX)
chmod 0711 "$work"   # munge's socket directory must be reachable
munged_pid="" slurmctld_pid="" slurmd_pid=""

stop() {
  set +e
  if [ -n "$slurmctld_pid" ]; then
    timeout 5 scancel --quiet --name=sorvel-batch >/dev/null 2>&1
    for _ in $(seq 50); do
      queue=$(timeout 5 squeue --noheader 2>/dev/null) || break
      [ -z "$queue" ] && break
      sleep 0.2
    done
  fi
  for pid in "$slurmd_pid" "$slurmctld_pid" "$munged_pid"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap stop EXIT
trap 'exit 1' INT TERM

fail() { echo "FAIL: $*" >&2; for f in "$work"/log/*; do echo "== $f"; tail -20 "$f"; done >&2; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

mkdir -p "$work/munge" "$work/state" "$work/spool" "$work/log" "$work/out"
chmod 0711 "$work/munge"
mungekey --create --keyfile="$work/munge/munge.key" >/dev/null
chmod 0400 "$work/munge/munge.key"
munged -F --key-file="$work/munge/munge.key" --socket="$work/munge/socket" \
  --pid-file="$work/munge/munged.pid" --log-file="$work/log/munged.log" \
  --seed-file="$work/munge/seed" --force >>"$work/log/munged.log" 2>&1 &
munged_pid=$!

ctld_port=$(free_port)
slurmd_port=$(free_port)
while [ "$slurmd_port" = "$ctld_port" ]; do slurmd_port=$(free_port); done
node=$(hostname -s)   # slurmctld only runs on the host its configuration names
memory=$(( $(free -m | awk '/^Mem:/ {print $2}') / 4 ))
export SLURM_CONF="$work/slurm.conf"
cat >"$SLURM_CONF" <<CONF
ClusterName=sorveltest
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$work/munge/socket
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/log/slurmctld.log
SlurmdLogFile=$work/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
MpiDefault=none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerParameters=batch_sched_delay=0
MinJobAge=4
ReturnToService=2
SlurmdParameters=config_overrides
MailProg=/bin/true
NodeName=$node NodeAddr=127.0.0.1 CPUs=2 RealMemory=$memory State=UNKNOWN
PartitionName=batch Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF

for _ in $(seq 50); do [ -S "$work/munge/socket" ] && break; sleep 0.1; done
[ -S "$work/munge/socket" ] || fail "munged did not start"
slurmctld -D -i >/dev/null 2>&1 &
slurmctld_pid=$!
slurmd -D -N "$node" >/dev/null 2>&1 &
slurmd_pid=$!
for _ in $(seq 100); do
  state=$(timeout 5 sinfo --noheader --Node --format=%t 2>/dev/null || true)
  [ "$state" = "idle" ] && break
  sleep 0.2
done
[ "$state" = "idle" ] || fail "the Slurm node did not come up (state '$state')"

# A small category of two recordings.
data="$work/data"
"$make_sample" "$data" --frames 3 --width 240 --height 120 --categories road:2 >/dev/null
category=road
root="$data/$category"

snapshot() {  # every stored file with its checksum, and the logs without their seconds
  (cd "$root" && find . -path '*/pcdStereo/*' -o -path '*/img25/*' | sort | xargs -r sha256sum)
  awk -F'\t' '{print $1 "\t" $3}' "$root/stereoToCloud.log"
  awk '{$5 = "S"; print}' "$root/principalCurvatures.log"
}

SORVEL_BATCH="$batch" sbatch --wait --array=0-$((shards - 1)) --output="$work/out/%a.out" \
  --export=ALL "$script" --scope scene --category "$category" "$data" >"$work/log/sbatch.txt" 2>&1 \
  || fail "sbatch --wait failed: $(cat "$work/log/sbatch.txt")"
for i in $(seq 0 $((shards - 1))); do
  [ -f "$work/out/$i.out" ] || fail "array task $i left no output"
  grep -q "^Batch: .* 0 failed" "$work/out/$i.out" || fail "array task $i did not store all its frames"
done
# Task 1 is taken as killed after its first frame: its partial logs keep that
# frame's lines only, and its second frame's normals are cut short. The
# merge then names the frame no shard logged; the task run again with
# --resume keeps the frame it had stored completely and redoes the other.
part1="$root/stereoToCloud.log.shard-1-of-$shards"
[ "$(wc -l <"$part1")" -eq 2 ] || fail "task 1 did not log two frames"
lost=$(tail -1 "$part1" | cut -f1)
lost_cloud=$(tail -1 "$part1" | cut -f3)
truncate -s 1000 "${lost_cloud%.pcd}_01_normals_r10.pcd"
for part in "$root"/*.shard-1-of-$shards; do
  grep -v -F "$lost" "$part" >"$part.kept" || true
  mv "$part.kept" "$part"
done
if "$batch" --merge-shards $shards --scope scene --category "$category" "$data" 2>"$work/log/merge.txt"; then
  fail "the merge went ahead without the lost frame"
fi
grep -q -F "sorvel-batch: 1 frame is in no shard's log ($lost); nothing merged" "$work/log/merge.txt" \
  || fail "the merge did not name the lost frame: $(cat "$work/log/merge.txt")"
SORVEL_BATCH="$batch" sbatch --wait --array=1 --output="$work/out/resumed.out" \
  --export=ALL,SORVEL_SHARDS=$shards "$script" --resume --scope scene --category "$category" "$data" \
  >"$work/log/sbatch-resume.txt" 2>&1 || fail "the resumed task failed: $(cat "$work/log/sbatch-resume.txt")"
grep -q "^Batch: 2 frames, 1 stored, 0 failed, 1 already stored" "$work/out/resumed.out" \
  || fail "the resumed task did not keep what was stored: $(grep '^Batch:' "$work/out/resumed.out")"
"$batch" --merge-shards $shards --scope scene --category "$category" "$data" || fail "the shards' logs were not joined"
sharded=$(snapshot)

find "$root" -name pcdStereo -o -name img25 | xargs rm -rf
rm -f "$root/stereoToCloud.log" "$root/principalCurvatures.log"
"$batch" --jobs 1 --scope scene --category "$category" "$data" >/dev/null 2>&1 || fail "the one-job run failed"
single=$(snapshot)

frames=$(wc -l <"$root/stereoToCloud.log")
[ "$frames" -eq 6 ] || fail "expected 6 frames in the run log, found $frames"
[ "$sharded" = "$single" ] || fail "the array job's result differs from the one-job run:
$(diff <(echo "$sharded") <(echo "$single"))"
echo "array job of $shards shards = one-job run ($frames frames)"
