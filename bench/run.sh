#!/usr/bin/env bash
# Builds micgrab, camgrab's core and the bench fixtures into build-bench/, then measures them
# against their peers (bench/bench.py) and writes bench/RESULTS.md. Options go to bench.py
# (--rounds N, --hog-rounds N, --video-rounds N, --no-callgrind).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-bench"

"$root/scripts/install-packages.sh" build bench

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DGRABBERS_BENCH=ON >&2
cmake --build "$build" -j "$(nproc)" \
  --target micgrab bench_bare_loop bench_pipeline bench_preview_from_file >&2

PYTHONDONTWRITEBYTECODE=1 exec python3 "$root/bench/bench.py" --bin "$build/bin" "$@"
