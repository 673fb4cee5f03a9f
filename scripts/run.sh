#!/usr/bin/env bash
# Builds the proxy (Release, into build/) and runs it with the given arguments,
# in the caller's working directory (where relative config and log paths live).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF -DTARNWICK_BENCH=OFF >/dev/null
cmake --build "$root/build" --target tarnwick >&2
exec "$root/build/tarnwick" "$@"
