#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds the
# analyser module and fatprobe, and analyses the built-in demo disk.
# Arguments are passed to fatprobe (for example: ./run.sh --scan disk.img).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target fatprobe
exec ./build/bin/fatprobe "$@"
