#!/usr/bin/env bash
# Runs a command on the current X display under a window manager (openbox),
# as a user's desktop has one: windows get frames, and their first moves and
# resizes are answered late. Stops the window manager afterwards.
#   with_window_manager.sh COMMAND [ARGS...]
set -uo pipefail
command -v openbox >/dev/null 2>&1 || { echo "openbox is not installed (scripts/install-deps)"; exit 1; }
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
# Wait until it has taken the display: it sets its check window on the root.
for _ in $(seq 50); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  sleep 0.1
done
"$@"
rc=$?
kill "$wm" 2>/dev/null
wait "$wm" 2>/dev/null
exit $rc
