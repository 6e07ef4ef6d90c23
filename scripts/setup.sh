#!/usr/bin/env bash
# Installs the Debian packages that building and running the program need; with --tests, also
# those of the tests and benchmarks and the browser tests' npm package.
# Idempotent; run as root on Debian 12. Nothing comes from outside Debian's archive
# (the web tests add playwright-core from the npm registry, pinned by tests/web/package-lock.json).
set -euo pipefail

tests=false
case "${1:-}" in
  "") ;;
  --tests) tests=true ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git ca-certificates
  # libraries
  libboost1.81-dev libboost-url1.81-dev libboost-filesystem1.81-dev libboost-system1.81-dev
  libcurl4-openssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libre2-dev libssl-dev
  libzstd-dev librust-blake3-dev zlib1g-dev libdeflate-dev libzip-dev libmagic-dev
  libpng-dev libjpeg-dev liblua5.4-dev wabt
  # desktop (X11 capture, GTK/WebKitGTK shell, tray, notifications)
  libx11-dev libxext-dev libxrandr-dev libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  # the overlay's emoji stamps
  fonts-noto-color-emoji
  # a session bus (dbus-x11 starts one for a display that has none); run.sh without a display:
  # a virtual X server (xvfb-run needs xauth, which xvfb only recommends) and a window manager;
  # xdpyinfo tells whether a display is reachable
  dbus dbus-x11 xvfb xauth openbox x11-utils fonts-dejavu-core
)
if $tests; then
  packages+=(
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev libleveldb-dev
    x11-xserver-utils x11-apps xdotool imagemagick scrot wrk nginx-light
    poppler-utils libxml2-utils exiv2 ffmpeg
    # SMTP peer of the mail tests (plain, STARTTLS, implicit TLS)
    python3-aiosmtpd
    # web UI tests (playwright-core drives Debian's Chromium)
    chromium nodejs
    # the web fonts (scripts/make-web-fonts.sh converts them; the WOFF2 files are committed)
    fonts-inter fonts-jetbrains-mono woff2
  )
  # Debian's nodejs comes without npm; a Node.js that brings its own keeps it.
  command -v npm >/dev/null || packages+=(npm)
fi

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
if $tests && [[ ! -d "$(dirname "$0")/../tests/web/node_modules/playwright-core" ]]; then
  (cd "$(dirname "$0")/../tests/web" && npm ci --no-audit --no-fund --loglevel=error)
fi
