#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and runs the main job: the example
# programs (the value types; a small scene of moving objects whose recorded statistics
# are written to build/release/scene_tour_output; a default scene run one second through the scene
# handler, its frames and statistics written to build/release/scene_handler_tour_output; a liquid column resting
# in a tank of boundary particles, checked hydrostatic; a block of liquid falling into a closed box).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs="${MERIX_JOBS:-$(nproc)}"
cmake --preset release
cmake --build --preset release --parallel "$jobs" --target math_tour scene_tour scene_handler_tour hydrostatic_column liquid_box
./build/release/bin/math_tour
./build/release/bin/scene_tour build/release/scene_tour_output
./build/release/bin/scene_handler_tour build/release/scene_handler_tour_output
# Both liquid examples run; the job fails at the end when either fails its checks.
status=0
./build/release/bin/hydrostatic_column build/release/hydrostatic_column_output || status=1
./build/release/bin/liquid_box build/release/liquid_box_output || status=1
exit "$status"
