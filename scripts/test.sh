#!/usr/bin/env bash
# Sets up and builds, then runs the whole test suite. Every test that needs an audio server or a
# display starts its own private one and stops it again, and removes the folders it made; a server
# or a file a test leaves behind is removed here and fails the run.
#
# With --sanitize, the suite runs instead against the sanitizer builds, one after the other:
# build-asan/ (AddressSanitizer, its leak check and UndefinedBehaviorSanitizer) and build-tsan/
# (ThreadSanitizer). Any report fails the run; the libraries' own reports are suppressed in
# tests/sanitizers/.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
sanitize=0
if [[ "${1:-}" == "--sanitize" ]]; then
  sanitize=1
  shift
  "$root/scripts/setup.sh" --sanitize
else
  "$root/scripts/setup.sh" --test
fi

# Outside the tests' folder, which must end up empty.
reports=$(mktemp -d "${TMPDIR:-/tmp}/grabbers-sanitizer-reports.XXXXXX")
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
jobs=$(nproc)
suite() {
  local build=$1
  shift
  (cd "$root/$build" && ctest --output-on-failure -j "$jobs" "$@") || status=$?
  # A test that cannot run here (no strace, no tmpfs) skips itself and says why: named here, as
  # ctest counts such a test as passed.
  local skipped
  skipped=$(grep -E "\.\.\. skipped |^\[  SKIPPED \] [A-Za-z]" \
    "$root/$build/Testing/Temporary/LastTest.log" 2>/dev/null || true)
  if [[ -n "$skipped" ]]; then
    echo "test.sh: skipped on this machine ($build):" >&2
    echo "$skipped" >&2
  fi
}

if ((sanitize == 0)); then
  suite build "$@"
else
  # Reports go to files, named after the program, so that none is taken for the program's own
  # error line, and a test that expects exit status 1 cannot pass over one.
  logs="log_exe_name=1:print_suppressions=0"
  # A sanitized program needs several times the processor time: half as many tests side by side
  # load the machine about as the plain suite does, and camgrab still takes every frame in time.
  jobs=$(((jobs + 1) / 2))
  supp=$root/tests/sanitizers
  # Not run here:
  # - packaging: it packages and installs the build it runs in, and no sanitizer build ships.
  # - SlowDisk: it runs micgrab under strace, under which AddressSanitizer's leak check at exit
  #   cannot work; under ThreadSanitizer, the slowed start of a traced run lost the first block
  #   on Debian 13.
  # - under ThreadSanitizer, which makes every thread several times slower, the tests that time
  #   the end of a run: ServerLoss (a hung server must be left within 2 s) and QuietSource (the
  #   file's length against the time the run took, to 0.5 s); and the camera tests that need
  #   camgrab to keep pace with the camera from its first frames: FrameLoss (stamps up to a period
  #   late while camgrab is still slow from its start read as a lost frame) and KeyboardLayouts
  #   (a key while the camera sends nothing was not taken before the 10 s wait ran out).
  # AddressSanitizer and UndefinedBehaviorSanitizer share one runtime there, whose settings
  # each of them reads: the report file is named alike in both. The leak stacks are unwound in
  # full (fast_unwind_on_malloc=0), so that the libraries' frames leaks.supp matches are in them.
  ASAN_OPTIONS="$logs:log_path=$reports/asan:fast_unwind_on_malloc=0" \
    LSAN_OPTIONS="print_suppressions=0:suppressions=$supp/leaks.supp" \
    UBSAN_OPTIONS="$logs:log_path=$reports/asan:print_stacktrace=1" \
    suite build-asan -E '^packaging$|SlowDisk' "$@"
  # A suppressed race is still looked up first among the addresses of every race before it:
  # FFmpeg's encoder under GStreamer's writer copies each frame the main thread handed over
  # through GLib's queue, whose futexes ThreadSanitizer does not see, so every frame adds one, and
  # within seconds the writer's thread falls so far behind that the camera drops frames. The
  # suppressions still match each report.
  TSAN_OPTIONS="$logs:log_path=$reports/tsan:suppressions=$supp/threads.supp:suppress_equal_addresses=0" \
    suite build-tsan -E '^packaging$|SlowDisk|ServerLoss|QuietSource|FrameLoss|KeyboardLayouts' "$@"
  if [[ -n "$(ls -A "$reports")" ]]; then
    echo "test.sh: the sanitizers reported:" >&2
    for report in "$reports"/*; do
      echo "--- ${report##*/}" >&2
      # The start of the first report, and the summary line of each.
      { head -n 40 "$report"; tail -n +41 "$report" | grep -E "^SUMMARY: |runtime error: " || true; } >&2
    done
    status=1
  fi
fi
rm -rf "$reports"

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
