#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   ./test.sh              plain build in build/
#   ./test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   ./test.sh --tsan       ThreadSanitizer build in build-tsan/
set -euo pipefail
cd "$(dirname "$0")"
case "${1:-}" in
  --sanitize) BUILD_DIR=build-asan; CMAKE_EXTRA_ARGS="-DJOIN_SANITIZE=address" ;;
  --tsan) BUILD_DIR=build-tsan; CMAKE_EXTRA_ARGS="-DJOIN_SANITIZE=thread" ;;
  "") ;;
  *) echo "usage: $0 [--sanitize|--tsan]" >&2; exit 2 ;;
esac
source scripts/setup.sh
cd "$BUILD_DIR"
ctest -j"$(nproc)" --output-on-failure
