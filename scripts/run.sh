#!/usr/bin/env bash
# Builds clocksync and runs it. Setting the clock needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
as_root "$@"
mapfile -t packages < <(listed_packages scripts/run-packages.txt)
install_all_packages "${packages[@]}"
cmake --preset app >/dev/null
cmake --build --preset app
exec build/app/clocksync
