#!/usr/bin/env bash
# Request filter benchmark of what KTF does beyond the request head: body and
# response inspection, bandwidth accuracy and the reverse proxy, against
# Debian's nginx with ModSecurity v3 + OWASP CRS 3.3 (paranoia level 1)
# measured in the same run.
#
# Servers, each one process on loopback (KTF installed like scripts/demo):
#   host      nbwebhost without any filter; also the proxies' back end
#   ktf       nbwebhost + KTF: POST\Content, Response\Content and Bandwidth on
#             (the limit only for /dl/), default Global policy otherwise
#   nginx     Debian's nginx, one worker, access log off
#   modsec    the same nginx + ModSecurity (SecRuleEngine On, CRS 3.3 PL1,
#             SecRequestBodyAccess On, SecResponseBodyAccess On for
#             text/plain text/html text/xml)
#   ktfproxy  nbwebhost + KTF with ReverseProxy Flag 1 to host
#   ngxproxy  nginx proxy_pass to host (HTTP/1.1, keep-alive upstream pool)
# Requests (browser-like headers, "Host: localhost"), wrk -t1 -c32, one round
# runs every (request, server) pair once, interleaved:
#   post      POST /post.html, a 2 KB urlencoded form (KTF: POST\Content in
#             the wildcard extension; ModSecurity: request body phase, which
#             runs before the static handler). Every server answers a POST to
#             a static file 405 (kept connection); KTF's Response\Status lists
#             405 among its exceptions here, else it would send its block page.
#   resp      GET /big.html, 100 KB of text/html (KTF: Response\Content on
#             every raw-data chunk; ModSecurity: response body phase)
#   proxy     GET /file.html (1 KB) through ktfproxy / ngxproxy to host
# CPU per request is the server process's own (all threads, from
# /proc/<pid>/task/*/schedstat); the back end's CPU is not counted. The
# context switches per request (voluntary and not, all threads) are printed
# beside it: they show thread hand-offs.
# Then: bandwidth accuracy (BW_RUNS downloads of a BW_FILE_KB file under a
# BW_LIMIT_KB KB/s limit, from 127.0.0.2 so the wrk traffic's byte count does
# not share its window; curl's speed_download over the limit), and callgrind
# instructions per request inside HttpFilterProc/HttpExtensionProc with every
# policy family switched on (thresholds raised so nothing benign is blocked).
#
#   bench/filter_body_proxy_bench.sh [build dir]      (default build/release)
# Env: ROUNDS (default 3, 1..20), SECONDS_PER_ROUND (default 5, 1..60),
# BW_RUNS (default 2, 1..10), BW_FILE_KB (default 2048), BW_LIMIT_KB (default
# 256, at least 4), CG_N1/CG_N2 (default 20/120; NO_CALLGRIND=1 skips),
# ONLY (a subset of "post resp proxy"), ANSWERS_ONLY=1 (print what each server answers and stop), KEEP_OUT=<dir>
# keeps the callgrind files (for callgrind_annotate).
# ATTACK=1 switches the AttackDetection family on for the ktf server (and
# in the callgrind root), as scripts/demo does for its site.
set -euo pipefail
. "$(dirname "$0")/bench_lib.sh"

BUILD=${1:-build/release}
ROUNDS=${ROUNDS:-3}
DUR=${SECONDS_PER_ROUND:-5}
BW_RUNS=${BW_RUNS:-2}
BW_FILE_KB=${BW_FILE_KB:-2048}
BW_LIMIT_KB=${BW_LIMIT_KB:-256}
CG_N1=${CG_N1:-20}
CG_N2=${CG_N2:-120}
[ "$ROUNDS" -ge 1 ] && [ "$ROUNDS" -le 20 ] || { echo "ROUNDS must be 1..20" >&2; exit 2; }
[ "$DUR" -ge 1 ] && [ "$DUR" -le 60 ] || { echo "SECONDS_PER_ROUND must be 1..60" >&2; exit 2; }
[ "$BW_RUNS" -ge 1 ] && [ "$BW_RUNS" -le 10 ] || { echo "BW_RUNS must be 1..10" >&2; exit 2; }
[ "$BW_LIMIT_KB" -ge 4 ] && [ "$BW_FILE_KB" -ge "$BW_LIMIT_KB" ] && [ "$BW_FILE_KB" -le 65536 ] ||
  { echo "need 4 <= BW_LIMIT_KB <= BW_FILE_KB <= 65536" >&2; exit 2; }
