#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/setup.sh
cd "$BUILD_DIR"
ctest -j"$(nproc)" --output-on-failure
