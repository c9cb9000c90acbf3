#!/usr/bin/env bash
# Installs what is missing for building (and, with --test, for testing), then builds into build/.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

groups=(build)
options=()
if [[ "${1:-}" == "--test" ]]; then
  groups+=(test)
  options+=(-DBUILD_TESTING=ON)
elif ! "$root/scripts/install-packages.sh" --installed test; then
  # The tests need GoogleTest and Python, which only the test group installs: without them
  # the programs are built alone. Once the tests have been set up they stay in the build.
  options+=(-DBUILD_TESTING=OFF)
fi
"$root/scripts/install-packages.sh" "${groups[@]}"

cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >&2
cmake --build "$root/build" -j "$(nproc)" >&2
