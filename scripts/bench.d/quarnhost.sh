#!/usr/bin/env bash
# quarnhost's benchmark: host-import call cost, frames per second at 640x400 through the frame
# file, start-up time to the first frame for a module of about 1 MiB. Arguments: the number of
# runs (default 5).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset release >/dev/null
cmake --build --preset release --target quarnbench
build/release/sandbox/quarnbench "$@"
