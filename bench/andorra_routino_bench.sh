#!/usr/bin/env bash
# Whole-process car routing on the Andorra sample: route-calculator calculate-fast (car-fast,
# car-short) against Routino's router (motorcar, --quickest / --shortest) on the same 50
# origin-destination pairs between junction nodes, optionally with a second route-calculator
# binary on the same pairs (before/after).
#
#   bench/andorra_routino_bench.sh
#
# Environment:
#   QR_BIN         route-calculator to measure (default: Release build in build/, built here)
#   QR_BIN_BEFORE  a second route-calculator, timed on the same pairs in the same run
#   QR_BEFORE_ARGS words added to the second binary's command: QR_BIN_BEFORE=$QR_BIN with
#                  QR_BEFORE_ARGS=--no-landmarks compares the landmark search with the one without
#   QR_IMPORT      gravix-import for the graph file (default: next to QR_BIN, else built in build/)
#   BENCH_DIR      work directory (default build/bench-andorra); the graph file and Routino's
#                  database are kept there between runs: remove it to make them again
#   PAIRS (50), ROUNDS (3), SEED (20250119)
#   LANDMARKS      1 (default): the graph file gets its landmark file; 0: it has none
#
# Installs the Debian package routino when routino-router is missing. Writes to BENCH_DIR:
# pairs.tsv, report-after.tsv / report-before.tsv (distance, cost, nodes explored per pair and
# profile: diff them between binaries or runs), routino.tsv, times.tsv.
set -euo pipefail
for v in QR_BIN QR_BIN_BEFORE QR_IMPORT; do   # paths given relative to the caller's directory
  if [ -n "${!v:-}" ]; then printf -v "$v" '%s' "$(realpath "${!v}")"; fi
done
WORK=${BENCH_DIR:+$(mkdir -p "$BENCH_DIR" && realpath "$BENCH_DIR")}
cd "$(dirname "$0")/.."
ROOT=$PWD
EXTRACT=$ROOT/data/andorra-2025-01-19.osm.pbf
WORK=${WORK:-$ROOT/build/bench-andorra}
ROUTINO_SHARE=/usr/share/routino
mkdir -p "$WORK"

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
build_tools() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQR_TESTS=OFF >/dev/null
  cmake --build build -j "${JOBS:-2}" --target route-calculator gravix-import >/dev/null
}

if [ -z "${QR_BIN:-}" ]; then
  build_tools
  QR_BIN=$ROOT/build/bin/route-calculator
fi
QR_IMPORT=${QR_IMPORT:-$(dirname "$QR_BIN")/gravix-import}
if [ ! -x "$QR_IMPORT" ]; then
  build_tools
  QR_IMPORT=$ROOT/build/bin/gravix-import
fi
if ! command -v routino-router >/dev/null || ! command -v planetsplitter >/dev/null; then
  as_root apt-get install -y routino >/dev/null || { as_root apt-get update >/dev/null && as_root apt-get install -y routino >/dev/null; }
fi

GRAPH=$WORK/andorra.bin
if [ ! -s "$GRAPH" ]; then
  echo "importing the graph file with $QR_IMPORT"
  "$QR_IMPORT" "$EXTRACT" --graph-file "$GRAPH" --dem "$ROOT/data/srtm" >"$WORK/import.log" 2>&1
fi
# The landmark file (an importer that knows it writes one with the graph; a graph kept from an
# older run gets one here). LANDMARKS=0 removes it, so that calculate-fast searches without.
if [ "${LANDMARKS:-1}" = 0 ]; then
  rm -f "$GRAPH.landmarks"
elif [ ! -s "$GRAPH.landmarks" ] && "$QR_IMPORT" --help | grep -q -- --prepare-landmarks; then
  "$QR_IMPORT" --prepare-landmarks "$GRAPH" >>"$WORK/import.log" 2>&1
fi
if [ ! -s "$WORK/routino/andorra-nodes.mem" ]; then
  echo "making Routino's database with planetsplitter"
  mkdir -p "$WORK/routino"
  planetsplitter --dir="$WORK/routino" --prefix=andorra --tagging="$ROUTINO_SHARE/tagging.xml" \
    --loggable "$EXTRACT" >"$WORK/planetsplitter.log" 2>&1
