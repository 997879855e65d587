#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: only
# missing packages are installed. Nothing is fetched from anywhere but the
# distribution's package archive.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config ccache git
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev openssl ca-certificates
  nlohmann-json3-dev libspdlog-dev libfmt-dev libhowardhinnant-date-dev
  libpcre2-dev libexpected-dev
  libopus-dev libwebrtc-audio-processing-dev libfftw3-dev
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
  libzip-dev libbrotli-dev
  libsecret-1-dev gnome-keyring dbus dbus-x11
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth
  libsystemd-dev libpulse-dev pulseaudio pulseaudio-utils libicu-dev libayatana-appindicator3-dev
  protobuf-compiler libprotobuf-dev minisign sox espeak-ng
  libkeybinder-3.0-dev libxtst-dev openbox
  nodejs desktop-file-utils lld
  xdg-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
