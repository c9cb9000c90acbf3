#!/usr/bin/env bash
# Runs the frame decode's libFuzzer target (tests/fuzz) for some minutes (--minutes N, 5 unless
# told) from a copy of its regression corpus, at a camera's 640x480, and writes its figures
# (inputs run, their rate, coverage, peak memory, crashes, timeouts and memory blow-ups found)
# to its section of bench/RESULTS.md. An input that fails is kept, and named, in a scratch
# folder; exits 1 then.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-fuzz"
minutes=5
while (($#)); do
  case "$1" in
    --minutes) minutes=$2; shift 2 ;;
    *) echo "fuzz_decode.sh: unknown option '$1' (--minutes N)" >&2; exit 2 ;;
  esac
done

"$root/scripts/install-packages.sh" build test
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >&2
cmake --build "$build" -j "$(nproc)" --target fuzz_jpeg_decode >&2
fuzzer="$build/tests/fuzz/fuzz_jpeg_decode"
if [[ ! -x "$fuzzer" ]]; then
  echo "fuzz_decode.sh: clang++ cannot build a libFuzzer target here (is libclang-rt-dev installed?)" >&2
  exit 1
fi

work=$(mktemp -d /tmp/fuzz-decode-XXXXXX)
cp -r "$root/tests/fuzz/corpus/jpeg_decode" "$work/corpus"
seeds=$(find "$work/corpus" -type f | wc -l)
started=$(date -u '+%Y-%m-%d %H:%M UTC')
load=$(cut -d' ' -f1-3 /proc/loadavg)
status=0
# A frame taking more than 2 s, or a decode taking more than 1 GiB, is a finding too.
"$fuzzer" -max_total_time=$((minutes * 60)) -timeout=2 -rss_limit_mb=1024 -max_len=65536 \
  -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" 2>"$work/log" || status=$?

last=$(grep -E '^#[0-9]+' "$work/log" | tail -1)
stat() { sed -n "s/^stat::$1: *//p" "$work/log"; }
field() { sed -n "s/.* $1: *\([^ ]*\).*/\1/p" <<<"$last"; }
found() { find "$work" -maxdepth 1 -name "$1-*" | wc -l; }
crashes=$(found crash) timeouts=$(found timeout) ooms=$(found oom)
section=$(cat <<SECTION
## The frame decode under libFuzzer

Written by \`bench/fuzz_decode.sh --minutes $minutes\`: the decode of a camera's JPEG frame
(\`camgrab/jpeg_decode.cpp\`, agreed size 640x480) built with clang's libFuzzer,
AddressSanitizer and UndefinedBehaviorSanitizer, from the $seeds inputs of
\`tests/fuzz/corpus/jpeg_decode\`, one process, inputs up to 64 KiB, 2 s and 1 GiB each. Only
camgrab's own code is instrumented for coverage: Debian's libjpeg-turbo is not, so "coverage"
counts edges of the wrapper (the paths out of the header checks and the decoder's errors), while
the library's own code is reached uninstrumented, with the sanitizers watching what it reads and
writes of camgrab's memory. Without the library's edges the corpus shrinks to small frames that
reach the wrapper's paths; a search of libjpeg-turbo's own paths needs it built with coverage.

- Date: $started; load average before: $load
- Inputs run: $(stat number_of_executed_units) in $minutes min, $(stat average_exec_per_sec) a second
- Coverage: $(field cov) edges, $(field ft) features; corpus at the end $(field corp) (inputs/bytes: libFuzzer keeps the
  smallest input that reaches each feature)
- Peak memory: $(stat peak_rss_mb) MB
- Crashes: $crashes; timeouts: $timeouts; memory blow-ups: $ooms
SECTION
)
echo "$section"
python3 - "$root/bench/RESULTS.md" "$section" <<'PYTHON'
import sys
path, section = sys.argv[1], sys.argv[2].split("\n")
heading = section[0]
with open(path) as f:
    text = f.read().split("\n")
if heading not in text:
    while text and not text[-1]:
        text.pop()
    text += ["", heading]
start = text.index(heading)
end = next((i for i in range(start + 1, len(text)) if text[i].startswith("## ")), len(text))
tail = [""] if end < len(text) else []
with open(path, "w") as f:
    f.write("\n".join(text[:start] + section + tail + text[end:]).rstrip("\n") + "\n")
PYTHON
if ((crashes + timeouts + ooms > 0 || status != 0)); then
  echo "fuzz_decode.sh: failing inputs kept in $work (its log: $work/log)" >&2
  exit 1
fi
rm -rf "$work"
