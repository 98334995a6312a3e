#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and runs the main job: the example
# programs (the value types; a small scene of moving objects whose recorded statistics
# are written to build/release/scene_tour_output; a default scene run one second through the scene
# handler, its frames and statistics written to build/release/scene_handler_tour_output; a liquid column resting
# in a tank of boundary particles, checked hydrostatic; a block of liquid falling into a closed box) and the
# Python jobs examples/python/liquid_tank.py, which builds, runs and saves a liquid scene through the Python
# module into build/release/liquid_tank_output, and examples/python/dam_break_render.py, which simulates a dam
# break and renders it to PNG frames in build/release/dam_break_render_output (it prints the frames' folder).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs="${MERIX_JOBS:-$(nproc)}"
cmake --preset release
cmake --build --preset release --parallel "$jobs" --target math_tour scene_tour scene_handler_tour hydrostatic_column liquid_box \
    _merixpy
./build/release/bin/math_tour
./build/release/bin/scene_tour build/release/scene_tour_output
./build/release/bin/scene_handler_tour build/release/scene_handler_tour_output
# The liquid examples all run; the job fails at the end when any fails its checks.
status=0
./build/release/bin/hydrostatic_column build/release/hydrostatic_column_output || status=1
./build/release/bin/liquid_box build/release/liquid_box_output || status=1
PYTHONPATH="$PWD/build/release/lib:$PWD/examples/python" QT_QPA_PLATFORM=offscreen \
    /usr/bin/python3 examples/python/liquid_tank.py build/release/liquid_tank_output || status=1
PYTHONPATH="$PWD/build/release/lib:$PWD/examples/python" QT_QPA_PLATFORM=offscreen \
    /usr/bin/python3 examples/python/dam_break_render.py build/release/dam_break_render_output || status=1
exit "$status"
