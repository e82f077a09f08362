#!/usr/bin/env bash
# Instructions KTF executes per clean and per blocked request, and where they
# go. KTF is installed into a temporary machine root the way scripts/demo does
# it (service-wide filter and wildcard extension, NMB_KTFS running, default
# Global policy); nbwebhost (one I/O thread) runs under valgrind's callgrind
# with collection switched on only inside HttpFilterProc and
# HttpExtensionProc, so the count is the filter's own work plus the host
# callbacks it makes (server variables, the block page), not the host's
# parsing and serving. The file is served after HttpExtensionProc has
# returned, so a host function such as ServeStatic shows only the filter's
# raw-data notifications inside it as its inclusive cost. Block-log lines are
# formatted on the request thread (counted) and written by the writer threads
# (not counted); syscalls count one instruction, not their kernel time.
#
# Per request kind, two sessions send N1 and N2 requests on one kept
# connection; (Ir(N2) - Ir(N1)) / (N2 - N1) is the steady cost per request,
# free of the first request's set-up (regular-expression compilation, opening
# the block log); the hot spots are computed the same way.
#
#   bench/filter_callgrind.sh [build dir]     (default build/release)
# Env: N1 (default 50), N2 (default 550), TOP (hot spots listed, default 25),
# WHOLE=1 collects the whole web-host process (parsing, serving, syscalls as
# one instruction each) instead of the entry points only, BARE=1 (implies
# WHOLE=1) runs the same host without KTF: the pair gives what KTF adds to
# the host per request, the figure the CPU target is about. ATTACK=1 switches
# the Global policy's AttackDetection family on (default sensitivity).
# METRICS=off|on|both (default off): the host's metrics listener (--metrics 0,
# or a free port on 127.0.0.1); "both" measures every kind with the metrics
# off and on in the same run and prints the ratio (docs/metrics.md).
# A build with debug info (RelWithDebInfo) names inlined code by source line;
# the function list works on any build that is not stripped.
set -euo pipefail

BUILD=${1:-build/release}
N1=${N1:-50}
N2=${N2:-550}
TOP=${TOP:-25}
BARE=${BARE:-0}
WHOLE=${WHOLE:-0}
METRICS=${METRICS:-off}
case "$METRICS" in off) MODES=(off) ;; on) MODES=(on) ;; both) MODES=(off on) ;; *) echo "METRICS: off, on or both" >&2; exit 2 ;; esac
[ "$BARE" = 1 ] && WHOLE=1
[ "$N1" -ge 1 ] && [ "$N2" -gt "$N1" ] && [ "$N2" -le 100000 ] || { echo "need 1 <= N1 < N2 <= 100000" >&2; exit 2; }
HERE=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "$HERE" && cd "$BUILD" && pwd)
for f in webhost/nbwebhost webhost/nbsite tools/nbreg tools/nbsc service/KTFSSvc filter/KTF.so policy/NBKTF.hiv; do
  [ -e "$BUILD/$f" ] || { echo "missing $BUILD/$f (build the tree first)" >&2; exit 2; }
done
command -v valgrind >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends valgrind >/dev/null

WORK=$(mktemp -d /tmp/filter_callgrind.XXXXXX)
chmod 755 "$WORK"
ROOT="$WORK/root"
export NBWSS3_ROOT="$ROOT/"
HOST_PID=""
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$HOST_PID" ]; then kill -TERM "$HOST_PID" 2>/dev/null || true; wait "$HOST_PID" 2>/dev/null || true; fi
  [ -d "$ROOT/opt/NBWSS3" ] && { "$BUILD/tools/nbsc" control NMB_KTFS 133 5000 >/dev/null 2>&1 || true; }
  if [ -n "${KEEP_OUT:-}" ]; then mkdir -p "$KEEP_OUT" && cp "$WORK"/cg.*.out "$KEEP_OUT"/ 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
inst="$ROOT/opt/NBWSS3"
mkdir -p "$inst/KTFS" "$inst/PS/Product_Log" "$ROOT/www"
head -c 768 /dev/urandom | base64 -w 0 | head -c 1024 > "$ROOT/www/file.html"
"$BUILD/tools/nbreg" restore 'SOFTWARE\Nimbrel\NBWSS3' "$BUILD/policy/NBKTF.hiv" >/dev/null
if [ "${ATTACK:-0}" = 1 ]; then
  "$BUILD/tools/nbreg" add 'SOFTWARE\Nimbrel\NBWSS3\Global\AttackDetection' /v Flag /t REG_DWORD /d 1 /f >/dev/null
fi
cp "$BUILD/service/KTFSSvc" "$inst/KTFSSvc"
[ -f "$BUILD/service/KTF_MDL.so" ] && cp "$BUILD/service/KTF_MDL.so" "$inst/KTF_MDL.so"
cp "$BUILD/filter/KTF.so" "$inst/KTFS/KTF.so"
"$BUILD/webhost/nbsite" list >/dev/null
"$BUILD/webhost/nbsite" change 1 --binding "127.0.0.1:$PORT:" --root /www --log off >/dev/null
if [ "$BARE" != 1 ]; then
  "$BUILD/webhost/nbsite" filter add global Nimbrel_KTFS /opt/NBWSS3/KTFS/KTF.so >/dev/null
  "$BUILD/webhost/nbsite" wildcard set global /opt/NBWSS3/KTFS/KTF.so >/dev/null
fi
"$BUILD/tools/nbsc" create NMB_KTFS /opt/NBWSS3/KTFSSvc "Nimbrel Web Application Firewall Service" >/dev/null
mkdir -p "$ROOT/dev/shm"
chmod 755 "$ROOT/dev"
chmod 1777 "$ROOT/dev/shm"
"$BUILD/tools/nbsc" start NMB_KTFS 15000 >/dev/null

