#!/usr/bin/env bash
# Installs what is missing for building (and, with --test, for testing), then builds into build/.
# With --sanitize it installs what the tests need and builds the sanitizer builds instead:
# build-asan/ (AddressSanitizer and UndefinedBehaviorSanitizer) and build-tsan/ (ThreadSanitizer).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

groups=(build)
options=()
builds=("build=")
case "${1:-}" in
  --test)
    groups+=(test)
    options+=(-DBUILD_TESTING=ON)
    ;;
  --sanitize)
    groups+=(test)
    options+=(-DBUILD_TESTING=ON)
    builds=("build-asan=address" "build-tsan=thread")
    ;;
  *)
    if ! "$root/scripts/install-packages.sh" --installed test; then
      # The tests need GoogleTest and Python, which only the test group installs: without them
      # the programs are built alone. Once the tests have been set up they stay in the build.
      options+=(-DBUILD_TESTING=OFF)
    fi
    ;;
esac
"$root/scripts/install-packages.sh" "${groups[@]}"

for build in "${builds[@]}"; do
  folder=$root/${build%%=*}
  cmake -S "$root" -B "$folder" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" \
    -DGRABBERS_SANITIZE="${build#*=}" >&2
  cmake --build "$folder" -j "$(nproc)" >&2
done
