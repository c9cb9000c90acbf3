#!/usr/bin/env bash
# Installs what is missing for building (and, with --test, for testing), then builds into build/.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

groups=(build)
if [[ "${1:-}" == "--test" ]]; then
  groups+=(test)
fi
"$root/scripts/install-packages.sh" "${groups[@]}"

cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
cmake --build "$root/build" -j "$(nproc)" >&2
