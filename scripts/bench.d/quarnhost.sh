#!/usr/bin/env bash
# quarnhost's benchmark: host-import call cost, frames per second at 640x400 through the frame
# file, start-up time to the first frame for a module of about 1 MiB, GPU import calls on the
# test double of the WebGPU library, and, when the real WebGPU test stack is set up
# (scripts/setup.d/webgpu.sh), frames drawn by the GPU and presented through the frame file next
# to the same picture published from the module's memory, and what presentation adds per frame
# over the read-back itself (quarnhost_gpubench). Arguments: the number of runs (default 5).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset release >/dev/null
cmake --build --preset release --target quarnbench fake_wgpu
export QX_GPU_DOUBLE_DIR=$PWD/build/release/tests/sandbox/gpu/double
real=$PWD/build/release/tests/sandbox/gpu/real
if [ -e third_party/webgpu/lvp.json ] && cmake --build --preset release --target dawn_shim quarnhost_gpubench >/dev/null 2>&1; then
  export QX_WEBGPU_SHIM_DIR=$real VK_ICD_FILENAMES=$PWD/third_party/webgpu/lvp.json
  runtime=$(mktemp -d) && export XDG_RUNTIME_DIR=$runtime
  trap 'rm -rf "$runtime"' EXIT
else
  echo "quarnhost.sh: no real WebGPU stack (scripts/setup.d/webgpu.sh): GPU presentation not measured"
fi
build/release/sandbox/quarnbench "$@"
if [ -n "${QX_WEBGPU_SHIM_DIR:-}" ]; then
  QX_WEBGPU_SHIM=$real/libwgpu_native.so build/release/sandbox/quarnhost_gpubench --benchmark_min_time=2
fi
