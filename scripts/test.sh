#!/usr/bin/env bash
# Sets up and builds, then runs the whole test suite. Every test that needs an audio server or a
# display starts its own private one and stops it again, and removes the folders it made; a server
# or a file a test leaves behind is removed here and fails the run.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" --test

# The tests make their folders under TMPDIR, and whatever they start carries GRABBERS_TEST_RUN, so
# only this run's leftovers are looked for, even where other work uses /tmp and runs servers too.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/grabbers-test.XXXXXX")
export TMPDIR=$scratch GRABBERS_TEST_RUN=$scratch

servers='pulseaudio|pacat|paplay|parec|pipewire|pipewire-pulse|wireplumber|pw-play|dbus-daemon'
servers="^([^ ]*/)?($servers|Xvfb|tmux|strace|micgrab|camgrab|camgrab_from_file)( |:|\$)"
running() {
  local pid
  for pid in $(pgrep -f "$servers"); do
    if tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qxF "GRABBERS_TEST_RUN=$scratch"; then
      echo "$pid"
    fi
  done
}

status=0
(cd "$root/build" && ctest --output-on-failure -j "$(nproc)" "$@") || status=$?

# A test that cannot run here (no strace, no tmpfs) skips itself and says why: named here, as
# ctest counts such a test as passed.
skipped=$(grep -E "\.\.\. skipped |^\[  SKIPPED \] [A-Za-z]" \
  "$root/build/Testing/Temporary/LastTest.log" 2>/dev/null || true)
if [[ -n "$skipped" ]]; then
  echo "test.sh: skipped on this machine:" >&2
  echo "$skipped" >&2
fi

left=$(running)
if [[ -n "$left" ]]; then
  # Children told to go when their test ended may need a moment.
  sleep 2
  left=$(running)
fi
if [[ -n "$left" ]]; then
  echo "test.sh: the tests left these running; ending them:" >&2
  ps -o pid=,args= -p $left >&2 || true
  kill $left 2>/dev/null || true
  status=1
fi

# A test ended by its timeout may leave a small disk of its own mounted.
mounts=$(awk -v under="$scratch/" 'index($5, under) == 1 { print $5 }' /proc/self/mountinfo)
if [[ -n "$mounts" ]]; then
  echo "test.sh: the tests left these mounted; unmounting them:" >&2
  echo "$mounts" >&2
  sort -r <<<"$mounts" | xargs -r -d '\n' umount -l
  status=1
fi
left=$(find "$scratch" -mindepth 1 -maxdepth 1 -printf '%f\n')
if [[ -n "$left" ]]; then
  echo "test.sh: the tests left these in ${scratch%/*}; removing them:" >&2
  echo "$left" >&2
  status=1
fi
rm -rf "$scratch"
exit "$status"
