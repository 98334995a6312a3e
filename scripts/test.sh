#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (RelWithDebInfo with AddressSanitizer and
# UndefinedBehaviorSanitizer, benchmarks compiled but not run) and runs every test through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
/usr/bin/python3 scripts/check-layering.py

jobs="${MERIX_JOBS:-$(nproc)}"
cmake --preset test
cmake --build --preset test --parallel "$jobs"
ctest --preset test --parallel "$jobs"
