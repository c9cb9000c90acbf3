#!/usr/bin/env bash
# Installs the Debian packages of the named groups (build, test, bench) that are not there yet,
# through sudo when not root.
set -euo pipefail

declare -A group
group[build]="cmake make g++ pkg-config libopenal-dev libopencv-dev libx11-dev"
group[test]="googletest libgtest-dev python3 pulseaudio pulseaudio-utils xvfb xdotool x11-utils
  ffmpeg sox tmux dpkg-dev file groff-base man-db lintian mandoc
  pipewire pipewire-pulse pipewire-bin wireplumber dbus-daemon strace"
group[bench]="python3 pulseaudio pulseaudio-utils alsa-utils libasound2-plugins sox libsox-fmt-pulse
  ffmpeg xvfb xdotool strace valgrind"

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

# Listed once even where two groups name it.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
echo "Installing: ${missing[*]}" >&2
sudo=()
if [[ $(id -u) -ne 0 ]]; then
  sudo=(sudo)
fi
"${sudo[@]}" apt-get update -q >&2
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends \
  "${missing[@]}" >&2
