#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through ctest.
set -euo pipefail
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/scripts/setup.sh"
jobs="$(nproc 2>/dev/null || echo 2)"
cd "$BUILD_DIR"
ctest --output-on-failure --parallel "$jobs" "$@"
# A few seconds of every benchmark scenario, so the suite never rots.
"$ROOT_DIR/bench/run.sh" --quick
