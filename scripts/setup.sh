#!/usr/bin/env bash
# Installs what is missing for building (and, with --test, for testing), then builds into build/.
# With --sanitize it installs what the tests need and builds the sanitizer builds instead:
# build-asan/ (AddressSanitizer and UndefinedBehaviorSanitizer) and build-tsan/ (ThreadSanitizer).
#
# It says one line for each step it has to take, and nothing when there is nothing to do; what
# apt and the build print goes to build/setup.log, whose end is shown when a step fails. With CI
# set (as CI systems set it), the tests' builds treat compiler warnings as errors.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

groups=(build)
options=()
builds=("build=")
werror=OFF
case "${1:-}" in
  --test)
    groups+=(test)
    options+=(-DBUILD_TESTING=ON)
    [[ -z "${CI:-}" ]] || werror=ON
    ;;
  --sanitize)
    groups+=(test)
    options+=(-DBUILD_TESTING=ON)
    builds=("build-asan=address" "build-tsan=thread")
    [[ -z "${CI:-}" ]] || werror=ON
    ;;
  *)
    if ! "$root/scripts/install-packages.sh" --installed test; then
      # The tests need GoogleTest and Python, which only the test group installs: without them
      # the programs are built alone. Once the tests have been set up they stay in the build.
      options+=(-DBUILD_TESTING=OFF)
    fi
    ;;
esac

mkdir -p "$root/build"
log=$root/build/setup.log
: >"$log"
shown_log=${log#"$PWD/"}

# Shows the errors in the log (a compiler's, CMake's, apt's), else its end.
failed() {
  if [[ -s "$log" ]]; then
    local errors
    errors=$(grep -E -m 10 -A 4 ': (fatal )?error:|CMake Error|^E: ' "$log" || true)
    if [[ -n "$errors" ]]; then
      echo "setup: $1 failed; the errors from its log ($shown_log):" >&2
      echo "$errors" >&2
    else
      echo "setup: $1 failed; the end of its log ($shown_log):" >&2
      tail -n 30 "$log" >&2
    fi
  fi
  exit 1
}

"$root/scripts/install-packages.sh" --log "$log" "${groups[@]}" || failed "installing packages"

# The build's lines go to the log; the step is named once, at the first file it makes.
log_build() {
  local said=0 line
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    if ((said == 0)) && [[ "$line" =~ ^\[\ *[0-9]+%\]\ (Building|Linking|Generating) ]]; then
      echo "setup: building in $1/ (log: $shown_log)" >&2
      said=1
    fi
  done
}

# Whether the build folder's cache already holds every NAME=VALUE of its arguments (-D...). A
# configured build is not configured again without need: the build itself does that when a
# CMakeLists.txt changed.
configured_with() {
  local cache=$1/CMakeCache.txt setting
  [[ -f "$cache" ]] || return 1
  shift
  for setting in "$@"; do
    setting=${setting#-D}
    # Of whatever type: a setting the project does not declare is kept as UNINITIALIZED.
    grep -qxE "${setting%%=*}:[A-Z]+=${setting#*=}" "$cache" || return 1
  done
}

for build in "${builds[@]}"; do
  name=${build%%=*}
  folder=$root/$name
  settings=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" -DGRABBERS_SANITIZE="${build#*=}"
    -DGRABBERS_WERROR="$werror")
  if ! configured_with "$folder" "${settings[@]}"; then
    echo "setup: configuring $name/ (log: $shown_log)" >&2
    cmake -S "$root" -B "$folder" "${settings[@]}" >>"$log" 2>&1 || failed "configuring $name"
  fi
  cmake --build "$folder" -j "$(nproc)" 2>&1 | log_build "$name" || failed "building $name"
done
