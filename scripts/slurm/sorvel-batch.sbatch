#!/usr/bin/env bash
# Slurm array job: each task runs sorvel-batch on its own share of the frames.
#
#   sbatch --array=0-$((N-1)) scripts/slurm/sorvel-batch.sbatch [sorvel-batch options] DATASET_ROOT
#
# Task i takes shard i of N (the array must be 0 to N-1). The tasks write
# partial logs; once all of them have finished, join the logs with
#
#   sorvel-batch --merge-shards N [the same scope options] DATASET_ROOT
#
# for example as a job that waits for the array:
#   sbatch --dependency=afterok:ARRAY_JOB_ID --wrap "sorvel-batch --merge-shards N ..."
#
# SORVEL_BATCH names the program when it is not on PATH. Frames run on every
# CPU the task is given (--cpus-per-task), or on every core of the node.
#SBATCH --job-name=sorvel-batch
#SBATCH --output=sorvel-batch-%A_%a.out
set -euo pipefail

if [ -z "${SLURM_ARRAY_TASK_ID:-}" ] || [ -z "${SLURM_ARRAY_TASK_COUNT:-}" ]; then
  echo "sorvel-batch.sbatch: submit it as an array job: sbatch --array=0-N ..." >&2
  exit 2
fi
if [ "${SLURM_ARRAY_TASK_MIN:-0}" != 0 ]; then
  echo "sorvel-batch.sbatch: the array must start at 0 (--array=0-N)" >&2
  exit 2
fi

exec "${SORVEL_BATCH:-sorvel-batch}" --jobs "${SLURM_CPUS_PER_TASK:-0}" \
  --shard "$SLURM_ARRAY_TASK_ID/$SLURM_ARRAY_TASK_COUNT" "$@"
