#!/usr/bin/env bash
# calculate on the Andorra sample in a throwaway PostGIS (pg_virtualenv), imported by gravix-import
# into the database and a graph file from the same extract:
#   1. agreement: for each of 20 origin-destination pairs, the car-fast route length of calculate
#      (database, in-memory graph) against calculate-fast (graph file); fails above 5 %;
#   2. the whole calculate process with hyperfine (median and p90 over every run), split into
#      loading (the two queries), graph build, candidate search and routing by the time stamps of
#      its INFO log;
#   3. side by side, pgRouting's pgr_astar on the same pairs over the same routing_edges and box,
#      one SQL statement each (the graph is built by the statement), timed by psql.
#
#   bench/calculate_bench.sh [RUNS]     (default 10 runs per pair; Release build in $BUILD_DIR or build/)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
build=${BUILD_DIR:-build}

if [ "${CALCULATE_BENCH_INSIDE:-}" != 1 ]; then
  if ! dpkg-query -W -f='${Status}' postgresql-15-pgrouting 2>/dev/null | grep -q 'install ok installed'; then
    SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends postgresql-15-pgrouting
  fi
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQR_TESTS=OFF -DQR_BENCH=OFF -DQR_IMPORT=ON >/dev/null
  cmake --build "$build" -j1 --target route-calculator gravix-import >/dev/null
  exec pg_virtualenv -v 15 -- env CALCULATE_BENCH_INSIDE=1 BUILD_DIR="$build" bash "$0" "$runs"
fi

export NO_COLOR=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin=$PWD/$build/bin/route-calculator
db=andorra
createdb "$db"
psql -X -q -d "$db" -c 'CREATE EXTENSION postgis; CREATE EXTENSION pgrouting;' >/dev/null
psql -X -q -d "$db" -f sql/schema.sql >/dev/null
mkdir -p "$work/config/vehicles"
printf "local:\n  host: '%s'\n  port: %s\n  user: '%s'\n  password: '%s'\n  database: '%s'\n" \
  "$PGHOST" "$PGPORT" "$PGUSER" "$PGPASSWORD" "$db" > "$work/config/database.yaml"
printf 'route:\n  start: {latitude: 0, longitude: 0}\n  end: {latitude: 0, longitude: 0}\n' > "$work/config/navigation.yaml"
echo '{}' > "$work/config/vehicles/tandrel.yaml"
"$build/bin/gravix-import" data/andorra-2025-01-19.osm.pbf --dem data/srtm --graph-file "$work/andorra.bin" \
  --database --config-dir "$work/config" --target local >/dev/null
psql -X -q -d "$db" -c 'VACUUM ANALYZE' >/dev/null
echo "Imported: $(psql -X -At -d "$db" -c 'SELECT count(*) FROM nodes') nodes, $(psql -X -At -d "$db" -c 'SELECT count(*) FROM routing_edges') routing edges"

# Towns, villages and passes of Andorra: (latitude longitude) start, then end.
cat > "$work/pairs.txt" <<'PAIRS'
42.5063 1.5218 42.5424 1.7334
42.5097 1.5388 42.5670 1.5980
42.4637 1.4913 42.5767 1.6676
42.5450 1.5148 42.5360 1.5830
42.5558 1.5331 42.6176 1.5395
42.5717 1.4848 42.5063 1.5218
42.4944 1.4990 42.5558 1.5331
42.5360 1.5830 42.4637 1.4913
42.5327 1.7000 42.5097 1.5388
42.5481 1.4878 42.5810 1.6390
42.5960 1.5280 42.4760 1.4890
42.5670 1.5980 42.5450 1.5148
42.4820 1.4600 42.5360 1.5830
42.5800 1.6600 42.5063 1.5218
42.5600 1.4990 42.5424 1.7334
42.6176 1.5395 42.5327 1.7000
42.4760 1.4890 42.5097 1.5388
42.5767 1.6676 42.5481 1.4878
42.5063 1.5218 42.5960 1.5280
42.5424 1.7334 42.4637 1.4913
PAIRS

log_filter=route_calculator=info,quorvel_routing::database=info
summary=$work/pairs.tsv
: > "$summary"
echo
echo "| pair | calculate km | calculate-fast km | difference |"
echo "|---|---|---|---|"
n=0
while read -r slat slon elat elon; do
  n=$((n + 1))
  points=(--start-lat "$slat" --start-lon "$slon" --end-lat "$elat" --end-lon "$elon")
  ROUTE_CALCULATOR_LOG=$log_filter "$bin" calculate --config-dir "$work/config" -t local --profile car-fast \
    "${points[@]}" > "$work/db.txt"
  "$bin" calculate-fast -g "$work/andorra.bin" --config-dir "$work/config" --profile car-fast "${points[@]}" > "$work/fast.txt"
  python3 - "$work/db.txt" "$work/fast.txt" "$n" "$summary" <<'PY'
