#!/usr/bin/env bash
# Converts Debian's Inter and JetBrains Mono fonts (fonts-inter, fonts-jetbrains-mono) to the
# WOFF2 files the web interface serves, with Debian's woff2 tool. The results are committed;
# run this again only to refresh them. Both fonts are under the SIL Open Font License (licenses/).
set -euo pipefail
cd "$(dirname "$0")/.."
out=static/shared/fonts
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for f in Regular Medium Bold; do
  cp "/usr/share/fonts/opentype/inter/Inter-$f.otf" "$tmp/Inter-$f.otf"
  woff2_compress "$tmp/Inter-$f.otf" >/dev/null
  mv "$tmp/Inter-$f.woff2" "$out/Inter-$f.woff2"
done
cp /usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf "$tmp/"
woff2_compress "$tmp/JetBrainsMono-Regular.ttf" >/dev/null
mv "$tmp/JetBrainsMono-Regular.woff2" "$out/JetBrainsMono-Regular.woff2"
