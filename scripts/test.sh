#!/usr/bin/env bash
# Sets up and builds, then runs the whole test suite. Every test that needs an audio server or a
# display starts its own private one and stops it again; what a test leaves running is ended here
# and fails the run.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" --test

servers='^(pulseaudio|pacat|paplay|pipewire|pipewire-pulse|wireplumber|pw-play|dbus-daemon|Xvfb|tmux: server)'
running() { pgrep -f "$servers" | sort || true; }
before=$(running)

status=0
(cd "$root/build" && ctest --output-on-failure -j "$(nproc)" "$@") || status=$?

left=$(comm -13 <(echo "$before") <(running))
if [[ -n "$left" ]]; then
  # Children told to go when their test ended may need a moment.
  sleep 2
  left=$(comm -13 <(echo "$before") <(running))
fi
if [[ -n "$left" ]]; then
  echo "test.sh: the tests left these running; ending them:" >&2
  ps -o pid=,args= -p $left >&2 || true
  kill $left 2>/dev/null || true
  status=1
fi
exit "$status"
