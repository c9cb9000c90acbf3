#!/usr/bin/env bash
# Builds camgrab and the stand-in camera plain into build-bench/ and with AddressSanitizer into
# build-bench-asan/, then makes a few hundred short randomized runs of both beside a loaded
# machine (bench/frame_loss_runs.py; its options pass through: --runs N, --parallel N,
# --seconds S, --seed N, --load N) and writes their table into bench/RESULTS.md.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

"$root/scripts/install-packages.sh" build bench

for build in "build-bench=" "build-bench-asan=address"; do
  folder=$root/${build%%=*}
  cmake -S "$root" -B "$folder" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    -DGRABBERS_BENCH=ON -DGRABBERS_SANITIZE="${build#*=}" >&2
  cmake --build "$folder" -j "$(nproc)" --target camgrab fake_v4l2 >&2
done

export FAKE_V4L2="$root/build-bench/fake_v4l2/libfake_v4l2.so"
PYTHONDONTWRITEBYTECODE=1 exec python3 "$root/bench/frame_loss_runs.py" \
  --bin "$root/build-bench/bin" --preload "$FAKE_V4L2" \
  --asan "$root/build-bench-asan/bin" \
  --asan-preload "$root/build-bench-asan/fake_v4l2/libfake_v4l2.so" \
  --results "$root/bench/RESULTS.md" "$@"
