#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Vireon
# needs. Installs only what is missing, so it is quick the second time.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config ccache
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev libqt6svg6 qt6-tools-dev-tools
  libvlc-dev libvlc5 vlc-plugin-base vlc-plugin-video-output libxcb1-dev
  # run time: libvlc-bin's trigger writes libVLC's plugin cache (plugins.dat);
  # without it libVLC opens all of its plugins at every start, about 40 MB more
  libvlc-bin
  # the player's HTTP reading; the OpenSSL build, the TLS library Qt's
  # network already loads; OpenSSL's crypto also decrypts AES-128 HLS
  libcurl4-openssl-dev libssl-dev
  # MPEG-DASH and RTSP, read through FFmpeg's libavformat and remuxed
  libavformat-dev libavcodec-dev libavutil-dev
  # the tests, the demo broadcast and the benchmarks
  xvfb xauth xdotool x11-utils ffmpeg fonts-dejavu-core fonts-liberation libgl1-mesa-dri
  openssl
  mingw-w64 wine64
  libmpv-dev
  # the hostile-server benchmark's gzip bomb
  zlib1g-dev
  # the Debian package (tools/package.sh) and its checks
  dpkg-dev file lintian appstream desktop-file-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