fi
mkdir -p "$WORK/config/vehicles"
echo '{}' > "$WORK/config/database.yaml"
echo '{}' > "$WORK/config/vehicles/tandrel.yaml"
printf 'route:\n  start: {latitude: 0, longitude: 0}\n  end: {latitude: 0, longitude: 0}\n' > "$WORK/config/navigation.yaml"

export WORK GRAPH QR_BIN ROUTINO_SHARE
export QR_BIN_BEFORE=${QR_BIN_BEFORE:-}
echo "after:  $QR_BIN"
if [ -n "$QR_BIN_BEFORE" ]; then echo "before: $QR_BIN_BEFORE"; fi
exec python3 - <<'PY'
import json, math, os, random, re, statistics, struct, subprocess, sys, time

work, graph = os.environ["WORK"], os.environ["GRAPH"]
n_pairs, rounds = int(os.environ.get("PAIRS", 50)), int(os.environ.get("ROUNDS", 3))
seed = int(os.environ.get("SEED", 20250119))
bins = [("after", os.environ["QR_BIN"])]
if os.environ["QR_BIN_BEFORE"]:
    bins.append(("before", os.environ["QR_BIN_BEFORE"]))
PROFILES = [("car-fast", "--quickest"), ("car-short", "--shortest")]
share = os.environ["ROUTINO_SHARE"]

# Junctions of the graph file: nodes of the main component with 3 or more distinct neighbours
# over open car edges (access class 0, with a road class) and 2 or more such edges out of them
# (calculate-fast passes over nodes with fewer out-edges when it snaps, as at oneway merges).
data = open(graph, "rb").read()
magic, version, n, e = struct.unpack_from("<4I", data, 0)
if magic != 0x4C525651 or version not in (5, 6, 7):
    sys.exit(f"{graph}: not a graph file of version 5 to 7")
nrs, ers = {5: (12, 14), 6: (16, 18), 7: (20, 32)}[version]
ids_at, edges_at = 64 + nrs * n, 64 + nrs * n + 8 * n
coord = [struct.unpack_from("<ff", data, 64 + nrs * i) for i in range(n)]
first = [struct.unpack_from("<I", data, 64 + nrs * i + 8)[0] for i in range(n)] + [e]
mccm = struct.unpack_from("<Q", data, 56)[0] + 16 + 4 * n + 8 * e
if data[mccm:mccm + 4] != b"MCCM":
    sys.exit(f"{graph}: no embedded main component")
