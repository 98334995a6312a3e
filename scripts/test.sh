#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (RelWithDebInfo with AddressSanitizer and
# UndefinedBehaviorSanitizer; benchmarks are built by the release configuration) and runs every test through ctest.
# Every phase prints its wall time, and a summary closes the log (docs/build-budget.md).
set -euo pipefail
cd "$(dirname "$0")/.."

phase_summary=()
run_start=$(date +%s.%N)

# phase <name> <command>...: runs the command and prints its wall time, also when it fails.
phase() {
    local name=$1
    shift
    local start status=0
    start=$(date +%s.%N)
    echo "== phase: ${name}"
    "$@" || status=$?
    local took
    took=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
    echo "== phase: ${name} took ${took} s$([ $status -eq 0 ] || echo " (failed: exit ${status})")"
    phase_summary+=("${name}: ${took} s")
    return $status
}

print_summary() {
    local total
    total=$(awk -v a="$run_start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
    echo "== phase times (wall, $(nproc) cores):"
    local line
    for line in "${phase_summary[@]}"; do
        echo "==   ${line}"
    done
    echo "==   total: ${total} s"
}
trap print_summary EXIT

phase "install check" bash scripts/install-deps.sh
phase "layering check" /usr/bin/python3 scripts/check-layering.py
phase "portability check" /usr/bin/python3 scripts/check-portability.py
phase "documentation check" /usr/bin/python3 scripts/check-docs.py
phase "file reads check" /usr/bin/python3 scripts/check-file-reads.py
phase "file writes check" /usr/bin/python3 scripts/check-file-writes.py

jobs="${MERIX_JOBS:-$(nproc)}"
phase "configure" cmake --preset test
phase "build library" cmake --build --preset test --target MerixCore --parallel "$jobs"
phase "build rest" cmake --build --preset test --parallel "$jobs"
# Part of every test's time is spent waiting (barriers, stream reader threads, child processes): one test more than
# there are build jobs keeps the cores busy while one waits.
phase "tests" ctest --preset test --parallel "$((jobs + 1))"
