#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   ./test.sh              plain build in build/
#   ./test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   ./test.sh --tsan       ThreadSanitizer build in build-tsan/
#   ./test.sh --fuzz       only the fuzz build (clang, libFuzzer) in build-fuzz/
# The plain run ends with the fuzz build and its bounded fuzz runs.
set -euo pipefail
cd "$(dirname "$0")"
case "${1:-}" in
  --sanitize) BUILD_DIR=build-asan; CMAKE_EXTRA_ARGS="-DJOIN_SANITIZE=address" ;;
  --tsan) BUILD_DIR=build-tsan; CMAKE_EXTRA_ARGS="-DJOIN_SANITIZE=thread" ;;
  --fuzz) WITH_FUZZ=1; INSTALL_ONLY=1 ;;
  "") WITH_FUZZ=1 ;;
  *) echo "usage: $0 [--sanitize|--tsan|--fuzz]" >&2; exit 2 ;;
esac
source scripts/setup.sh
if [ -z "${INSTALL_ONLY:-}" ]; then
  (cd "$BUILD_DIR" && ctest -j"$(nproc)" --output-on-failure)
fi
if [ -n "${WITH_FUZZ:-}" ]; then
  # clang cannot share the gcc build: a configuration of its own.
  cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJOIN_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  cmake --build build-fuzz -j"$(nproc)"
  (cd build-fuzz && ctest -j"$(nproc)" --output-on-failure)
fi
