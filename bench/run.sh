#!/usr/bin/env bash
# Builds micgrab, camgrab, the stand-in camera and the bench fixtures into build-bench/, then
# measures them against their peers (bench/bench.py) and writes bench/RESULTS.md. Options go to
# bench.py (--rounds N, --hog-rounds N, --video-rounds N, --camera-rounds N, --thread-rounds N,
# --peer-rounds N, --peer-long-rounds N, --camgrab-before BIN, --peers-only, --quick,
# --camera-only, --check-rounds N, --checks-only, --no-callgrind). Exits 1 when a bound of
# bench_checks.py is exceeded.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-bench"

"$root/scripts/install-packages.sh" build bench

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DGRABBERS_BENCH=ON >&2
cmake --build "$build" -j "$(nproc)" \
  --target micgrab camgrab fake_v4l2 bench_bare_loop bench_pipeline bench_preview_from_file \
  bench_camgrab_threads bench_writers >&2

export FAKE_V4L2="$build/fake_v4l2/libfake_v4l2.so"
PYTHONDONTWRITEBYTECODE=1 exec python3 "$root/bench/bench.py" --bin "$build/bin" "$@"