main = lambda i: data[mccm + 12 + i // 8] >> (i % 8) & 1
nbrs, outs = [set() for _ in range(n)], [0] * n
for u in range(n):
    for k in range(first[u], first[u + 1]):
        p = edges_at + ers * k
        t = struct.unpack_from("<I", data, p)[0]
        if data[p + 6] < 14 and data[p + 8] >> 5 == 0 and t != u:
            nbrs[u].add(t); nbrs[t].add(u); outs[u] += 1
junctions = [u for u in range(n) if len(nbrs[u]) >= 3 and outs[u] >= 2 and main(u)]

def metres(a, b):  # great circle, (lat, lon) in degrees
    la1, lo1, la2, lo2 = map(math.radians, (*a, *b))
    h = math.sin((la2 - la1) / 2) ** 2 + math.cos(la1) * math.cos(la2) * math.sin((lo2 - lo1) / 2) ** 2
    return 2 * 6371008.8 * math.asin(math.sqrt(h))

BEFORE_ARGS = tuple(os.environ.get("QR_BEFORE_ARGS", "").split())

def ours(label, pair, profile, extra=()):
    (slat, slon), (elat, elon) = pair
    own = BEFORE_ARGS if label == "before" else ()
    return [dict(bins)[label], "calculate-fast", "-g", graph, "--config-dir", f"{work}/config", "--profile", profile,
            f"--start-lat={slat:.7f}", f"--start-lon={slon:.7f}", f"--end-lat={elat:.7f}",
            f"--end-lon={elon:.7f}", *own, *extra]

def routino(pair, mode, output=("--output-none", "--quiet")):
    (slat, slon), (elat, elon) = pair
    return ["routino-router", f"--dir={work}/routino", "--prefix=andorra", f"--profiles={share}/profiles.xml",
            "--profile=motorcar", "--exact-nodes-only", mode, f"--lat1={slat:.7f}", f"--lon1={slon:.7f}",
            f"--lat2={elat:.7f}", f"--lon2={elon:.7f}", *output]

def length_km(rows):  # of a route printed by Routino's --output-text-all
    pts = [tuple(map(float, row[:2])) for row in rows]
    return sum(metres(p, q) for p, q in zip(pts, pts[1:])) / 1000

def run(cmd):
    return subprocess.run(cmd, capture_output=True, text=True, cwd=work)

def report(text):
    g = lambda pat: re.search(pat, text).group(1)
    return {"distance_km": g(r"Total distance: ([0-9.]+) km"), "cost": g(r"Total cost: ([0-9.]+)"),
            "nodes_explored": int(g(r"Nodes explored: (\d+)")), "route_ms": float(g(r"Route time: ([0-9.]+) ms"))}

# Pairs: random junctions 1 to 25 km apart; a pair is kept when every router finds both routes
# and every route starts and ends within 1 m of the junctions. This pass is also the kept round
# of our reports.
rng = random.Random(seed)
pairs, dropped, tried, seen = [], [], 0, set()
kept = {}      # (pair index, binary, profile) -> report
rout = {}      # (pair index, mode) -> (length km over its points, its distance km, duration min)
snap = []      # metres between the requested point and where each router started or ended
while len(pairs) < n_pairs:
    a, b = rng.sample(junctions, 2)
    gc = metres(coord[a], coord[b])
    if not 1000 <= gc <= 25000 or (a, b) in seen:
        continue
    seen.add((a, b)); tried += 1
    if tried > 20 * n_pairs:
        sys.exit(f"only {len(pairs)} usable pairs in {tried - 1} tries")
    pair, i, why, res, rres, offs = (coord[a], coord[b]), len(pairs), None, {}, {}, []
    for profile, mode in PROFILES:
        for label, binary in bins:
            r = run(ours(label, pair, profile, ("-o", f"{work}/route.geojson")))
            if r.returncode:
                why = f"{label} {profile}: {(r.stderr.strip().splitlines() or ['status %d' % r.returncode])[0]}"; break
            res[label, profile] = report(r.stdout)
            line = json.load(open(f"{work}/route.geojson"))["features"][0]["geometry"]["coordinates"]
            offs += [metres(pair[0], line[0][1::-1]), metres(pair[1], line[-1][1::-1])]
        if why: break
        r = run(routino(pair, mode, ("--output-text-all", "--output-stdout")))
        rows = [l.split() for l in r.stdout.splitlines() if l.strip() and not l.startswith("#")]
        if r.returncode or len(rows) < 2:
            why = f"routino {mode}: {(r.stderr.strip().splitlines() or ['no route'])[-1]}"; break
        # Its own distance figure runs about 2 % below the great-circle length of its points.
        rres[mode] = (length_km(rows), float(rows[-1][6]), float(rows[-1][7]))
        offs += [metres(pair[0], map(float, rows[0][:2])), metres(pair[1], map(float, rows[-1][:2]))]
    if not why and max(offs) > 1:
        why = f"a route end lies {max(offs):.1f} m from its junction"
    if why:
        dropped.append((a, b, why)); continue
    pairs.append((a, b, gc))
    kept.update({(i, *k): v for k, v in res.items()}); rout.update({(i, m): v for m, v in rres.items()})
    snap.append(max(offs))
    # Routino's --shortest divides lengths by its preferences (road types 40 to 100 %; bridges and
    # tunnels 50 %, i.e. against 50 % for the others); with the road types at 100 % and those
    # properties at 50 % (neutral) it is a plain shortest route (on paved roads), like car-short.
    flat = [f"--highway-{h}=100"
            for h in "motorway trunk primary secondary tertiary unclassified residential service".split()]
    flat += [f"--property-{q}=50" for q in "multilane bridge tunnel footroute bicycleroute".split()]
    r = run(routino(pair, "--shortest", ("--output-text-all", "--output-stdout", *flat)))
    rout[i, "flat"] = (length_km([l.split() for l in r.stdout.splitlines() if l.strip() and not l.startswith("#")]),)

osm = lambda u: struct.unpack_from("<q", data, ids_at + 8 * u)[0]
with open(f"{work}/pairs.tsv", "w") as f:
    f.write("pair\tstart_lat\tstart_lon\tend_lat\tend_lon\tgreat_circle_km\tstart_osm_node\tend_osm_node\n")
    for i, (a, b, gc) in enumerate(pairs):
        f.write(f"{i + 1}\t{coord[a][0]:.7f}\t{coord[a][1]:.7f}\t{coord[b][0]:.7f}\t{coord[b][1]:.7f}\t{gc / 1000:.2f}\t{osm(a)}\t{osm(b)}\n")
for label, _ in bins:
    with open(f"{work}/report-{label}.tsv", "w") as f:
        f.write("pair\tprofile\tdistance_km\tcost\tnodes_explored\n")
        for i in range(len(pairs)):
            for profile, _ in PROFILES:
                r = kept[i, label, profile]
                f.write(f"{i + 1}\t{profile}\t{r['distance_km']}\t{r['cost']}\t{r['nodes_explored']}\n")
with open(f"{work}/routino.tsv", "w") as f:
    f.write("pair\tmode\tlength_km\treported_distance_km\tduration_min\n")
    for i in range(len(pairs)):
        for _, mode in PROFILES:
            f.write(f"{i + 1}\t{mode[2:]}\t{rout[i, mode][0]:.3f}\t{rout[i, mode][1]}\t{rout[i, mode][2]}\n")

print(f"pairs: {len(pairs)} of {tried} tried (seed {seed}, {len(junctions)} junctions), list in {work}/pairs.tsv")
for a, b, why in dropped:
    print(f"  dropped: OSM nodes {osm(a)} -> {osm(b)}: {why}")
print(f"route ends: largest distance from the junction per pair (both routers, both profiles): median "
      f"{statistics.median(snap):.2f} m, max {max(snap):.2f} m")
def compare(title, xs, tolerance):
    print(f"{title}: median {statistics.median(xs):.3f}, range {min(xs):.3f} to {max(xs):.3f}, "
          f"off by more than {tolerance:.0%}: {sum(abs(x - 1) > tolerance for x in xs)}")
print("route length, Routino (great circle over its points) / ours:")
for profile, mode in PROFILES:
    compare(f"  {mode} / {profile}", [rout[i, mode][0] / float(kept[i, "after", profile]["distance_km"]) for i in range(len(pairs))], 0.1)
compare("  --shortest with neutral preferences / car-short",
        [rout[i, "flat"][0] / float(kept[i, "after", "car-short"]["distance_km"]) for i in range(len(pairs))], 0.02)
t = [rout[i, "--quickest"][2] * 60 / float(kept[i, "after", "car-fast"]["cost"]) for i in range(len(pairs))]
print(f"duration, Routino --quickest / ours car-fast: median {statistics.median(t):.3f}, range {min(t):.3f} to {max(t):.3f}")

# Timing: whole processes, interleaved per pair, ROUNDS rounds; the minimum per pair and command.
def timed(cmd):
    start = time.perf_counter()
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=work)
    ms = (time.perf_counter() - start) * 1000
    if r.returncode:
        sys.exit(f"failed in a timed run: {' '.join(cmd)}")
    return ms

