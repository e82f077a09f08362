#!/usr/bin/env bash
# Request filter benchmark: what KTF costs the web host, and how that compares
# with Debian's nginx + ModSecurity v3 + OWASP CRS 3.3 (paranoia level 1).
#
# Four servers, each one process on loopback serving the same 1 KB file:
#   host    nbwebhost without any filter (its own machine root)
#   ktf     nbwebhost with KTF installed the way scripts/demo does it (service-
#           wide filter and wildcard extension, NMB_KTFS running, default
#           Global policy) in a second machine root
#   nginx   Debian's nginx, one worker, access log off (reference)
#   modsec  the same nginx with ModSecurity on (SecRuleEngine On, CRS 3.3,
#           paranoia level 1, Debian's modsecurity.conf otherwise as shipped)
# Two requests, both with browser-like headers and "Host: localhost" (CRS
# scores a numeric Host):
#   clean   GET /file.html?id=12345&lang=en&ref=home
#   blocked GET /file.html?id=12345'&lang=en&ref=home   (a quote in the query:
#           KTF's default policy blocks it and keeps the connection)
# Every round runs wrk -t1 -c32 once per (request, server), interleaved, and
# takes the server's CPU time (summed over all its threads from
# /proc/<pid>/task/*/schedstat) per request. Medians of the rounds and the
# ratios between servers measured in the same run are printed at the end.
#
#   bench/filter_bench.sh [build dir]      (default build/release)
# Env: PIN (default 1: wrk on CPU 0, servers on CPU 1; 0: unpinned),
# ROUNDS (default 3, at most 20), SECONDS_PER_ROUND (default 5, at most 60),
# NO_MODSEC=1 skips nginx+ModSecurity. ATTACK=1 switches KTF's AttackDetection
# family on (Global policy, default sensitivity).
set -euo pipefail
. "$(dirname "$0")/bench_lib.sh"

BUILD=${1:-build/release}
ROUNDS=${ROUNDS:-3}
DUR=${SECONDS_PER_ROUND:-5}
[ "$ROUNDS" -ge 1 ] && [ "$ROUNDS" -le 20 ] || { echo "ROUNDS must be 1..20" >&2; exit 2; }
[ "$DUR" -ge 1 ] && [ "$DUR" -le 60 ] || { echo "SECONDS_PER_ROUND must be 1..60" >&2; exit 2; }
HERE=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "$HERE" && cd "$BUILD" && pwd)
for f in webhost/nbwebhost webhost/nbsite tools/nbreg tools/nbsc service/KTFSSvc filter/KTF.so policy/NBKTF.hiv; do
  [ -e "$BUILD/$f" ] || { echo "missing $BUILD/$f (build the tree first)" >&2; exit 2; }
done

# The tools are needed by this script only.
need=()
command -v wrk >/dev/null || need+=(wrk)
[ -x /usr/sbin/nginx ] || need+=(nginx)
if [ "${NO_MODSEC:-0}" != 1 ]; then
  [ -f /usr/lib/nginx/modules/ngx_http_modsecurity_module.so ] || need+=(libnginx-mod-http-modsecurity)
  [ -d /usr/share/modsecurity-crs/rules ] || need+=(modsecurity-crs)
