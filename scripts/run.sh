#!/usr/bin/env bash
# Sets up and builds, then starts micgrab or camgrab in the current folder.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
program=${1:-}
case "$program" in
  micgrab | camgrab) shift ;;
  *)
    echo "usage: scripts/run.sh micgrab|camgrab" >&2
    exit 2
    ;;
esac

"$root/scripts/setup.sh"
exec "$root/build/bin/$program" "$@"
