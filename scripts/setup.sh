#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Idempotent; run as root on Debian 12. Nothing comes from outside Debian's archive
# (the web tests add playwright-core from the npm registry, see scripts/test.sh).
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git ca-certificates
  # libraries
  libboost1.81-dev libboost-url1.81-dev libboost-filesystem1.81-dev libboost-system1.81-dev
  libcurl4-openssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libre2-dev libssl-dev
  libzstd-dev librust-blake3-dev zlib1g-dev libdeflate-dev libzip-dev libmagic-dev
  libpng-dev libjpeg-dev liblua5.4-dev wabt
  # desktop (X11 capture, GTK/WebKitGTK shell, tray, shortcut, notifications)
  libx11-dev libxext-dev libxrandr-dev libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev libleveldb-dev
  xvfb x11-xserver-utils x11-utils x11-apps xdotool imagemagick scrot wrk nginx-light
  poppler-utils libxml2-utils exiv2 ffmpeg
  dbus dbus-x11 openbox fonts-dejavu-core
  # SMTP peer of the mail tests (plain, STARTTLS, implicit TLS)
  python3-aiosmtpd
  # web UI tests (playwright-core drives Debian's Chromium)
  chromium nodejs fonts-noto-color-emoji
  # the web fonts (scripts/make-web-fonts.sh converts them; the WOFF2 files are committed)
  fonts-inter fonts-jetbrains-mono woff2
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The browser tests' one npm package (playwright-core, pinned by tests/web/package-lock.json).
if [[ ! -d "$(dirname "$0")/../tests/web/node_modules/playwright-core" ]]; then
  (cd "$(dirname "$0")/../tests/web" && npm ci --no-audit --no-fund --loglevel=error)
fi
