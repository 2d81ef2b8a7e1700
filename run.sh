#!/usr/bin/env bash
# Installs what is missing, builds, and starts the server in the current
# directory on its defaults (./config.json if present, the log under ./log/).
set -euo pipefail
HERE="$(pwd)"
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/scripts/setup.sh"
cd "$HERE"
exec "$BUILD_DIR/app/ombrelin-server"
