#!/usr/bin/env bash
# Builds and runs every test. Root is needed for the tests' private network namespaces; the
# tests themselves run without the right to set the clock and never change it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
as_root "$@"
install_packages cmake make g++ googletest libgtest-dev libgmock-dev util-linux

# The benchmark with few runs, to keep its script working: it asserts nothing about speed, and
# fails only when a tool cannot be run or measured.
BENCH_ITERATIONS=2 bench/run.sh

cmake --workflow --preset release
