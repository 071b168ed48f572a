#!/usr/bin/env bash
# Reliability figures for calculate-fast, printed as counts:
#   load   - RUNS processes on one graph file, PARALLEL at a time; every standard output must equal
#            a single run's once the timing lines are masked.
#   faults - a throwaway PostgreSQL cluster (own data directory, loopback port) is stopped with
#            fast and with immediate shutdown, again and again, while calculate-fast resolves an
#            address or loads charging stations in a loop. Every run must succeed, or exit 1 with
#            one of the known error reports; none may hang (each runs under `timeout`).
#
#   bench/reliability.sh [load|faults|all]     (default all; Release build in build-h15/)
#
# Environment: BUILD (build dir, default build-h15), GRAPH, START/END ("lat lon"), RUNS (1000),
# PARALLEL (8), FAULT_RUNS (runs per shutdown mode, 120), PG_PORT (55415), RUN_TIMEOUT (30 s),
# KEEP (set: keep the work directory with every run's output).
# Everything runs at the lowest priority; the cluster listens on 127.0.0.1 only.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
what=${1:-all}

build=${BUILD:-build-h15}
graph=${GRAPH:-$root/demo/andorra-2025-01-19.bin}
read -r start_lat start_lon <<< "${START:-42.5063 1.5218}"
read -r end_lat end_lon <<< "${END:-42.5424 1.7334}"
runs=${RUNS:-1000}
parallel=${PARALLEL:-8}
fault_runs=${FAULT_RUNS:-120}
pg_port=${PG_PORT:-55415}
run_timeout=${RUN_TIMEOUT:-30}

if [[ ! -x $build/bin/route-calculator ]]; then
  nice -n 19 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQR_TESTS=OFF -DQR_BENCH=ON >/dev/null
  nice -n 19 cmake --build "$build" -j1 --target route-calculator >/dev/null
fi
bin=$root/$build/bin/route-calculator
if [[ ! -f $graph ]]; then
  # No demo graph: a synthetic grid, and a route across it.
  nice -n 19 cmake --build "$build" -j1 --target router_bench >/dev/null
  graph=$(mktemp --suffix=.graph)
  "$build/bench/router_bench" --write-graph "$graph" --side 200 --pairs 1 > "$graph.pairs"
  read -r start_lat start_lon end_lat end_lon < "$graph.pairs"
fi