declare -A URL
URL[clean]="/file.html?id=12345&lang=en&ref=home"
URL[blocked]="/file.html?id=12345'%20or%201=1--&lang=en&ref=home"

send() {  # path count -> "status:count ..." ; one kept connection, reopened if closed
  python3 "$HERE/bench/keepalive_client.py" "$PORT" "$2" "$1"
}

pidfile="$ROOT/run/nbwss3/webhost/nbwebhost.pid"
MPORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
session() {  # kind count [metrics mode] -> total Ir collected
  local mode=${3:-off}
  local out="$WORK/cg.$1.$2.$mode.out" answers metrics=(--metrics 0)
  [ "$mode" = on ] && metrics=(--metrics "127.0.0.1:$MPORT")
  # A host from before the metrics has no such option (and no metrics).
  "$BUILD/webhost/nbwebhost" --help 2>&1 | grep -q -- --metrics || metrics=()
  rm -f "$pidfile"
  local scope=(--toggle-collect=HttpFilterProc --toggle-collect=HttpExtensionProc)
  [ "$WHOLE" = 1 ] && scope=()
  valgrind --tool=callgrind --callgrind-out-file="$out" "${scope[@]}" \
    "$BUILD/webhost/nbwebhost" --no-drop --threads 1 "${metrics[@]}" >"$WORK/host.$1.$2.log" 2>&1 &
  HOST_PID=$!
  for _ in $(seq 600); do
    [ -f "$pidfile" ] && break
    kill -0 "$HOST_PID" 2>/dev/null || { tail -20 "$WORK/host.$1.$2.log" >&2; exit 1; }
    sleep 0.1
  done
  [ -f "$pidfile" ] || { echo "the web host did not start under valgrind" >&2; exit 1; }
  answers=$(send "${URL[$1]}" "$2")
  if [ "$mode" = on ]; then  # the counters saw every request
    curl -s "http://127.0.0.1:$MPORT/metrics" | grep -q '^nbwebhost_requests_total{site="1",code="2xx"}' ||
      { echo "no metrics from the host" >&2; exit 1; }
  fi
  kill -TERM "$HOST_PID"
  wait "$HOST_PID" || true
  HOST_PID=""
  echo "  $1 x $2: answers $answers" >&2
  awk '/^(summary|totals):/ {print $2; exit}' "$out"
}

declare -A PER
for kind in clean blocked; do
  for mode in "${MODES[@]}"; do
    a=$(session "$kind" "$N1" "$mode")
    b=$(session "$kind" "$N2" "$mode")
    PER[$kind.$mode]=$(( (b - a) / (N2 - N1) ))
    echo "$kind (metrics $mode): $N1 requests $a Ir, $N2 requests $b Ir -> ${PER[$kind.$mode]} instructions per request"
  done
  PER[$kind]=${PER[$kind.${MODES[-1]}]}
done
if [ "${#MODES[@]}" = 2 ]; then
  for kind in clean blocked; do
    python3 -c 'import sys; off, on = int(sys.argv[2]), int(sys.argv[3]); print("%s: metrics on / off = %.4f (%+d instructions per request)" % (sys.argv[1], on / off, on - off))' \
      "$kind" "${PER[$kind.off]}" "${PER[$kind.on]}"
  done
fi
echo
# Hot spots per request: each function's cost in the N2 session minus the N1
# session, divided by N2 - N1, so one-time set-up drops out. "self" is the
# function's own instructions, "incl" includes what it calls.
hot_spots() {  # kind
  python3 - "$WORK/cg.$1.$N1.${MODES[-1]}.out" "$WORK/cg.$1.$N2.${MODES[-1]}.out" "$N1" "$N2" "$TOP" <<'PY'
import re, subprocess, sys
f1, f2, n1, n2, top = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
line = re.compile(r"^\s*([\d,]+) \([^)]*\)\s+(\S.*)$")
def costs(path, inclusive):
    out = subprocess.run(["callgrind_annotate", "--threshold=100", "--inclusive=" + inclusive, path],
                         capture_output=True, text=True, check=True).stdout
    got, on = {}, False
    for l in out.splitlines():
        if "file:function" in l:
            on = True
            continue
        m = line.match(l) if on else None
        if not m:
            continue
        name = m.group(2)
        obj = re.search(r"\[([^\]]*)\]$", name)
        name = re.sub(r"\s*\[[^\]]*\]$", "", name)
        name = re.sub(r"^(\?\?\?|\./[^:]*):", "", name)
        base = obj.group(1).rsplit("/", 1)[-1] if obj else ""
        if base == "???":
            name, base = "(JIT-compiled expression code)", ""
        name = name.replace("std::basic_string_view<char, std::char_traits<char> >", "string_view")
        name = name.replace("std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >", "string")
        key = "%s  [%s]" % (name, base) if base else name
        got[key] = got.get(key, 0) + int(m.group(1).replace(",", ""))
    return got
span = n2 - n1
for inclusive, title in (("no", "self"), ("yes", "incl")):
    a, b = costs(f1, inclusive), costs(f2, inclusive)
    per = sorted(((b.get(k, 0) - a.get(k, 0)) / span, k) for k in b)
    per.reverse()
    print("  %-6s function" % (title + "/req"))
    for v, k in per[:top]:
        print("  %6.0f %s" % (v, k[:150]))
    print()
PY
}
for kind in clean blocked; do
  echo "=== hot spots per $kind request ==="
  hot_spots "$kind"
done
what="filter instructions"
[ "$WHOLE" = 1 ] && what="web-host process instructions"
[ "$BARE" = 1 ] && what="bare web-host process instructions"
echo "$what per request: clean ${PER[clean]}, blocked ${PER[blocked]}"
