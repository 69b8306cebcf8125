#!/usr/bin/env bash
# Slurm array job: each task runs sorvel-batch on its own share of the frames.
#
#   sbatch --array=0-$((N-1)) scripts/slurm/sorvel-batch.sbatch [sorvel-batch options] DATASET_ROOT
#
# Task i takes shard i of N. Shards split the frames by their path below the
# scan root, so tasks on machines that list directories differently still
# share them out exactly. The tasks write partial logs; once all of them have
# finished, join the logs with
#
#   sorvel-batch --merge-shards N [the same scope options] DATASET_ROOT
#
# for example as a job that waits for the array:
#   sbatch --dependency=afterok:ARRAY_JOB_ID --wrap "sorvel-batch --merge-shards N ..."
# The merge refuses, naming them, frames that no shard logged.
#
# To run some tasks of an array of N again (a node lost, a time limit), give
# the number of shards in SORVEL_SHARDS and keep what they stored:
#   sbatch --array=3,17 --export=ALL,SORVEL_SHARDS=N scripts/slurm/sorvel-batch.sbatch --resume ...
#
# SORVEL_BATCH names the program when it is not on PATH. A task runs as many
# frames at once as it has CPUs (--cpus-per-task), each frame on one core;
# --jobs among the options chooses fewer frames with more cores each.
#SBATCH --job-name=sorvel-batch
#SBATCH --output=sorvel-batch-%A_%a.out
set -euo pipefail

if [ -z "${SLURM_ARRAY_TASK_ID:-}" ] || [ -z "${SLURM_ARRAY_TASK_COUNT:-}" ]; then
  echo "sorvel-batch.sbatch: submit it as an array job: sbatch --array=0-N ..." >&2
  exit 2
fi
shards=${SORVEL_SHARDS:-}
if [ -z "$shards" ]; then
  if [ "${SLURM_ARRAY_TASK_MIN:-0}" != 0 ]; then
    echo "sorvel-batch.sbatch: the array must start at 0 (--array=0-N), or SORVEL_SHARDS give the shard count" >&2
    exit 2
  fi
  shards=$SLURM_ARRAY_TASK_COUNT
fi

exec "${SORVEL_BATCH:-sorvel-batch}" --shard "$SLURM_ARRAY_TASK_ID/$shards" "$@"
