#!/usr/bin/env bash
# Configures and builds one build tree.
# Usage: scripts/build.sh [release|sanitize] [--target NAME]... [extra cmake args...]
# Without --target every target is built (programs, test programs, benchmarks); with one or more,
# only those and what they need.
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-release}"; shift || true
case "$kind" in
  # Line tables (-g1) are enough for backtraces and sanitizer reports; full debug information makes
  # every compile about a third slower. Configure a tree by hand for a debugger session.
  release)  dir=build/release; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG") ;;
  # Unoptimised: compiles in less than half the time of -O1 and the suite runs only a little
  # slower; faults that show only with optimisation are the release tree's to find.
  sanitize) dir=build/sanitize; flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" -DZEMBRA_SANITIZE=ON) ;;
  *) echo "usage: scripts/build.sh [release|sanitize] [--target NAME]... [extra cmake args...]" >&2; exit 2 ;;
esac
targets=()
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --target) [ $# -ge 2 ] || { echo "scripts/build.sh: --target needs a name" >&2; exit 2; }
              targets+=(--target "$2"); shift 2 ;;
    *) extra+=("$1"); shift ;;
  esac
done
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" ${extra[@]+"${extra[@]}"}
fi
cmake --build "$dir" ${targets[@]+"${targets[@]}"}
