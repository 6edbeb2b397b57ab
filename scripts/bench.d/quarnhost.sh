#!/usr/bin/env bash
# quarnhost's benchmark: host-import call cost, frames per second at 640x400 through the frame
# file, start-up time to the first frame for a module of about 1 MiB, and GPU import calls on
# the test double of the WebGPU library. Arguments: the number of runs (default 5).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset release >/dev/null
cmake --build --preset release --target quarnbench fake_wgpu
QX_GPU_DOUBLE_DIR=$PWD/build/release/tests/sandbox/gpu/double build/release/sandbox/quarnbench "$@"