work=$(mktemp -d)
chmod 711 "$work"   # the cluster runs as postgres when this runs as root
pg_data=$work/pg/data
pg_bin=/usr/lib/postgresql/15/bin
as_postgres() { if [[ $(id -u) == 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi; }
cleanup() {
  if [[ -f $pg_data/postmaster.pid ]]; then as_postgres "$pg_bin/pg_ctl" -D "$pg_data" -m immediate stop >/dev/null 2>&1 || true; fi
  if [[ -n ${KEEP:-} ]]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# A configuration directory; database.yaml points at the throwaway cluster.
cfg=$work/config
mkdir -p "$cfg/vehicles"
cat > "$cfg/database.yaml" <<EOF
local:
  host: 127.0.0.1
  port: $pg_port
  user: gravix
  password: unused
  database: gravix
EOF
chmod 600 "$cfg/database.yaml"
printf 'vehicle: tandrel\nroute:\n  start: {latitude: %s, longitude: %s}\n  end: {latitude: %s, longitude: %s}\n' \
  "$start_lat" "$start_lon" "$end_lat" "$end_lon" > "$cfg/navigation.yaml"
cat > "$cfg/vehicles/tandrel.yaml" <<'EOF'
name: Tandrel
battery_capacity_kwh: 77
min_charge_kwh: 8
max_charge_power_kw: 135
plug_types: [Type2, CCS]
EOF

mask() { sed -E 's/^(Route time|Total time): .*/\1: <masked>/'; }

run_load() {
  local args=(calculate-fast -g "$graph" --config-dir "$cfg" --start-lat "$start_lat" --start-lon "$start_lon"
              --end-lat "$end_lat" --end-lon "$end_lon")
  "$bin" "${args[@]}" 2>/dev/null | mask > "$work/reference.txt"
  mkdir -p "$work/load"
  export bin work
  local t0=$SECONDS
  seq 1 "$runs" | nice -n 19 xargs -P "$parallel" -I{} sh -c \
    '"$bin" "$@" > "$work/load/{}.out" 2>/dev/null; echo $? > "$work/load/{}.rc"' sh "${args[@]}"
  local elapsed=$((SECONDS - t0)) differ=0 failed=0 i
  for i in $(seq 1 "$runs"); do
    [[ $(cat "$work/load/$i.rc") == 0 ]] || failed=$((failed + 1))
    mask < "$work/load/$i.out" | cmp -s - "$work/reference.txt" || differ=$((differ + 1))
  done
  echo "load: $runs processes, $parallel at a time, ${elapsed} s: $differ outputs differ from the single run, $failed non-zero exits"
  echo "load: reference output has $(wc -l < "$work/reference.txt") lines"
}

pg_ctl_() { as_postgres nice -n 19 "$pg_bin/pg_ctl" -D "$pg_data" "$@"; }
pg_start() {
  pg_ctl_ -w -t 60 -l "$work/pg/log" -o "-p $pg_port -k $work/pg -c listen_addresses=127.0.0.1 -c fsync=off" start >/dev/null
}
psql_() { psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U gravix "$@"; }

setup_cluster() {
  mkdir -p "$work/pg"
  [[ $(id -u) == 0 ]] && chown postgres "$work/pg"
  as_postgres "$pg_bin/initdb" -D "$pg_data" -U gravix -A trust >/dev/null
  pg_start
  psql_ -d postgres -c 'CREATE DATABASE gravix' >/dev/null
  psql_ -d gravix -f "$root/sql/schema.sql" >/dev/null
  # A few real rows near the route, and filler rows so that a query takes long enough for a
  # shutdown to land in the middle of it (the filler stations are below the EV run's 22 kW
  # minimum: scanned, never returned).
  psql_ -d gravix >/dev/null <<EOF
INSERT INTO address_points (lat, lon, name, street, housenumber, city, postcode, category, country, geometry)
VALUES ($start_lat, $start_lon, NULL, 'Carrer Major', '1', 'Andorra la Vella', 'AD500', NULL, 'AD',
        ST_SetSRID(ST_MakePoint($start_lon, $start_lat), 4326)),
       ($end_lat, $end_lon, 'Pas Centre', 'Carretera General', '7', 'Pas de la Casa', 'AD200', 'supermarket', 'AD',
        ST_SetSRID(ST_MakePoint($end_lon, $end_lat), 4326));
INSERT INTO address_points (lat, lon, name, street, housenumber, city, postcode, category, brand, operator, country, geometry)
SELECT 10 + i * 1e-5, 10, 'Filler ' || i, 'Filler road', (i % 300)::text, 'Nowhere', '9' || i, 'filler', 'Brand ' || i,
       'Operator ' || i, 'XX', ST_SetSRID(ST_MakePoint(10, 10 + i * 1e-5), 4326)
FROM generate_series(1, 20000) AS i;
INSERT INTO charging_stations (id, source, lat, lon, power_kw, operator, network, plug_types, is_fast_ac, is_fast_dc, geometry)
VALUES (1, 'osm', 42.51, 1.55, 150, 'A', 'N', 'Type2,CCS', false, true, ST_SetSRID(ST_MakePoint(1.55, 42.51), 4326)),
       (2, 'osm', 42.53, 1.65, 50, 'B', NULL, 'CCS', false, true, ST_SetSRID(ST_MakePoint(1.65, 42.53), 4326)),
       (3, 'osm', 42.55, 1.70, 22, NULL, NULL, 'Type2', true, false, ST_SetSRID(ST_MakePoint(1.70, 42.55), 4326));
INSERT INTO charging_stations (id, source, lat, lon, power_kw, plug_types, geometry)
SELECT 100 + i, 'filler', 42.0 + (i % 1000) * 1e-3, 1.0 + (i / 1000) * 1e-2, 11, 'Type2,CCS',
       ST_SetSRID(ST_MakePoint(1.0 + (i / 1000) * 1e-2, 42.0 + (i % 1000) * 1e-3), 4326)
FROM generate_series(1, 100000) AS i;
ANALYZE;
EOF
}

# One run of the loop: even numbers resolve an address, odd ones load stations for an EV route.
fault_run() {
  local i=$1 args
  if (( i % 2 == 0 )); then
    args=(--start-address "Carrer Major 1 Andorra la Vella" --end-lat "$end_lat" --end-lon "$end_lon")
  else
    args=(--profile ev-default --start-lat "$start_lat" --start-lon "$start_lon" --end-lat "$end_lat" --end-lon "$end_lon")
  fi
  local t0 rc=0
  t0=$(date +%s%N)
  timeout -k 5 "$run_timeout" "$bin" calculate-fast -g "$graph" --config-dir "$cfg" -t local "${args[@]}" \
    > "$runs_dir/$i.out" 2> "$runs_dir/$i.err" || rc=$?
  echo "$rc $((($(date +%s%N) - t0) / 1000000))" > "$runs_dir/$i.rc"
  sleep 0.2   # a failed connection returns at once; spread the runs over the stop cycles
}

# The known ways to fail: the report's first line, after "Error: ".
known_failure='^Error: (Failed to connect to database at 127\.0\.0\.1:[0-9]+|Failed to query charging stations|Failed to resolve address: .*)$'

run_faults_mode() {
  local mode=$1
  runs_dir=$work/faults-$mode
  mkdir -p "$runs_dir"
  export -f fault_run
  export bin graph cfg end_lat end_lon start_lat start_lon run_timeout runs_dir
  seq 1 "$fault_runs" | nice -n 19 xargs -P 2 -I{} bash -c 'fault_run {}' &
  local loop=$! stops=0
  # Up for 1 to 3 s, down for up to 0.4 s (plus the restart): most runs meet a running server,
  # some a stopping one, some none.
  while kill -0 "$loop" 2>/dev/null; do
    sleep "$((RANDOM % 2 + 1)).$((RANDOM % 10))"
    pg_ctl_ -m "$mode" -w stop >/dev/null 2>&1 && stops=$((stops + 1))
    sleep "0.$((RANDOM % 5))"
    pg_start
  done
  wait "$loop" || true
  local ok=0 ok_address=0 expected=0 hung=0 other=0 i rc ms first connect=0 query=0 resolve=0 longest=0
  for i in $(seq 1 "$fault_runs"); do
    read -r rc ms < "$runs_dir/$i.rc"
    (( ms > longest )) && longest=$ms
    first=$(grep -m1 '^Error: ' "$runs_dir/$i.err" || true)
    if [[ $rc == 0 ]]; then
      ok=$((ok + 1))
      (( i % 2 == 0 )) && ok_address=$((ok_address + 1))
    elif [[ $rc == 124 || $rc == 137 ]]; then hung=$((hung + 1)); echo "  hung: run $i"
    elif [[ $rc == 1 && $first =~ $known_failure ]]; then
      expected=$((expected + 1))
      case $first in
        *"Failed to connect"*) connect=$((connect + 1)) ;;
        *"charging stations"*) query=$((query + 1)) ;;
        *) resolve=$((resolve + 1)) ;;
      esac
    else
      other=$((other + 1)); echo "  other: run $i status $rc: $(head -c 300 "$runs_dir/$i.err" | tr '\n' '|')"
    fi
  done
  echo "faults ($mode shutdown, $stops stops): $fault_runs runs: $ok succeeded (address $ok_address," \
       "stations $((ok - ok_address))), $expected failed with an expected message (connect $connect, stations $query," \
       "address $resolve), $hung hung, $other other; longest run $longest ms"
}

run_faults() {
  setup_cluster
  run_faults_mode fast
  run_faults_mode immediate
}

case $what in
  load) run_load ;;
  faults) run_faults ;;
  all) run_load; run_faults ;;
  *) echo "usage: $0 [load|faults|all]" >&2; exit 2 ;;
esac
