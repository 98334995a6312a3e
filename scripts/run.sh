#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and runs the main job: for now the
# example program that exercises the engine's value types.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs="${MERIX_JOBS:-$(nproc)}"
cmake --preset release
cmake --build --preset release --parallel "$jobs" --target math_tour
./build/release/bin/math_tour
