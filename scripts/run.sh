#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and runs the main job: the example
# programs (the value types; a small scene of moving objects whose recorded statistics
# are written to build/release/scene_tour_output; a default scene run one second through the scene
# handler, its frames and statistics written to build/release/scene_handler_tour_output; a liquid column resting
# in a tank of boundary particles, checked hydrostatic; a block of liquid falling into a closed box; a block of snow
# let go onto a plane with its elastic solve, resting above it after 50 steps) and the
# Python jobs examples/python/liquid_tank.py, which builds, runs and saves a liquid scene through the Python
# module into build/release/liquid_tank_output, and examples/python/dam_break_render.py, which simulates a dam
# break and renders it to PNG frames in build/release/dam_break_render_output (it prints the frames' folder), the
# check of the pip route (tests/scripts/pip_install_check.py: the Python package installed by pip into a virtual
# environment in build/release/pip_install_output, the quick start run on it), a program of the engine run through
# the dynamic loader and under valgrind (tests/scripts/run_by_another_file_test.py), the users' rows at their quick
# sizes (bench/pythonbinding/user_rows.py: many small frames, single steps, one-frame calls, frame loads, a compressing
# save-as, a run replacing stored frames, a crop and a reset, each beside a plain reference and the last landed
# build's figure, printed, not judged), and the validation program at its quick sizes, which holds the liquid against
# physics (rest, hydrostatic pressure, energy, spray beside an SPH peer's, Martin & Moyce's surge front after its
# release delay) and snow against linear elasticity, prints each figure beside its target and its source and writes
# its plot to build/release/validation_output.
# Every example runs, each prints its wall time (its output is kept in build/release/logs/), and the job ends with a
# table of all of them (passed or failed, seconds, where the results are), followed by the validation's figures
# beside their targets; it fails when any example failed.
set -euo pipefail
cd "$(dirname "$0")/.."

# One line per example: "program NAME" runs the built target build/release/bin/NAME, "python SCRIPT" runs a
# Python script; the results folder (or "-" for none) is passed as the example's argument, and any further words
# after it as further arguments.
examples=(
    "program math_tour -"
    "program scene_tour build/release/scene_tour_output"
    "program scene_handler_tour build/release/scene_handler_tour_output"
    "program hydrostatic_column build/release/hydrostatic_column_output"
    "program liquid_box build/release/liquid_box_output"
    "program snow_block build/release/snow_block_output"
    "python examples/python/liquid_tank.py build/release/liquid_tank_output"
    "python examples/python/dam_break_render.py build/release/dam_break_render_output"
    "python tests/scripts/pip_install_check.py build/release/pip_install_output"
    "python tests/scripts/run_by_another_file_test.py - build/release/bin/math_tour"
    "python bench/pythonbinding/user_rows.py - --quick --repeats 3"
    "program validation build/release/validation_output --quick"
)

bash scripts/install-deps.sh

# Besides the examples: the programs the README tells users to run (the distributed host, which
# bench/distribution/worker_scaling.py runs too, and the benchmarks it names).
targets=(_merixpy merix_mpi_run dam_break_bench utility_bench)
for entry in "${examples[@]}"; do
    read -r kind name _ <<<"$entry"
    if [[ "$kind" == program ]]; then
        targets+=("$name")
    fi
done
jobs="${MERIX_JOBS:-$(nproc)}"
cmake --preset release
cmake --build --preset release --parallel "$jobs" --target "${targets[@]}"

rows=()
status=0
for entry in "${examples[@]}"; do
    read -r kind name results extra <<<"$entry"
    command=()
    if [[ "$kind" == program ]]; then
        command=("./build/release/bin/$name")
    else
        command=(env PYTHONPATH="$PWD/build/release/lib:$PWD/examples/python:$PWD/$(dirname "$name")"
            QT_QPA_PLATFORM=offscreen /usr/bin/python3 "$name")
    fi
    if [[ "$results" != - ]]; then
        command+=("$results")
    fi
    if [[ -n "${extra:-}" ]]; then
        read -r -a words <<<"$extra"
        command+=("${words[@]}")
    fi
    label="$(basename "$name" .py)"
    echo "==== $label"
    start=$(date +%s.%N)
    outcome=passed
    mkdir -p build/release/logs
    "${command[@]}" 2>&1 | tee "build/release/logs/$label.log" || outcome=failed
    seconds=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
    echo "==== $label: $outcome in $seconds s"
    [[ "$outcome" == passed ]] || status=1
    rows+=("$label|$outcome|$seconds|$results")
done

echo
printf '%-26s %-7s %9s  %s\n' example result seconds results
for row in "${rows[@]}"; do
    IFS='|' read -r label outcome seconds results <<<"$row"
    printf '%-26s %-7s %9s  %s\n' "$label" "$outcome" "$seconds" "$results"
done
# The validation figures again, each beside its target and its source, below the table; those "reported" carry no
# target (the surge front's release delay, the spray no peer measured, particles over an open top).
if [[ -f build/release/logs/validation.log ]]; then
    echo
    echo "validation figures (value, target, result, source):"
    grep -E ' target (<=|>=) | reported  ' build/release/logs/validation.log || true
fi
exit "$status"
