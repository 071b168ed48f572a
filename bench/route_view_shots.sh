#!/usr/bin/env bash
# Screenshots of the route-view pages of the demo's Andorra routes, taken with headless Chromium,
# so that a person can look at what the page shows without opening a browser. Not part of the
# test command. For each route of demo/out (the car route and the EV trip) it writes PAGE.html
# with the roads of the demo's graph file and PAGE.png beside it, and prints the page sizes.
#
#   bench/route_view_shots.sh [BUILD_DIR] [OUT_DIR]
#
# BUILD_DIR holds bin/route-view (default build-rel); OUT_DIR defaults to demo/out (run
# scripts/demo.sh first). Installs Debian's chromium when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-rel}
OUT=${2:-demo/out}
BIN="$BUILD/bin/route-view"
GRAPH=${GRAPH:-$(ls demo/*.bin 2>/dev/null | head -1)}
[ -x "$BIN" ] || { echo "no $BIN; build it first (cmake --build $BUILD --target route-view)" >&2; exit 1; }
[ -n "$GRAPH" ] && [ -f "$GRAPH" ] || { echo "no graph file in demo/; run scripts/demo.sh first" >&2; exit 1; }

if ! command -v chromium >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq chromium >/dev/null
fi

profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
shots=0
for route in "$OUT/calculate-car-fast.geojson" "$OUT/fast-car-fast.geojson" "$OUT/fast-ev.geojson"; do
  [ -f "$route" ] || continue
  page="${route%.geojson}.html"
  png="${route%.geojson}.png"
  "$BIN" "$route" -g "$GRAPH" -o "$page"
  # No network: the page fetches nothing, and Chromium's own background traffic is switched off.
  chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$profile" --hide-scrollbars --screenshot="$png" --window-size=1200,1600 \
    "file://$(realpath "$page")" >/dev/null 2>&1
  echo "$page: $(stat -c %s "$page") bytes; screenshot $png"
  shots=$((shots + 1))
done
[ $shots -gt 0 ] || { echo "no route files in $OUT; run scripts/demo.sh first" >&2; exit 1; }