commands = []
for profile, mode in PROFILES:
    commands += [(f"route-calculator {profile}" + ("" if label == "after" else " (before)"), label, profile) for label, _ in bins]
    commands.append((f"routino-router {mode}", "routino", mode))
wall = {(i, c[0]): [] for i in range(len(pairs)) for c in commands}
for _ in range(rounds):
    for i, (a, b, _) in enumerate(pairs):
        pair = (coord[a], coord[b])
        for name, label, what in commands:
            cmd = routino(pair, what) if label == "routino" else ours(label, pair, what)
            wall[i, name].append(timed(cmd))
# The search's own time: the kept round and ROUNDS - 1 more runs with the report read.
search = {(i, label, p): [kept[i, label, p]["route_ms"]] for i in range(len(pairs)) for label, _ in bins for p, _ in PROFILES}
for _ in range(rounds - 1):
    for i, (a, b, _) in enumerate(pairs):
        for profile, _ in PROFILES:
            for label, binary in bins:
                r = run(ours(label, (coord[a], coord[b]), profile))
                if r.returncode:
                    sys.exit(f"{label} {profile} failed on pair {i + 1}: {r.stderr.strip()}")
                search[i, label, profile].append(report(r.stdout)["route_ms"])

best = {k: min(v) for k, v in wall.items()}
with open(f"{work}/times.tsv", "w") as f:
    f.write("pair\tcommand\tmin_wall_ms\tmin_search_ms\n")
    for (i, name), ms in best.items():
        c = next(c for c in commands if c[0] == name)
        s = f"{min(search[i, c[1], c[2]]):.1f}" if c[1] != "routino" else "-"
        f.write(f"{i + 1}\t{name}\t{ms:.2f}\t{s}\n")

