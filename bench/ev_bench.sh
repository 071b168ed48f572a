#!/usr/bin/env bash
# EV planning on the synthetic grid of the route search benchmark (router_bench --write-graph):
#  1. ev_plan_bench for three pairs between opposite corner regions: the plan's wall time, its
#     route searches (count, pops, time) and the time outside them, its stops;
#  2. the whole `calculate-fast --profile ev-default` process for the first pair, timed with
#     hyperfine, against a throwaway PostGIS cluster (pg_virtualenv) holding the same 2,000
#     stations in `charging_stations`.
#
#   bench/ev_bench.sh            (Release build in build/; SIDE=700 for a smaller grid, RUNS=5)
set -euo pipefail
cd "$(dirname "$0")/.."
side=${SIDE:-1000}
runs=${RUNS:-5}

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQR_TESTS=OFF -DQR_BENCH=ON >/dev/null
cmake --build build -j2 --target route-calculator router_bench ev_plan_bench >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
graph="$work/grid.graph"
build/bench/router_bench --write-graph "$graph" --side "$side" --pairs 1 >/dev/null
cat "$graph" > /dev/null   # warm the page cache

# One vehicle for the benchmark and the command: four stops between opposite corners.
mkdir -p "$work/config/vehicles"
cat > "$work/config/vehicles/benchev.yaml" <<'EOF'
name: Bench EV
battery_capacity_kwh: 18
base_consumption_wh_per_km: 165
initial_charge_kwh: 15
min_charge_kwh: 1.5
charge_target_pct: 0.85
max_charge_power_kw: 100
plug_types: [CCS]
EOF
printf 'vehicle: benchev\nroute:\n  start: {latitude: 0, longitude: 0}\n  end: {latitude: 0, longitude: 0}\n' \
  > "$work/config/navigation.yaml"

bench=build/bench/ev_plan_bench
field() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }

echo "Grid: side $side ($((side * side)) nodes), 2000 stations (seed 7), vehicle:"
sed 's/^/    /' "$work/config/vehicles/benchev.yaml"
echo
echo "| pair | plan ms | route searches | total pops | ms in searches | share outside searches | one-node search ms | stops | km | kWh | above reserve |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
for pair in 0 1 2; do
  out="$work/pair$pair.txt"
  "$bench" --graph "$graph" --pair "$pair" --vehicle "$work/config/vehicles/benchev.yaml" > "$out"
  echo "pair $pair: $(field start "$out") -> $(field end "$out")" >> "$work/pairs.txt"
  share=$(python3 -c "print(f'{100 * $(field outside_share "$out"):.2f} %')")
  echo "| $pair | $(field plan_ms "$out") | $(field searches "$out") | $(field pops "$out") |" \
       "$(field search_ms "$out") | $share | $(field one_node_search_ms "$out") | $(field stops "$out") |" \
       "$(field distance_km "$out") | $(field energy_kwh "$out") | $(field above_reserve "$out") |"
done
echo
cat "$work/pairs.txt"
echo

# The whole command for pair 0, between the nodes the benchmark snapped to.
IFS=, read -r slat slon < <(field start "$work/pair0.txt")
IFS=, read -r elat elon < <(field end "$work/pair0.txt")
"$bench" --graph "$graph" --write-stations-sql "$work/stations.sql"
export WORK=$work GRAPH=$graph RUNS=$runs SLAT=$slat SLON=$slon ELAT=$elat ELON=$elon BIN=$PWD/build/bin/route-calculator
export SCHEMA=$PWD/sql/schema.sql
pg_virtualenv -t -v 15 -- bash -c '
set -euo pipefail
psql -Xq -v ON_ERROR_STOP=1 -c "SET client_min_messages = warning" -c "CREATE EXTENSION postgis" >/dev/null
PGOPTIONS="-c client_min_messages=warning" psql -Xq -v ON_ERROR_STOP=1 -f "$SCHEMA" >/dev/null
psql -Xq -v ON_ERROR_STOP=1 -f "$WORK/stations.sql" >/dev/null
psql -Xq -c "ANALYZE charging_stations" >/dev/null
printf "master:\n  host: %s\n  port: %s\n  user: %s\n  password: %s\n  database: %s\n" \
  "$PGHOST" "$PGPORT" "$PGUSER" "$PGPASSWORD" "$PGDATABASE" > "$WORK/config/database.yaml"
args=(calculate-fast -g "$GRAPH" --config-dir "$WORK/config" --profile ev-default
      --start-lat "$SLAT" --start-lon "$SLON" --end-lat "$ELAT" --end-lon "$ELON")
echo "Command: route-calculator ${args[*]}" | sed "s#$WORK#\$WORK#g"
"$BIN" "${args[@]}" > "$WORK/report.txt"
grep -E "^(Total distance|Total energy|Charge stops|Route time|Total time):" "$WORK/report.txt"
hyperfine -N --warmup 1 --runs "$RUNS" --export-json "$WORK/h.json" "$BIN ${args[*]}" >/dev/null 2>&1
python3 -c "
import json, statistics
t = json.load(open(\"$WORK/h.json\"))[\"results\"][0][\"times\"]
print(f\"Whole process, {len(t)} runs: median {statistics.median(t):.2f} s (min {min(t):.2f}, max {max(t):.2f})\")
"
'
