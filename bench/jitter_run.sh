#!/usr/bin/env bash
# Builds camgrab and the stand-in camera into build-bench/, then records 10 minutes of a camera
# whose stamps jitter beside a loaded machine (bench/jitter_run.py; its options pass through:
# --minutes N, --jitter PERCENT, --fps N, --load N).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-bench"

"$root/scripts/install-packages.sh" build bench

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DGRABBERS_BENCH=ON >&2
cmake --build "$build" -j "$(nproc)" --target camgrab fake_v4l2 >&2

export FAKE_V4L2="$build/fake_v4l2/libfake_v4l2.so"
PYTHONDONTWRITEBYTECODE=1 exec python3 "$root/bench/jitter_run.py" --bin "$build/bin" "$@"
