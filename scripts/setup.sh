#!/usr/bin/env bash
# Installs what the build, the program and the tests need; does nothing when all is present.
# A lesson's MP4 (H.264, AAC) plays through WebKitGTK's GStreamer with the decoders of
# gstreamer1.0-libav; gstreamer1.0-plugins-bad holds the elements WebKit asks for besides
# (fakevideosink, subenc) and the parsers; gstreamer1.0-plugins-ugly the H.264 encoder the tests
# make their MP4 with.
# Reading aloud in Chinese: WebKitGTK's own speech (flite) has no Chinese voice, so notices are read
# by espeak-ng's Mandarin voice (espeak-ng, with espeak-ng-data) and played by pacat
# (pulseaudio-utils) through the user's sound server.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config clang libclang-rt-14-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libboost1.81-dev libssl-dev nlohmann-json3-dev
  libicu-dev libsecret-1-dev libbrotli-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 libglib2.0-bin util-linux libx11-dev xvfb xauth xdotool x11-utils dbus dbus-x11 gnome-keyring libsecret-tools imagemagick openssl
  openbox xfwm4 gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-libav gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly
  chromium fonts-wqy-microhei pulseaudio pulseaudio-utils espeak-ng
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev wine64 dpkg-dev xz-utils perl ca-certificates
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ! command -v node >/dev/null 2>&1; then
  missing+=(nodejs npm)
elif ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The page tests' npm packages, again only when the lock file is newer than what is installed.
pages="$(cd "$(dirname "$0")/.." && pwd)/native/tests/pages"
stamp="$pages/node_modules/.package-lock.json"
if [ ! -f "$stamp" ] || [ "$pages/package.json" -nt "$stamp" ] || [ "$pages/package-lock.json" -nt "$stamp" ]; then
  (cd "$pages" && npm ci --no-audit --no-fund)
fi