fi
if [ ${#need[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi

WORK=$(mktemp -d /tmp/filter_bench.XXXXXX)
chmod 755 "$WORK"
HOST_ROOT="$WORK/host"
KTF_ROOT="$WORK/ktf"
declare -A PID PORT
SERVERS=(host ktf nginx)
[ "${NO_MODSEC:-0}" = 1 ] || SERVERS+=(modsec)

cleanup() {
  trap - EXIT INT TERM
  local s
  for s in host ktf nginx modsec; do
    [ -n "${PID[$s]:-}" ] && kill -TERM "${PID[$s]}" 2>/dev/null || true
  done
  for s in host ktf nginx modsec; do
    [ -n "${PID[$s]:-}" ] && wait "${PID[$s]}" 2>/dev/null || true
  done
  # The service after the web host, so KTF's watchdog cannot restart it.
  if [ -d "$KTF_ROOT/opt/NBWSS3" ]; then
    NBWSS3_ROOT="$KTF_ROOT/" "$BUILD/tools/nbsc" control NMB_KTFS 133 5000 >/dev/null 2>&1 || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for s in "${SERVERS[@]}"; do PORT[$s]=$(free_port); done

make_file() {  # the same 1 KB body everywhere
  mkdir -p "$1"
  cp "$WORK/file.html" "$1/file.html"
}
head -c 768 /dev/urandom | base64 -w 0 | head -c 1024 > "$WORK/file.html"

# --- host: nbwebhost alone, access log off like nginx's.
make_file "$HOST_ROOT/www"
NBWSS3_ROOT="$HOST_ROOT/" "$BUILD/webhost/nbsite" change 1 --binding "127.0.0.1:${PORT[host]}:" --root /www --log off >/dev/null
NBWSS3_ROOT="$HOST_ROOT/" "$BUILD/webhost/nbwebhost" --no-drop --threads 1 >"$WORK/host.out" 2>&1 &
PID[host]=$!

# --- ktf: installed as scripts/demo installs it.
(
  export NBWSS3_ROOT="$KTF_ROOT/"
  inst="$KTF_ROOT/opt/NBWSS3"
  mkdir -p "$inst/KTFS" "$inst/PS/Product_Log"
  "$BUILD/tools/nbreg" restore 'SOFTWARE\Nimbrel\NBWSS3' "$BUILD/policy/NBKTF.hiv" >/dev/null
  if [ "${ATTACK:-0}" = 1 ]; then
    "$BUILD/tools/nbreg" add 'SOFTWARE\Nimbrel\NBWSS3\Global\AttackDetection' /v Flag /t REG_DWORD /d 1 /f >/dev/null
  fi
  cp "$BUILD/service/KTFSSvc" "$inst/KTFSSvc"
  [ -f "$BUILD/service/KTF_MDL.so" ] && cp "$BUILD/service/KTF_MDL.so" "$inst/KTF_MDL.so"
  cp "$BUILD/filter/KTF.so" "$inst/KTFS/KTF.so"
  make_file "$KTF_ROOT/www"
  "$BUILD/webhost/nbsite" list >/dev/null
  "$BUILD/webhost/nbsite" change 1 --binding "127.0.0.1:${PORT[ktf]}:" --root /www --log off >/dev/null
  "$BUILD/webhost/nbsite" filter add global Nimbrel_KTFS /opt/NBWSS3/KTFS/KTF.so >/dev/null
  "$BUILD/webhost/nbsite" wildcard set global /opt/NBWSS3/KTFS/KTF.so >/dev/null
  "$BUILD/tools/nbsc" create NMB_KTFS /opt/NBWSS3/KTFSSvc "Nimbrel Web Application Firewall Service" >/dev/null
  mkdir -p "$KTF_ROOT/dev/shm"
  chmod 755 "$KTF_ROOT/dev"
  chmod 1777 "$KTF_ROOT/dev/shm"
  "$BUILD/tools/nbsc" start NMB_KTFS 15000 >/dev/null
)
NBWSS3_ROOT="$KTF_ROOT/" "$BUILD/webhost/nbwebhost" --no-drop --threads 1 >"$WORK/ktf.out" 2>&1 &
PID[ktf]=$!

# --- nginx and nginx + ModSecurity + CRS, one process each (master off).
make_file "$WORK/www"
nginx_conf() {  # name port extra-main extra-server
  mkdir -p "$WORK/$1"
  cat > "$WORK/$1/nginx.conf" <<EOF
$3
worker_processes 1;
daemon off;
master_process off;
pid $WORK/$1/nginx.pid;
error_log $WORK/$1/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  include /etc/nginx/mime.types;
  server {
    listen 127.0.0.1:$2;
    server_name localhost;
    root $WORK/www;
$4
  }
}
EOF
}
nginx_conf nginx "${PORT[nginx]}" "" ""
/usr/sbin/nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
PID[nginx]=$!

if [ "${NO_MODSEC:-0}" != 1 ]; then
  M="$WORK/modsec"
  mkdir -p "$M"
  # Debian's shipped settings, except: the engine blocks instead of only
  # detecting, logs stay in the work folder, and the status engine (a DNS
  # look-up at start) is off: loopback only.
  sed -e 's/^SecRuleEngine DetectionOnly/SecRuleEngine On/' \
      -e "s#^SecAuditLog .*#SecAuditLog $M/modsec_audit.log#" \
      -e "s#^SecTmpDir .*#SecTmpDir $M/#" -e "s#^SecDataDir .*#SecDataDir $M/#" \
      -e 's/^SecStatusEngine On/SecStatusEngine Off/' \
      /etc/nginx/modsecurity.conf > "$M/modsecurity.conf"
  grep -q '^SecRuleEngine On' "$M/modsecurity.conf" || { echo "could not switch SecRuleEngine On" >&2; exit 1; }
  cp /etc/nginx/unicode.mapping "$M/unicode.mapping"
  # owasp-crs.load, without IncludeOptional (not understood by ModSecurity v3),
  # and paranoia level 1 spelled out.
  cat > "$M/main.conf" <<EOF
Include $M/modsecurity.conf
Include /etc/modsecurity/crs/crs-setup.conf
SecAction "id:900000,phase:1,nolog,pass,t:none,setvar:tx.paranoia_level=1"
Include /etc/modsecurity/crs/REQUEST-900-EXCLUSION-RULES-BEFORE-CRS.conf
Include /usr/share/modsecurity-crs/rules/*.conf
Include /etc/modsecurity/crs/RESPONSE-999-EXCLUSION-RULES-AFTER-CRS.conf
EOF
  nginx_conf modsec "${PORT[modsec]}" \
    "load_module /usr/lib/nginx/modules/ngx_http_modsecurity_module.so;" \
    "    modsecurity on;
    modsecurity_rules_file $M/main.conf;"
  /usr/sbin/nginx -c "$M/nginx.conf" -p "$M" &
  PID[modsec]=$!
fi

wait_for_servers

declare -A URL
URL[clean]="/file.html?id=12345&lang=en&ref=home"
URL[blocked]=${BLOCKED_URL:-"/file.html?id=12345'%20or%201=1--&lang=en&ref=home"}
REQUESTS=(clean blocked)
HDR=(-H 'Host: localhost'
     -H 'User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0'
     -H 'Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8'
     -H 'Accept-Language: en-US,en;q=0.5'
     -H 'Cookie: session=abcdef0123456789; theme=dark; consent=yes')

# What each server answers, so the figures below are read for what they are.
echo "answers (status, then whether the connection stays open):"
declare -A STATUS
for q in "${REQUESTS[@]}"; do
  for s in "${SERVERS[@]}"; do
    STATUS[$s.$q]=$(python3 - "${PORT[$s]}" "${URL[$q]}" <<'PY'
import re, socket, sys
port, path = int(sys.argv[1]), sys.argv[2]
hdr = ("GET %s HTTP/1.1\r\nHost: localhost\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) "
       "Gecko/20100101 Firefox/120.0\r\nAccept: text/html\r\n\r\n" % path).encode()
s = socket.create_connection(("127.0.0.1", port), timeout=5)
def one():
    s.sendall(hdr)
    got = b""
    while b"\r\n\r\n" not in got:
        c = s.recv(65536)
        if not c: return None, False
        got += c
    head, body = got.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = lines[0].split()[1]
    length = 0
    for l in lines[1:]:
        if l.lower().startswith("content-length:"): length = int(l.split(":", 1)[1])
    while len(body) < length:
        c = s.recv(65536)
        if not c: break
        body += c
    m = re.search(rb"<title>(.*?)</title>", body, re.I | re.S)
    return status + (" " + repr(m.group(1).decode("utf-8", "replace").strip()[:40]) if m else ""), True
st, _ = one()
try:
    st2, ok = one()
except OSError:
    ok = False
print(st, "kept" if ok and st2 else "closed")
PY
)
    printf '  %-8s %-8s %s\n' "$q" "$s" "${STATUS[$s.$q]}"
  done
done
echo
[ "${ANSWERS_ONLY:-0}" = 1 ] && exit 0

run_round() {  # server request -> "rps ns_per_request"
  local pid=${PID[$1]} port=${PORT[$1]} before after out reqs rps
  before=$(cpu_ns "$pid")
  out=$($PIN_WRK wrk -t1 -c32 -d"${DUR}s" "${HDR[@]}" "http://127.0.0.1:$port${URL[$2]}")
  after=$(cpu_ns "$pid")
  reqs=$(echo "$out" | awk '/requests in/ {print $1}')
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  echo "${rps:-0} $(( (after - before) / (${reqs:-0} > 0 ? reqs : 1) ))"
}

# Pinned (PIN=1, the default on a machine of two or more CPUs): wrk on CPU 0,
# every server on CPU 1, so a server never waits for wrk's time slice and
# rounds vary by a few per cent instead of tens; PIN=0 lets the scheduler
# place them.
PIN_WRK=""
if [ "${PIN:-1}" = 1 ] && [ "$(nproc)" -ge 2 ] && command -v taskset >/dev/null; then
  PIN_WRK="taskset -c 0"
  for s in "${SERVERS[@]}"; do taskset -a -p -c 1 "${PID[$s]}" >/dev/null 2>&1 || true; done
fi
declare -A RPS CPU
for r in $(seq "$ROUNDS"); do
  line="round $r:"
  for q in "${REQUESTS[@]}"; do
    for s in "${SERVERS[@]}"; do
      read -r a b < <(run_round "$s" "$q")
      RPS[$s.$q]+="$a "; CPU[$s.$q]+="$b "
      line+=" $q/$s ${a}/s $(awk -v b="$b" 'BEGIN{printf "%.1f", b/1000}')us"
    done
  done
  echo "$line"
done

declare -A MR MC
for k in "${!RPS[@]}"; do MR[$k]=$(median "${RPS[$k]}"); MC[$k]=$(median "${CPU[$k]}"); done

echo
echo "median of $ROUNDS rounds (wrk -t1 -c32, ${DUR}s each; server CPU per request over all its threads):"
printf '%-8s %-8s %12s %14s  %s\n' request server req/s cpu_us/req answer
for q in "${REQUESTS[@]}"; do
  for s in "${SERVERS[@]}"; do
    printf '%-8s %-8s %12.0f %14.1f  %s\n' "$q" "$s" "${MR[$s.$q]}" "$(awk -v c="${MC[$s.$q]}" 'BEGIN{print c/1000}')" "${STATUS[$s.$q]}"
  done
done
echo
verdict() { awk -v v="$1" -v l="$2" -v op="$3" 'BEGIN { ok = (op == "le") ? (v <= l) : (v >= l); print ok ? "ok" : "MISSED" }'; }
for q in "${REQUESTS[@]}"; do
  kr=${MR[ktf.$q]} hr=${MR[host.$q]} kc=${MC[ktf.$q]} hc=${MC[host.$q]}
  rr=$(awk -v a="$kr" -v b="$hr" 'BEGIN{printf "%.2f", a/b}')
  cr=$(awk -v a="$kc" -v b="$hc" 'BEGIN{printf "%.2f", a/b}')
  # The attack-detection family on may take the clean request to 1.3 x.
  cpu_limit=1.15
  [ "${ATTACK:-0}" = 1 ] && cpu_limit=1.3
  echo "$q: ktf/host req/s $rr (target >= 0.85: $(verdict "$rr" 0.85 ge)), cpu/req $cr (target <= $cpu_limit: $(verdict "$cr" "$cpu_limit" le))"
  # The same ratio taken within each round (the two servers ran seconds
  # apart there), which drift between rounds does not move.
  paired=$(paste -d' ' <(tr ' ' '\n' <<<"${CPU[ktf.$q]}") <(tr ' ' '\n' <<<"${CPU[host.$q]}") |
           awk 'NF == 2 && $2 > 0 {printf "%.3f ", $1 / $2}')
  echo "$q: ktf/host cpu/req within each round: median $(median "$paired" | awk '{printf "%.2f", $1}')," \
       "range $(tr ' ' '\n' <<<"$paired" | awk 'NF {if (min == "" || $1 < min) min = $1; if ($1 > max) max = $1}
                                                END {printf "%.2f-%.2f", min, max}')"
  nr=$(awk -v a="${MC[host.$q]}" -v b="${MC[nginx.$q]}" 'BEGIN{printf "%.2f", a/b}')
  echo "$q: host/nginx cpu/req $nr"
  if [ "${NO_MODSEC:-0}" != 1 ]; then
    mc=${MC[modsec.$q]}
    mr=$(awk -v a="$kc" -v b="$mc" 'BEGIN{printf "%.3f", a/b}')
    echo "$q: ktf/modsec cpu/req $mr = 1/$(awk -v a="$mc" -v b="$kc" 'BEGIN{printf "%.0f", a/b}') (target <= 1/20: $(verdict "$mr" 0.05 le)), req/s $(awk -v a="$kr" -v b="${MR[modsec.$q]}" 'BEGIN{printf "%.1f", a/b}')x;" \
         "modsec/nginx cpu/req $(awk -v a="$mc" -v b="${MC[nginx.$q]}" 'BEGIN{printf "%.1f", a/b}')"
  fi
done
blocked_lines=$(cat "$KTF_ROOT"/opt/NBWSS3/KTFS/Global/KTF_Log/KTF_*.log 2>/dev/null | wc -l)
echo "KTF block-log lines written: $blocked_lines"
dbg="$KTF_ROOT/var/log/nbwss3/debug.log"
[ -f "$dbg" ] && echo "KTF debug log: $(stat -c %s "$dbg") bytes (one record per URL-group block, opened, written and closed on the request thread)"
