#!/usr/bin/env bash
# Whole-command benchmark of `analyse`: an extract imported into a throwaway PostGIS, then the
# whole database analysed end to end. Prints wall time and peak memory (also per million edges),
# the split into queries and computation from the INFO log's own timestamps, and checks the
# component count and the largest component's size against an independent count (Python
# union-find over the routing_edges table read with psql).
#
#   pg_virtualenv -t -v 15 -- bench/analyse_bench.sh [BUILD_DIR] [EXTRACT] [DEM_DIR]
#
# BUILD_DIR holds bin/route-calculator (default build-rel); gravix-import is taken from
# IMPORT_BIN (default build/bin/gravix-import). RUNS (default 5) timed runs.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-rel}
EXTRACT=${2:-data/andorra-2025-01-19.osm.pbf}
DEM=${3:-data/srtm}
RUNS=${RUNS:-5}
BIN="$BUILD/bin/route-calculator"
IMPORT_BIN=${IMPORT_BIN:-build/bin/gravix-import}
[ -x "$BIN" ] || { echo "no $BIN; build it first (cmake --build $BUILD --target route-calculator)" >&2; exit 1; }
[ -x "$IMPORT_BIN" ] || { echo "no $IMPORT_BIN; build gravix-import first" >&2; exit 1; }
[ -n "${PGHOST:-}" ] || { echo "run me under pg_virtualenv (no PGHOST)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export PGDATABASE=analyse_bench
psql -q -d postgres -c "DROP DATABASE IF EXISTS $PGDATABASE" -c "CREATE DATABASE $PGDATABASE"
psql -q -c "CREATE EXTENSION IF NOT EXISTS postgis" >/dev/null
# A configuration directory whose target master is database $2.
write_config() {
  mkdir -p "$1/vehicles"
  cat >"$1/database.yaml" <<EOF
master:
  host: '$PGHOST'
  port: ${PGPORT:-5432}
  user: '$PGUSER'
  password: '${PGPASSWORD:-}'
  database: '$2'
EOF
  printf 'route:\n  start: {latitude: 42.5063, longitude: 1.5218}\n  end: {latitude: 42.5424, longitude: 1.7334}\n' \
    >"$1/navigation.yaml"
  echo '{}' >"$1/vehicles/tandrel.yaml"
}
write_config "$work/config" "$PGDATABASE"
dem_args=()
[ -n "$DEM" ] && dem_args=(--dem "$DEM")
"$IMPORT_BIN" "$EXTRACT" "${dem_args[@]}" --database --config-dir "$work/config" --target master >"$work/import.log"
run=("$BIN" analyse --config-dir "$work/config" --output "$work/analysis.json")

# One run with the INFO log for the split (warms the server's caches too).
ROUTE_CALCULATOR_LOG=info NO_COLOR=1 "${run[@]}" >"$work/log"
edges=$(sed -n 's/.*analysis: Loaded \([0-9]*\) nodes and \([0-9]*\) edges/\2/p' "$work/log")
nodes=$(sed -n 's/.*analysis: Loaded \([0-9]*\) nodes and \([0-9]*\) edges/\1/p' "$work/log")

times=() peak=0
for _ in $(seq "$RUNS"); do
  /usr/bin/time -f '%e %M' -o "$work/time" "${run[@]}" >/dev/null
  read -r seconds kb <"$work/time"
  times+=("$seconds")
  [ "$kb" -gt "$peak" ] && peak=$kb
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
echo "extract: $EXTRACT; $nodes nodes, $edges directed edges loaded; $RUNS runs"
awk -v best="$(head -1 <<<"$sorted")" -v median="$(sed -n "$(( (RUNS + 1) / 2 ))p" <<<"$sorted")" \
  -v kb="$peak" 'BEGIN { printf "wall: best %.2f s, median %.2f s; peak RSS %.1f MB\n", best, median, kb / 1024 }'

# The split, from the timestamps of the log run.
python3 - "$work/log" <<'EOF'
import re, sys
events = []  # (seconds of the day, "target: message")
for line in open(sys.argv[1]):
    m = re.match(r'\S+T(\d\d):(\d\d):(\d\d\.\d+)Z\s+INFO (.*)', line)
    if m:
        h, mi, s, text = m.groups()
        events.append((int(h) * 3600 + int(mi) * 60 + float(s), text))
def at(prefix):
    return next(t for t, text in events if text.startswith(prefix))
A = "route_calculator::analysis: "
parts = [
    ("configuration and connection", "route_calculator: Loading configuration", A + "Starting graph"),
    ("query: nodes and edges (incl. reading rows)", A + "Loading nodes and edges", A + "Loaded "),
    ("computation: graph, degrees, components", A + "Building analysis", A + "Loading way"),
    ("query: way statistics", A + "Loading way", A + "Loading one-way"),
    ("query: one-way statistics", A + "Loading one-way", A + "Loading intersection"),
    ("query: intersections, then report and results file", A + "Loading intersection",
     "route_calculator: Detailed results"),
]
for label, a, b in parts:
    print(f"  {label:52s} {(at(b) - at(a)) * 1000:8.1f} ms")
total = at("route_calculator: Detailed results") - at("route_calculator: Loading configuration")
print(f"  {'total inside the process (log)':52s} {total * 1000:8.1f} ms")
EOF

# Independent check: union-find over the edge table, counting only components that hold a node
# of the nodes table (as the analysis does), sizes with every edge end.
psql -At -F ' ' -c "SELECT from_node, to_node FROM routing_edges" >"$work/edges.txt"
psql -At -c "SELECT id FROM nodes" >"$work/node_ids.txt"
python3 - "$work/edges.txt" "$work/node_ids.txt" "$work/analysis.json" <<'EOF'
import json, sys
parent = {}
def find(x):
    parent.setdefault(x, x)
    while parent[x] != x:
        parent[x] = parent[parent[x]]
        x = parent[x]
    return x
for line in open(sys.argv[1]):
    a, b = line.split()
    ra, rb = find(a), find(b)
    if ra != rb: parent[ra] = rb
listed = set(l.strip() for l in open(sys.argv[2]))
sizes, anchored = {}, set()
for x in list(parent):
    r = find(x)
    sizes[r] = sizes.get(r, 0) + 1
    if x in listed: anchored.add(r)
counted = sorted((sizes[r] for r in anchored), reverse=True)
ours = json.load(open(sys.argv[3]))["components"]
print(f"components: independent {len(counted)}, largest {counted[0]}; "
      f"analyse {len(ours)}, largest {ours[0]['size']}")
ok = len(counted) == len(ours) and counted == [c["size"] for c in ours]
print("component sizes agree" if ok else "MISMATCH")
sys.exit(0 if ok else 1)
EOF

# Memory per million edges, measured where it dominates: a synthetic GRID x GRID grid of two-way
# roads (500: 250,000 nodes, 998,000 edge rows), less the same process on an empty database
# (which stops after connecting, with "No nodes found ...").
GRID=${GRID:-500}
for db in analyse_empty analyse_grid; do
  psql -q -d postgres -c "DROP DATABASE IF EXISTS $db" -c "CREATE DATABASE $db"
  psql -q -d "$db" -c "CREATE EXTENSION postgis" -f sql/schema.sql >/dev/null
  write_config "$work/$db" "$db"
done
psql -q -d analyse_grid >/dev/null <<EOF
INSERT INTO nodes SELECT i * $GRID + j, 42 + i * 0.001, 1 + j * 0.001,
    ST_SetSRID(ST_MakePoint(1 + j * 0.001, 42 + i * 0.001), 4326)
  FROM generate_series(0, $GRID - 1) i, generate_series(0, $GRID - 1) j;
INSERT INTO routing_edges (from_node, to_node, distance_m)
  SELECT i * $GRID + j, i * $GRID + j + 1, 82 FROM generate_series(0, $GRID - 1) i, generate_series(0, $GRID - 2) j
  UNION ALL
  SELECT i * $GRID + j, (i + 1) * $GRID + j, 111 FROM generate_series(0, $GRID - 2) i, generate_series(0, $GRID - 1) j;
INSERT INTO routing_edges (from_node, to_node, distance_m) SELECT to_node, from_node, distance_m FROM routing_edges;
ANALYZE;
EOF
/usr/bin/time -f '%e %M' -o "$work/time" "$BIN" analyse --config-dir "$work/analyse_empty" >/dev/null 2>&1 || true
read -r _ base_kb < <(tail -1 "$work/time")  # after time's "Command exited with non-zero status 1"
/usr/bin/time -f '%e %M' -o "$work/time" "$BIN" analyse --config-dir "$work/analyse_grid" \
  --output "$work/grid.json" >/dev/null
read -r grid_s grid_kb <"$work/time"
grid_edges=$(psql -At -d analyse_grid -c "SELECT count(*) FROM routing_edges")
awk -v s="$grid_s" -v kb="$grid_kb" -v base="$base_kb" -v e="$grid_edges" 'BEGIN {
  printf "grid: %d edge rows, wall %.2f s, peak RSS %.1f MB, baseline %.1f MB: %.0f MB per million edges\n",
    e, s, kb / 1024, base / 1024, (kb - base) / 1024 / e * 1e6 }'
awk -v kb="$peak" -v base="$base_kb" -v e="$edges" 'BEGIN {
  printf "extract: peak RSS above the baseline %.1f MB: %.0f MB per million edges\n", (kb - base) / 1024, (kb - base) / 1024 / e * 1e6 }'