p50 = statistics.median
p90 = lambda xs: statistics.quantiles(xs, n=10, method="inclusive")[8]
col = lambda name: [best[i, name] for i in range(len(pairs))]
print(f"\nWhole process, minimum of {rounds} per pair, {len(pairs)} pairs:\n")
print("| command | p50 ms | p90 ms |\n|---|---|---|")
for name, _, _ in commands:
    print(f"| `{name}` | {p50(col(name)):.1f} | {p90(col(name)):.1f} |")
print("\n| ratio | p50 | p90 |\n|---|---|---|")
def ratio(title, x, y):
    print(f"| {title} | {p50(col(x)) / p50(col(y)):.2f} | {p90(col(x)) / p90(col(y)):.2f} |")
for profile, mode in PROFILES:
    ratio(f"ours {profile} / Routino {mode}", f"route-calculator {profile}", f"routino-router {mode}")
if len(bins) > 1:
    for profile, _ in PROFILES:
        ratio(f"{profile} after / before", f"route-calculator {profile}", f"route-calculator {profile} (before)")

print(f"\nSearch (\"Route time\", minimum of {rounds} per pair; pops are \"Nodes explored\"):\n")
print("| binary | profile | median nodes explored | median search ms | median ns per pop |\n|---|---|---|---|---|")
for label, _ in bins:
    for profile, _ in PROFILES:
        pops = [kept[i, label, profile]["nodes_explored"] for i in range(len(pairs))]
        ms = [min(search[i, label, profile]) for i in range(len(pairs))]
        ns = [m * 1e6 / p for m, p in zip(ms, pops)]
        print(f"| {label} | {profile} | {p50(pops):.0f} | {p50(ms):.1f} | {p50(ns):.0f} |")

print(f"\nreports: {work}/report-after.tsv" + (f", {work}/report-before.tsv" if len(bins) > 1 else "")
      + f"; Routino: {work}/routino.tsv; times: {work}/times.tsv")
if len(bins) > 1:
    differ = [(i + 1, p) for i in range(len(pairs)) for p, _ in PROFILES
              if (kept[i, "after", p]["distance_km"], kept[i, "after", p]["cost"]) !=
                 (kept[i, "before", p]["distance_km"], kept[i, "before", p]["cost"])]
    pops = sum(kept[i, "after", p]["nodes_explored"] != kept[i, "before", p]["nodes_explored"]
               for i in range(len(pairs)) for p, _ in PROFILES)
    if differ:
        print(f"before/after: distances or costs DIFFER on {len(differ)} of {2 * len(pairs)} routes: {differ[:10]}")
    else:
        print(f"before/after: identical distances and costs on all {len(pairs)} pairs, both profiles "
              f"(nodes explored differ on {pops} of {2 * len(pairs)})")
PY