import re, sys
db, fast, n, out = open(sys.argv[1]).read(), open(sys.argv[2]).read(), sys.argv[3], sys.argv[4]
km = lambda t: float(re.search(r"Total distance: ([0-9.]+) km", t).group(1))
bbox = re.search(r"Using bounding box: \(([^,]+), ([^)]+)\) to \(([^,]+), ([^)]+)\)", db).groups()
start = re.search(r"Using start node: (\d+)", db).group(1)
end = re.search(r"Using end node: (\d+)", db).group(1)
a, b = km(db), km(fast)
diff = (a - b) / b if b > 0 else 0.0
print(f"| {n} | {a:.2f} | {b:.2f} | {diff * 100:+.1f} % |")
with open(out, "a") as f:
    f.write("\t".join([n, str(a), str(b), str(diff), start, end, *bbox]) + "\n")
PY
done < "$work/pairs.txt"
python3 - "$summary" <<'PY'
import statistics, sys
rows = [l.split("\t") for l in open(sys.argv[1]).read().splitlines()]
d = sorted(abs(float(r[3])) for r in rows)
print(f"\nLength difference |calculate - calculate-fast| / calculate-fast over {len(d)} pairs: "
      f"median {statistics.median(d) * 100:.2f} %, max {d[-1] * 100:.2f} %")
if d[-1] > 0.05:
    sys.exit("FAIL: a pair differs by more than 5 %")
PY

# ---- timing -------------------------------------------------------------------------------------
echo
n=0
: > "$work/wall.txt"
: > "$work/stages.txt"
: > "$work/pgr.txt"
while read -r slat slon elat elon; do
  n=$((n + 1))
  args=(calculate --config-dir "$work/config" -t local --profile car-fast --start-lat "$slat" --start-lon "$slon"
        --end-lat "$elat" --end-lon "$elon")
  hyperfine -N --warmup 1 --runs "$runs" --export-json "$work/h.json" "$bin ${args[*]}" >/dev/null 2>&1
  python3 -c "import json;[print(t*1000) for t in json.load(open('$work/h.json'))['results'][0]['times']]" >> "$work/wall.txt"
  for _ in 1 2 3; do ROUTE_CALCULATOR_LOG=$log_filter "$bin" "${args[@]}" > "$work/log.txt"
    python3 - "$work/log.txt" >> "$work/stages.txt" <<'PY'
import datetime, re, sys
t = {}
for line in open(sys.argv[1]):
    m = re.match(r"(\S+Z) +INFO \S+: (.*)", line)
    if not m: continue
    stamp = datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S.%fZ").timestamp() * 1000
    for key, text in (("load", "Loading nodes from database"), ("build", "Building gravix graph"),
                      ("grid", "Building spatial grid"), ("try", "Trying to find route"), ("done", "Using start node")):
        if m.group(2).startswith(text): t[key] = stamp
print(t["build"] - t["load"], t["grid"] - t["build"], t["try"] - t["grid"], t["done"] - t["try"])
PY
  done
  # pgr_astar between the nodes calculate chose, over the routing edges inside the same box.
  read -r start end b0 b1 b2 b3 < <(awk -F'\t' -v n="$n" '$1 == n {print $5, $6, $7, $8, $9, $10}' "$summary")
  sql="SELECT count(*), sum(cost) FROM pgr_astar(\$\$
    SELECT re.id, re.from_node AS source, re.to_node AS target, re.distance_m::float8 AS cost,
           a.lon AS x1, a.lat AS y1, b.lon AS x2, b.lat AS y2
    FROM routing_edges re JOIN nodes a ON a.id = re.from_node JOIN nodes b ON b.id = re.to_node
    WHERE a.geometry && ST_MakeEnvelope($b0, $b1, $b2, $b3, 4326)
      AND b.geometry && ST_MakeEnvelope($b0, $b1, $b2, $b3, 4326)\$\$, $start, $end, directed => true, factor => 80000)"
  for _ in $(seq "$runs"); do
    psql -X -q -d "$db" -c '\timing on' -c "$sql" | sed -n 's/^Time: \([0-9.]*\) ms.*/\1/p' >> "$work/pgr.txt"
  done
done < "$work/pairs.txt"

python3 - "$work/wall.txt" "$work/stages.txt" "$work/pgr.txt" <<'PY'
import statistics, sys
def p90(v): v = sorted(v); return v[min(len(v) - 1, int(round(0.9 * (len(v) - 1))))]
wall = [float(x) for x in open(sys.argv[1]).read().split()]
stages = [list(map(float, l.split())) for l in open(sys.argv[2]).read().splitlines()]
pgr = [float(x) for x in open(sys.argv[3]).read().split()]
print("| measure | median ms | p90 ms |")
print("|---|---|---|")
print(f"| calculate, whole process ({len(wall)} runs) | {statistics.median(wall):.1f} | {p90(wall):.1f} |")
for i, name in enumerate(["loading (nodes and edges queries)", "graph build", "candidates (grid and search)", "routing (attempt loop)"]):
    col = [s[i] for s in stages]
    print(f"| - {name} | {statistics.median(col):.1f} | {p90(col):.1f} |")
print(f"| pgr_astar, one statement ({len(pgr)} runs) | {statistics.median(pgr):.1f} | {p90(pgr):.1f} |")
PY
