# Installs what the build and the tests need (Debian 12), then configures and
# builds into build/. Sourced by run.sh and test.sh.
PACKAGES="build-essential cmake pkg-config libgtest-dev
  libavcodec-dev libavformat-dev libavfilter-dev libavutil-dev
  libswscale-dev libswresample-dev libavdevice-dev ffmpeg qt6-base-dev
  fonts-wqy-microhei"
# fonts-wqy-microhei: the window's texts are Chinese, and a stock system has no
# font with these characters; this one is small (about 5 MB) and has them all.

# The fuzz build: clang and its libFuzzer and sanitizer run-times.
[ -n "${WITH_FUZZ:-}" ] && PACKAGES="$PACKAGES clang libclang-rt-14-dev"

missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "Installing:$missing"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
fi

# A caller that builds elsewhere wants the packages only.
[ -n "${INSTALL_ONLY:-}" ] && return 0

BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_EXTRA_ARGS:-}
cmake --build "$BUILD_DIR" -j"$(nproc)"