[ "$CG_N1" -ge 1 ] && [ "$CG_N2" -gt "$CG_N1" ] && [ "$CG_N2" -le 10000 ] || { echo "need 1 <= CG_N1 < CG_N2 <= 10000" >&2; exit 2; }
HERE=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "$HERE" && cd "$BUILD" && pwd)
for f in webhost/nbwebhost webhost/nbsite tools/nbreg tools/nbsc service/KTFSSvc filter/KTF.so policy/NBKTF.hiv; do
  [ -e "$BUILD/$f" ] || { echo "missing $BUILD/$f (build the tree first)" >&2; exit 2; }
done

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v curl >/dev/null || need+=(curl)
[ -x /usr/sbin/nginx ] || need+=(nginx)
[ -f /usr/lib/nginx/modules/ngx_http_modsecurity_module.so ] || need+=(libnginx-mod-http-modsecurity)
[ -d /usr/share/modsecurity-crs/rules ] || need+=(modsecurity-crs)
[ "${NO_CALLGRIND:-0}" = 1 ] || command -v valgrind >/dev/null || need+=(valgrind)
if [ ${#need[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi

WORK=$(mktemp -d /tmp/filter_body_proxy_bench.XXXXXX)
chmod 755 "$WORK"
declare -A PID PORT ROOT
SERVERS=(host ktf nginx modsec ktfproxy ngxproxy)
ROOT[host]="$WORK/host"
ROOT[ktf]="$WORK/ktf"
ROOT[ktfproxy]="$WORK/ktfproxy"
ROOT[cg]="$WORK/cg"
CG_PID=""

cleanup() {
  trap - EXIT INT TERM
  local s
  [ -n "$CG_PID" ] && kill -TERM "$CG_PID" 2>/dev/null || true
  for s in "${SERVERS[@]}"; do
    [ -n "${PID[$s]:-}" ] && kill -TERM "${PID[$s]}" 2>/dev/null || true
  done
  [ -n "$CG_PID" ] && wait "$CG_PID" 2>/dev/null || true
  for s in "${SERVERS[@]}"; do
    [ -n "${PID[$s]:-}" ] && wait "${PID[$s]}" 2>/dev/null || true
  done
  # The services after their web hosts, so KTF's watchdog cannot restart them.
  for s in ktf ktfproxy cg; do
    if [ -d "${ROOT[$s]}/opt/NBWSS3" ]; then
      NBWSS3_ROOT="${ROOT[$s]}/" "$BUILD/tools/nbsc" control NMB_KTFS 133 5000 >/dev/null 2>&1 || true
    fi
  done
  if [ -n "${KEEP_OUT:-}" ]; then mkdir -p "$KEEP_OUT" && cp "$WORK"/cg.*.out "$KEEP_OUT"/ 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for s in "${SERVERS[@]}"; do PORT[$s]=$(free_port); done
CG_PORT=$(free_port)

# --- content, the same everywhere: prose (nothing any rule set objects to).
python3 - "$WORK/content" "$BW_FILE_KB" <<'PY'
import os, random, sys
out, bw_kb = sys.argv[1], int(sys.argv[2])
os.makedirs(out + "/dl", exist_ok=True)
rnd = random.Random(7)
words = ("river garden window yellow summer planet forest silver orange meadow "
         "harbor candle marble lantern pepper violet castle breeze copper willow").split()
def prose(n):
    s = []
    while sum(len(w) + 1 for w in s) < n:
        s.append(rnd.choice(words))
    return " ".join(s)[:n]
open(out + "/file.html", "w").write(prose(1024))
open(out + "/post.html", "w").write("<html><head><title>ok</title></head><body>thanks</body></html>\n")
head = "<html><head><title>big page</title></head><body>\n"
tail = "</body></html>\n"
body, size = [], len(head) + len(tail)
while size < 100 * 1024:
    p = "<p>" + prose(200) + "</p>\n"
    body.append(p); size += len(p)
page = (head + "".join(body) + tail)
open(out + "/big.html", "w").write(page)
with open(out + "/dl/big.bin", "wb") as f:
    f.write(os.urandom(bw_kb * 1024))
# A 2 KB urlencoded form: ten fields of words joined by '+'.
fields, i = [], 0
while len("&".join(fields)) < 2048:
    fields.append("field%d=%s" % (i, "+".join(rnd.choice(words) for _ in range(30))))
    i += 1
form = "&".join(fields)[:2048]
form = form.rstrip("+&=")
open(out + "/../form.txt", "w").write(form)
PY
FORM_LEN=$(stat -c %s "$WORK/form.txt")
cat > "$WORK/post.lua" <<EOF
local f = io.open("$WORK/form.txt", "rb")
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
EOF
site_files() { mkdir -p "$1"; cp -r "$WORK/content/." "$1/"; }

# --- host: nbwebhost alone (and the back end of both proxies).
site_files "${ROOT[host]}/www"
NBWSS3_ROOT="${ROOT[host]}/" "$BUILD/webhost/nbsite" change 1 --binding "127.0.0.1:${PORT[host]}:" --root /www --log off >/dev/null
NBWSS3_ROOT="${ROOT[host]}/" "$BUILD/webhost/nbwebhost" --no-drop --threads 1 >"$WORK/host.out" 2>&1 &
PID[host]=$!

# --- KTF, installed as scripts/demo installs it; the policy is changed with
# nbreg before the service starts. install_ktf root port [reg lines...]
# where a reg line is "sub|name|type|data" under the Global key.
GLOBAL='SOFTWARE\Nimbrel\NBWSS3\Global'
install_ktf() {
  local root=$1 port=$2
  shift 2
  (
    export NBWSS3_ROOT="$root/"
    inst="$root/opt/NBWSS3"
    mkdir -p "$inst/KTFS" "$inst/PS/Product_Log"
    "$BUILD/tools/nbreg" restore 'SOFTWARE\Nimbrel\NBWSS3' "$BUILD/policy/NBKTF.hiv" >/dev/null
    local line sub name type data
    for line in "$@"; do
      IFS='|' read -r sub name type data <<<"$line"
      # MULTI_SZ items are given separated by ';' and passed to nbreg as \0.
      [ "$type" = REG_MULTI_SZ ] && data=${data//;/\\0}
      "$BUILD/tools/nbreg" add "$GLOBAL\\$sub" /v "$name" /t "$type" /d "$data" /f >/dev/null
    done
    cp "$BUILD/service/KTFSSvc" "$inst/KTFSSvc"
    [ -f "$BUILD/service/KTF_MDL.so" ] && cp "$BUILD/service/KTF_MDL.so" "$inst/KTF_MDL.so"
    cp "$BUILD/filter/KTF.so" "$inst/KTFS/KTF.so"
    site_files "$root/www"
    "$BUILD/webhost/nbsite" list >/dev/null
    "$BUILD/webhost/nbsite" change 1 --binding "127.0.0.1:$port:" --root /www --log off >/dev/null
    "$BUILD/webhost/nbsite" filter add global Nimbrel_KTFS /opt/NBWSS3/KTFS/KTF.so >/dev/null
    "$BUILD/webhost/nbsite" wildcard set global /opt/NBWSS3/KTFS/KTF.so >/dev/null
    "$BUILD/tools/nbsc" create NMB_KTFS /opt/NBWSS3/KTFSSvc "Nimbrel Web Application Firewall Service" >/dev/null
    mkdir -p "$root/dev/shm"
    chmod 755 "$root/dev"
    chmod 1777 "$root/dev/shm"
    "$BUILD/tools/nbsc" start NMB_KTFS 15000 >/dev/null
  )
}
BW_POLICY=("Bandwidth|Flag|REG_DWORD|1" "Bandwidth|LimitBandwidth_MB|REG_MULTI_SZ|$BW_LIMIT_KB|/dl/")
ATTACK_POLICY=()
[ "${ATTACK:-0}" = 1 ] && ATTACK_POLICY=("AttackDetection|Flag|REG_DWORD|1")
install_ktf "${ROOT[ktf]}" "${PORT[ktf]}" \
  "POST\\Content|Flag|REG_DWORD|1" "Response\\Content|Flag|REG_DWORD|1" "${BW_POLICY[@]}" \
  "Response\\Status|ExceptionStatus|REG_SZ|401,405," "${ATTACK_POLICY[@]}"
NBWSS3_ROOT="${ROOT[ktf]}/" "$BUILD/webhost/nbwebhost" --no-drop --threads 1 >"$WORK/ktf.out" 2>&1 &
PID[ktf]=$!

install_ktf "${ROOT[ktfproxy]}" "${PORT[ktfproxy]}" \
  "ReverseProxy|Flag|REG_DWORD|1" "ReverseProxy|IP|REG_SZ|127.0.0.1" "ReverseProxy|Port|REG_DWORD|${PORT[host]}"
NBWSS3_ROOT="${ROOT[ktfproxy]}/" "$BUILD/webhost/nbwebhost" --no-drop --threads 1 >"$WORK/ktfproxy.out" 2>&1 &
PID[ktfproxy]=$!

# --- nginx, nginx + ModSecurity + CRS, nginx proxy: one process each.
site_files "$WORK/www"
nginx_conf() {  # name port extra-main extra-http extra-server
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
  client_body_buffer_size 16k;
$4
  server {
    listen 127.0.0.1:$2;
    server_name localhost;
    root $WORK/www;
$5
  }
}
EOF
}
nginx_conf nginx "${PORT[nginx]}" "" "" ""
/usr/sbin/nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
PID[nginx]=$!

M="$WORK/modsec"
mkdir -p "$M"
# Debian's shipped settings, except: the engine blocks instead of only
# detecting, both bodies are inspected (as shipped, but stated), logs stay in
# the work folder, and the status engine (a DNS look-up at start) is off.
sed -e 's/^SecRuleEngine DetectionOnly/SecRuleEngine On/' \
    -e 's/^SecRequestBodyAccess .*/SecRequestBodyAccess On/' \
    -e 's/^SecResponseBodyAccess .*/SecResponseBodyAccess On/' \
    -e 's#^SecResponseBodyMimeType .*#SecResponseBodyMimeType text/plain text/html text/xml#' \
    -e "s#^SecAuditLog .*#SecAuditLog $M/modsec_audit.log#" \
    -e "s#^SecTmpDir .*#SecTmpDir $M/#" -e "s#^SecDataDir .*#SecDataDir $M/#" \
    -e 's/^SecStatusEngine On/SecStatusEngine Off/' \
    /etc/nginx/modsecurity.conf > "$M/modsecurity.conf"
for want in 'SecRuleEngine On' 'SecRequestBodyAccess On' 'SecResponseBodyAccess On' 'SecResponseBodyMimeType text/plain text/html'; do
  grep -q "^$want" "$M/modsecurity.conf" || { echo "modsecurity.conf: could not set $want" >&2; exit 1; }
done
# The body limit must take the whole 100 KB page.
lim=$(awk '/^SecResponseBodyLimit / {print $2}' "$M/modsecurity.conf")
[ "${lim:-0}" -ge 102400 ] || echo "SecResponseBodyLimit 524288" >> "$M/modsecurity.conf"
cp /etc/nginx/unicode.mapping "$M/unicode.mapping"
cat > "$M/main.conf" <<EOF
Include $M/modsecurity.conf
Include /etc/modsecurity/crs/crs-setup.conf
SecAction "id:900000,phase:1,nolog,pass,t:none,setvar:tx.paranoia_level=1"
Include /etc/modsecurity/crs/REQUEST-900-EXCLUSION-RULES-BEFORE-CRS.conf
Include /usr/share/modsecurity-crs/rules/*.conf
Include /etc/modsecurity/crs/RESPONSE-999-EXCLUSION-RULES-AFTER-CRS.conf
EOF
nginx_conf modsec "${PORT[modsec]}" \
  "load_module /usr/lib/nginx/modules/ngx_http_modsecurity_module.so;" "" \
  "    modsecurity on;
    modsecurity_rules_file $M/main.conf;"
/usr/sbin/nginx -c "$M/nginx.conf" -p "$M" &
PID[modsec]=$!

nginx_conf ngxproxy "${PORT[ngxproxy]}" "" \
  "  upstream backend { server 127.0.0.1:${PORT[host]}; keepalive 32; }" \
  "    location / {
      proxy_pass http://backend;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_set_header Host \$host;
      proxy_set_header X-Forwarded-For \$remote_addr;
    }"
/usr/sbin/nginx -c "$WORK/ngxproxy/nginx.conf" -p "$WORK/ngxproxy" &
PID[ngxproxy]=$!

wait_for_servers

declare -A URL PEERS
URL[post]=/post.html
URL[resp]=/big.html
URL[proxy]=/file.html
PEERS[post]="host ktf nginx modsec"
PEERS[resp]="host ktf nginx modsec"
PEERS[proxy]="ktfproxy ngxproxy"
read -r -a REQUESTS <<<"${ONLY:-post resp proxy}"
for q in "${REQUESTS[@]}"; do
  [ -n "${PEERS[$q]:-}" ] || { echo "ONLY: unknown request $q (post, resp, proxy)" >&2; exit 2; }
done
UA='Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0'
HDR=(-H 'Host: localhost' -H "User-Agent: $UA"
     -H 'Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8'
     -H 'Accept-Language: en-US,en;q=0.5'
     -H 'Cookie: session=abcdef0123456789; theme=dark; consent=yes')
req_args() {  # request -> extra curl/wrk arguments
  case $1 in
    post) echo "post" ;;
    *) echo "" ;;
  esac
}

# What each server answers: status, body bytes, and whether the body is the
# file itself (a block page or error would not be).
echo "answers (status, body bytes, body as expected):"
declare -A STATUS
for q in "${REQUESTS[@]}"; do
  want="$WORK/content${URL[$q]}"
  for s in ${PEERS[$q]}; do
    if [ "$q" = post ]; then
      st=$(curl -s -o "$WORK/answer" -w '%{http_code} %{size_download}' "${HDR[@]}" \
             -H 'Content-Type: application/x-www-form-urlencoded' --data-binary "@$WORK/form.txt" \
             "http://127.0.0.1:${PORT[$s]}${URL[$q]}")
    else
      st=$(curl -s -o "$WORK/answer" -w '%{http_code} %{size_download}' "${HDR[@]}" "http://127.0.0.1:${PORT[$s]}${URL[$q]}")
    fi
    if [ "$q" = post ]; then
      # The same form with an injection appended shows the body is inspected.
      st+=", with 'union select' appended: $(curl -s -o /dev/null -w '%{http_code}' "${HDR[@]}" \
             -H 'Content-Type: application/x-www-form-urlencoded' \
             --data-binary "$(cat "$WORK/form.txt")&q=1+union+select+password+from+users" \
             "http://127.0.0.1:${PORT[$s]}${URL[$q]}")"
      STATUS[$s.$q]=$st
      printf '  %-6s %-9s %s\n' "$q" "$s" "$st"
      continue
    fi
    cmp -s "$WORK/answer" "$want" && st+=" same" || { st+=" DIFFERENT"; [ -n "${SHOW:-}" ] && head -c 600 "$WORK/answer" >&2; }
    STATUS[$s.$q]=$st
    printf '  %-6s %-9s %s\n' "$q" "$s" "$st"
  done
done
echo "(the POST body: $FORM_LEN bytes, application/x-www-form-urlencoded)"
echo
[ "${ANSWERS_ONLY:-0}" = 1 ] && exit 0

switches() {  # context switches of every thread of a process
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/_ctxt_switches:/ {n += $2} END {print n + 0}'
}

run_round() {  # server request -> "rps ns_per_request switches_per_1000_requests"
  local pid=${PID[$1]} port=${PORT[$1]} before after cs0 cs1 out reqs rps script=()
  [ "$2" = post ] && script=(-s "$WORK/post.lua")
  cs0=$(switches "$pid")
  before=$(cpu_ns "$pid")
  out=$(wrk -t1 -c32 -d"${DUR}s" "${script[@]}" "${HDR[@]}" "http://127.0.0.1:$port${URL[$2]}")
  after=$(cpu_ns "$pid")
  cs1=$(switches "$pid")
  reqs=$(echo "$out" | awk '/requests in/ {print $1}')
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  if [ "$2" != post ] && echo "$out" | grep -q 'Non-2xx'; then echo "$1 $2: $(echo "$out" | grep 'Non-2xx')" >&2; fi
  reqs=$(( ${reqs:-0} > 0 ? reqs : 1 ))
  echo "${rps:-0} $(( (after - before) / reqs )) $(( (cs1 - cs0) * 1000 / reqs ))"
}

declare -A RPS CPU CSW
for r in $(seq "$ROUNDS"); do
  line="round $r:"
  for q in "${REQUESTS[@]}"; do
    for s in ${PEERS[$q]}; do
      read -r a b c < <(run_round "$s" "$q")
      RPS[$s.$q]+="$a "; CPU[$s.$q]+="$b "; CSW[$s.$q]+="$c "
      line+=" $q/$s $((b / 1000))us"
    done
  done
  echo "$line"
done

declare -A MR MC MS
for k in "${!RPS[@]}"; do MR[$k]=$(median "${RPS[$k]}"); MC[$k]=$(median "${CPU[$k]}"); MS[$k]=$(median "${CSW[$k]}"); done

echo
echo "median of $ROUNDS rounds (wrk -t1 -c32, ${DUR}s each; server CPU per request over all its threads):"
printf '%-6s %-9s %12s %14s %10s  %s\n' request server req/s cpu_us/req cswitch/req answer
for q in "${REQUESTS[@]}"; do
  for s in ${PEERS[$q]}; do
    printf '%-6s %-9s %12.0f %14.1f %10.2f  %s\n' "$q" "$s" "${MR[$s.$q]}" "$(awk -v c="${MC[$s.$q]}" 'BEGIN{print c/1000}')" \
      "$(awk -v c="${MS[$s.$q]}" 'BEGIN{print c/1000}')" "${STATUS[$s.$q]}"
  done
done
echo
verdict() { awk -v v="$1" -v l="$2" 'BEGIN { print (v <= l) ? "ok" : "MISSED" }'; }
ratio() { awk -v a="$1" -v b="$2" -v f="${3:-%.2f}" 'BEGIN{printf f, (b > 0 ? a / b : 0)}'; }
for q in post resp; do
  [ -n "${MC[ktf.$q]:-}" ] || continue
  kc=${MC[ktf.$q]} mc=${MC[modsec.$q]}
  r=$(ratio "$kc" "$mc" %.4f)
  # With the attack-detection family on, a 2 KB form must stay within 1/50.
  lim=0.05 limtext=1/20
  [ "${ATTACK:-0}" = 1 ] && [ "$q" = post ] && lim=0.02 limtext=1/50
  echo "$q: ktf/modsec cpu/req $r = 1/$(ratio "$mc" "$kc" %.0f) (target <= $limtext: $(verdict "$r" "$lim"));" \
       "ktf/host $(ratio "$kc" "${MC[host.$q]}"); host/nginx $(ratio "${MC[host.$q]}" "${MC[nginx.$q]}");" \
       "modsec/nginx $(ratio "$mc" "${MC[nginx.$q]}" %.1f)"
done
[ -z "${MC[ktfproxy.proxy]:-}" ] || { r=$(ratio "${MC[ktfproxy.proxy]}" "${MC[ngxproxy.proxy]}")
echo "proxy: ktfproxy/ngxproxy cpu/req $r (target <= 1.5: $(verdict "$r" 1.5)), req/s $(ratio "${MR[ktfproxy.proxy]}" "${MR[ngxproxy.proxy]}")x"; }
echo

# --- bandwidth accuracy: the web host is otherwise idle now.
limit_bps=$((BW_LIMIT_KB * 1024))
echo "bandwidth: $BW_RUNS download(s) of /dl/big.bin ($BW_FILE_KB KB) under $BW_LIMIT_KB KB/s, from 127.0.0.2:"
speeds=""
for i in $(seq "$BW_RUNS"); do
  sleep 1.2  # a fresh window for the client
  read -r code size speed took < <(curl -s -o "$WORK/dl.bin" --interface 127.0.0.2 -m $((BW_FILE_KB / BW_LIMIT_KB * 3 + 10)) \
      -w '%{http_code} %{size_download} %{speed_download} %{time_total}\n' "${HDR[@]}" "http://127.0.0.1:${PORT[ktf]}/dl/big.bin")
  cmp -s "$WORK/dl.bin" "$WORK/content/dl/big.bin" && same=intact || same=DIFFERENT
  speeds+="$speed "
  echo "  run $i: status $code, $size bytes ($same) in ${took}s: $(ratio "$speed" "$limit_bps" %.3f) x the limit"
done
ms=$(median "$speeds")
acc=$(ratio "$ms" "$limit_bps" %.3f)
dev=$(awk -v a="$acc" 'BEGIN{d = a - 1; if (d < 0) d = -d; printf "%.3f", d}')
echo "bandwidth: median achieved/limit $acc (target within 10 %: $(verdict "$dev" 0.10))"
echo

[ "${NO_CALLGRIND:-0}" = 1 ] && exit 0

# --- callgrind: every policy family on, in a root of its own. Limits that a
# benign benchmark would trip (rate counters, the bandwidth path) are raised
# or moved out of the way; the reverse proxy stays off (its work runs on
# libcurl's thread, outside the filter entry points) and is measured above.
ALL_ON=(
  "ProxyBrowse|Flag|REG_DWORD|1"
  "IP\\IPAccessControl|Flag|REG_DWORD|1"
  "IP\\PriviledgeIP|Flag|REG_DWORD|1"
  "ProactiveDefence\\IP|Flag|REG_DWORD|1"
  "ProactiveDefence\\IP\\AccessExistPage|MaxAllowedAccessTimes|REG_DWORD|1000000"
  "ProactiveDefence\\IP\\AccessNonExistPage|MaxAllowedAccessTimes|REG_DWORD|1000000"
  "ProactiveDefence\\URL|Flag|REG_DWORD|1"
  "ProactiveDefence\\URL|ProactiveDefence_URL_MB|REG_MULTI_SZ|1000000|/"
  "HotlinkPolicy|Flag|REG_DWORD|1"
  "HTTP\\HeaderLength|Flag|REG_DWORD|1"
  "HTTP\\HeaderLength|HTTPHeaderMAXLength|REG_DWORD|8192"
  "HTTP\\GeneralHeader|Flag|REG_DWORD|1"
  "HTTP\\RequestHeader|Flag|REG_DWORD|1"
  "HTTP\\EntityHeader|Flag|REG_DWORD|1"
  "HTTP\\UserDefinedHeader|Flag|REG_DWORD|1"
  "URL\\AllowedFileType|Flag|REG_DWORD|1"
  "URL\\BlackListURL|Flag|REG_DWORD|1"
  "URL\\BindIPURL|Flag|REG_DWORD|1"
  "POST\\Content|Flag|REG_DWORD|1"
  "POST\\URL|Flag|REG_DWORD|1"
  "POST\\URL|URL_MB|REG_MULTI_SZ|/post.html"
  "PUT\\Content|Flag|REG_DWORD|1"
  "PUT\\URL|Flag|REG_DWORD|1"
  "COOKIES|Flag|REG_DWORD|1"
  "Response\\Content|Flag|REG_DWORD|1"
  "Response\\Status|ExceptionStatus|REG_SZ|401,405,"
  "${BW_POLICY[@]}"
)
install_ktf "${ROOT[cg]}" "$CG_PORT" "${ALL_ON[@]}" "${ATTACK_POLICY[@]}"

send() {  # kind count -> "status:count ..." ; one kept connection, reopened if closed
  local path="/file.html?id=12345&lang=en&ref=home" form=()
  case "$1" in
    post) path=/post.html form=(--form "$WORK/form.txt") ;;
    resp) path=/big.html ;;
  esac
  python3 "$HERE/bench/keepalive_client.py" "$CG_PORT" "$2" "$path" "${form[@]}" --user-agent "$UA"
}

pidfile="${ROOT[cg]}/run/nbwss3/webhost/nbwebhost.pid"
session() {  # kind count -> total Ir collected
  local out="$WORK/cg.$1.$2.out" answers
  rm -f "$pidfile"
  NBWSS3_ROOT="${ROOT[cg]}/" valgrind --tool=callgrind --callgrind-out-file="$out" \
    --toggle-collect=HttpFilterProc --toggle-collect=HttpExtensionProc \
    "$BUILD/webhost/nbwebhost" --no-drop --threads 1 >"$WORK/cg.$1.$2.log" 2>&1 &
  CG_PID=$!
  for _ in $(seq 600); do
    [ -f "$pidfile" ] && break
    kill -0 "$CG_PID" 2>/dev/null || { tail -20 "$WORK/cg.$1.$2.log" >&2; exit 1; }
    sleep 0.1
  done
  [ -f "$pidfile" ] || { echo "the web host did not start under valgrind" >&2; exit 1; }
  answers=$(send "$1" "$2")
  kill -TERM "$CG_PID"
  wait "$CG_PID" || true
  CG_PID=""
  echo "  $1 x $2: answers $answers" >&2
  awk '/^(summary|totals):/ {print $2; exit}' "$out"
}
echo "callgrind, every policy family on (instructions inside HttpFilterProc/HttpExtensionProc):"
for kind in clean post resp; do
  a=$(session "$kind" "$CG_N1")
  b=$(session "$kind" "$CG_N2")
  echo "  $kind: $(( (b - a) / (CG_N2 - CG_N1) )) instructions per request ($CG_N1 requests $a Ir, $CG_N2 requests $b Ir)"
done
blocked_lines=$(cat "${ROOT[cg]}"/opt/NBWSS3/KTFS/Global/KTF_Log/KTF_*.log 2>/dev/null | grep -c ' IP: ' || true)
echo "block-log lines written with every family on: $blocked_lines (0 expected: nothing benign blocked)"
[ "$blocked_lines" = 0 ] || grep -h ' IP: ' "${ROOT[cg]}"/opt/NBWSS3/KTFS/Global/KTF_Log/KTF_*.log | cut -c25-200 | sort | uniq -c | sort -rn | head -5
