#!/usr/bin/env bash
# Detection and false positives of the AttackDetection family, measured the
# way ../shared/corpus/README.md says the anchor was: scripts/demo starts the
# product (Setup, the service, the web host with KTF, the family switched on
# for the demo site) in a temporary machine root, the policy's response-status
# check is switched off (most corpus URLs do not exist on the demo site, and
# only request checks may decide), and ../shared/corpus/replay.py sends every
# line once from 200 loopback addresses.
#
# Three policies are measured in the same run, each over the CRS regression
# corpus (incidental Accept-Charset dropped, as the anchor was) and over the
# benign corpus bench/benign_corpus.py writes (2,400 requests):
#   default   the default Global policy (the family off)
#   demo      the default Global policy with the family on (what scripts/demo runs)
#   family    the family alone: every other sub-policy of Global switched off
# It prints replay.py's tables (per family, per paranoia level, overall) for
# each and a summary, and keeps the JSON summaries and per-request items in
# OUT (default <build dir>/bench-out/attack_corpus/).
#
#   bench/attack_corpus.sh [build dir]      (default build/ci; ~10 min)
# Env: OUT, SENSITIVITY (1-3, the family's setting in the demo and family
# runs; default: the tree's, 2), CONFIGS (default "default demo family"),
# FULL=1 also replays the CRS corpus with its incidental headers.
set -euo pipefail
HERE=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "$HERE" && cd "${1:-build/ci}" && pwd)
CORPUS_DIR=$(cd "$HERE/../shared/corpus" 2>/dev/null && pwd) || { echo "missing ../shared/corpus" >&2; exit 2; }
OUT=${OUT:-$BUILD/bench-out/attack_corpus}
CONFIGS=${CONFIGS:-default demo family}
mkdir -p "$OUT"
for f in netmodule/ktfs-cli tools/nbreg setup/Setup webhost/nbwebhost filter/KTF.so; do
  [ -e "$BUILD/$f" ] || { echo "missing $BUILD/$f (build the tree first)" >&2; exit 2; }
done

WORK=$(mktemp -d /tmp/attack_corpus.XXXXXX)
chmod 755 "$WORK"
ROOT="$WORK/root"
mkdir -p "$ROOT"
DEMO_PID=""
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$DEMO_PID" ] && kill -0 "$DEMO_PID" 2>/dev/null; then
    # The demo waits on its web host: stopping that ends the demo, whose own
    # exit trap then stops the service (a signal would wait for the wait).
    "$ROOT/usr/lib/nbwss3/system/nbiisreset" /stop >/dev/null 2>&1 || kill -INT "$DEMO_PID" 2>/dev/null || true
    for _ in $(seq 300); do kill -0 "$DEMO_PID" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$DEMO_PID" 2>/dev/null; then
      echo "the demo (pid $DEMO_PID) did not end; its root $ROOT is left" >&2
      return
    fi
    wait "$DEMO_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export NBWSS3_ROOT="$ROOT/"
DEMO_SKIP_DEPS=1 DEMO_BUILD_DIR="$BUILD" DEMO_PORT="$PORT" "$HERE/scripts/demo" >"$WORK/demo.out" 2>&1 &
DEMO_PID=$!
for _ in $(seq 1200); do
  grep -q "press Ctrl-C to stop" "$WORK/demo.out" 2>/dev/null && break
  kill -0 "$DEMO_PID" 2>/dev/null || { cat "$WORK/demo.out" >&2; echo "the demo ended early" >&2; exit 1; }
  sleep 0.25
done
grep -q "press Ctrl-C to stop" "$WORK/demo.out" || { tail -30 "$WORK/demo.out" >&2; echo "the demo did not come up" >&2; exit 1; }
grep -q "attack detection: on" "$WORK/demo.out" || { grep "attack detection" "$WORK/demo.out" >&2; exit 1; }

NBREG="$BUILD/tools/nbreg"
GLOBAL='SOFTWARE\Nimbrel\NBWSS3\Global'
MGMT_PORT=$(tr -cd 0-9 <"$ROOT/run/nbwss3/mgmt.port")
CLI=("$BUILD/netmodule/ktfs-cli" -s "127.0.0.1:$MGMT_PORT" -u admin -p tulip-70412)
setdw() { "$NBREG" add "$GLOBAL\\$1" /v "$2" /t REG_DWORD /d "$3" /f >/dev/null; }
# Every sub-policy of Global with a Flag and its default, as the default tree
# lists them ("key<TAB>flag").
FLAGS=$(python3 - "$HERE/policy/defaults/NBKTF.reg" <<'PY'
import re, sys
key = None
for line in open(sys.argv[1], encoding="utf-8"):
    m = re.match(r"^\[SOFTWARE\\Nimbrel\\NBWSS3\\Global\\(.+)\]$", line.strip())
    if m:
        key = m.group(1)
    elif line.startswith("["):
        key = None
    elif key and line.startswith('"Flag"=dword:'):
        print(f"{key}\t{int(line.split(':', 1)[1], 16)}")
PY
)
configure() {  # default | demo | family
  local k v
  while IFS=$'\t' read -r k v; do
    [ "$k" = AttackDetection ] && continue
    [ "$1" = family ] && v=0
    setdw "$k" Flag "$v"
  done <<<"$FLAGS"
  setdw 'Response\Status' Flag 0
  setdw AttackDetection Flag "$([ "$1" = default ] && echo 0 || echo 1)"
  if [ -n "${SENSITIVITY:-}" ]; then setdw AttackDetection Sensitivity "$SENSITIVITY"; fi
  "${CLI[@]}" reload Global >/dev/null
}

python3 "$HERE/bench/benign_corpus.py" >"$WORK/benign.jsonl"
REPLAY=(python3 "$CORPUS_DIR/replay.py" "http://127.0.0.1:$PORT" --blocked 'marker:Web Application Firewall Blocking Tips'
        --blocked dropped --sources 200 --timeout 10)
for c in $CONFIGS; do
  configure "$c"
  echo "=== policy: $c ==="
  "${REPLAY[@]}" --drop-incidental --name "$c-crs" --summary "$OUT/$c-crs.json" --items "$OUT/$c-crs.items.jsonl"
  if [ "${FULL:-0}" = 1 ]; then
    "${REPLAY[@]}" --name "$c-crs-full" --summary "$OUT/$c-crs-full.json" --items "$OUT/$c-crs-full.items.jsonl"
  fi
  "${REPLAY[@]}" --corpus "$WORK/benign.jsonl" --name "$c-benign" --summary "$OUT/$c-benign.json" \
    --items "$OUT/$c-benign.items.jsonl"
  echo
done
cp "$WORK/benign.jsonl" "$OUT/benign.jsonl"
echo "=== summary (CRS corpus: attacks blocked / CRS benign blocked; own benign corpus blocked) ==="
python3 - "$OUT" $CONFIGS <<'PY'
import json, sys
out = sys.argv[1]
for c in sys.argv[2:]:
    crs = json.load(open(f"{out}/{c}-crs.json"))["overall"]
    ben = json.load(open(f"{out}/{c}-benign.json"))["overall"]
    print(f"{c:<8} CRS attacks {crs['attacks_blocked']}/{crs['attacks']} ({crs['detection_pct']}%), "
          f"CRS benign {crs['benign_blocked']}/{crs['benign']} ({crs['false_positive_pct']}%), "
          f"own benign {ben['benign_blocked']}/{ben['benign']} ({ben['false_positive_pct']}%)")
PY
