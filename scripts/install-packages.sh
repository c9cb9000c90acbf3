#!/usr/bin/env bash
# Installs the Debian packages of the named groups (build, test, bench) that are not there yet,
# through sudo when not root. With --installed first it installs nothing and only answers
# whether they are all there (exit 0) or not (exit 1). With --log FILE first, what apt prints goes
# to the end of FILE, and only this script's own lines to standard error.
set -euo pipefail

check_only=0
log=/dev/stderr
if [[ "${1:-}" == "--installed" ]]; then
  check_only=1
  shift
elif [[ "${1:-}" == "--log" ]]; then
  log=$2
  shift 2
fi

declare -A group
# The GStreamer plugins are camgrab's writer at run time (the package's Depends name them too).
# g++ brings the sanitizer runtimes of scripts/test.sh --sanitize too (libgcc-*-dev).
# dpkg-dev's dpkg-shlibdeps gives the Debian package its Depends: without it there is none.
group[build]="cmake make g++ pkg-config libopenal-dev libopencv-dev libx11-dev libjpeg-dev
  gstreamer1.0-plugins-base gstreamer1.0-libav gstreamer1.0-plugins-good dpkg-dev"
# clang builds the fuzz target of tests/fuzz, with libFuzzer's runtime, which clang only recommends.
group[test]="googletest libgtest-dev python3 pulseaudio pulseaudio-utils xvfb xdotool x11-utils
  libturbojpeg0-dev clang libclang-rt-dev ffmpeg sox tmux file groff-base man-db lintian mandoc
  procps
  pipewire pipewire-pulse pipewire-bin wireplumber dbus-daemon strace
  libxtst-dev x11-xkb-utils xkb-data"
group[bench]="python3 pulseaudio pulseaudio-utils alsa-utils libasound2-plugins sox libsox-fmt-pulse
  ffmpeg xvfb xdotool strace valgrind gstreamer1.0-tools gstreamer1.0-plugins-base
  gstreamer1.0-plugins-good gstreamer1.0-x libsdl2-2.0-0 gstreamer1.0-libav mpv vlc-bin
  vlc-plugin-base mediainfo python3-opencv"

missing=()
for name in "$@"; do
  if [[ -z "${group[$name]+set}" ]]; then
    echo "install-packages.sh: no package group '$name' (build, test, bench)" >&2
    exit 2
  fi
  for package in ${group[$name]}; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
done
((${#missing[@]} > 0)) || exit 0
((check_only == 0)) || exit 1

# Listed once even where two groups name it.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
sudo=()
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null; then
    # A minimal system or a container often has no sudo.
    echo "install-packages.sh: not root and no sudo here; as root run: apt-get install" \
      "${missing[*]}" >&2
    exit 1
  fi
  sudo=(sudo)
fi
# Another apt (an unattended upgrade, an install in another terminal) may hold apt's locks: it is
# waited for, up to 10 minutes. apt-get install waits by itself; apt-get update (apt 2.6) does
# not, so it is tried again.
lock_wait=600
update_lists() {
  local waited=0 output
  until output=$("${sudo[@]}" apt-get update -q 2>&1); do
    if [[ "$output" != *"Could not get lock"* ]] || ((waited >= lock_wait)); then
      echo "$output" >>"$log"
      return 1
    fi
    ((waited > 0)) || echo "install-packages.sh: another apt is running; waiting for it" >&2
    sleep 5
    waited=$((waited + 5))
  done
  echo "$output" >>"$log"
}

if [[ "$log" == /dev/stderr ]]; then
  echo "installing packages: ${missing[*]}" >&2
else
  echo "installing packages: ${missing[*]} (log: ${log#"$PWD/"})" >&2
fi
update_lists
# Through env: sudo clears the environment it was given.
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  -o DPkg::Lock::Timeout="$lock_wait" "${missing[@]}" >>"$log" 2>&1
