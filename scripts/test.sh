#!/usr/bin/env bash
# Sets up and builds, then runs the whole test suite. Every test that needs an audio server or a
# display starts its own private one and stops it again.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" --test
cd "$root/build"
ctest --output-on-failure -j "$(nproc)" "$@"
