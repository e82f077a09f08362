#!/usr/bin/env bash
# Web host benchmark: wrk -t1 -c32 on loopback against nbwebhost serving a 1 KB
# file with no filter, and against Debian's nginx (worker_processes 1, access
# log off) serving the same file, in interleaved rounds. Browser-like request
# headers and a three-parameter query. Reports requests per second, p99, the
# server's CPU time per request (summed over every thread of the serving
# process from /proc/<pid>/task/*/schedstat) and memory per idle kept
# connection, with the ratios to nginx.
#
#   bench/webhost_bench.sh [build dir]      (default build/release)
# Env: ROUNDS (default 3), SECONDS_PER_ROUND (default 5), IDLE_CONNS (default 1000),
# HOST_THREADS (I/O threads of nbwebhost, default 1 like nginx's one worker).
set -euo pipefail

BUILD=${1:-build/release}
ROUNDS=${ROUNDS:-3}
DUR=${SECONDS_PER_ROUND:-5}
IDLE_CONNS=${IDLE_CONNS:-1000}
HERE=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "$HERE" && cd "$BUILD" && pwd)

# The two tools are needed by this script only.
need=()
command -v wrk >/dev/null || need+=(wrk)
[ -x /usr/sbin/nginx ] || need+=(nginx)
if [ ${#need[@]} -gt 0 ]; then
  apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi

WORK=$(mktemp -d /tmp/webhost_bench.XXXXXX)
NGINX_PID=""
HOST_PID=""
cleanup() {
  [ -n "$HOST_PID" ] && kill "$HOST_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/www"
head -c 768 /dev/urandom | base64 -w 0 | head -c 1024 > "$WORK/www/file.html"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
HOST_PORT=$(free_port)
NGINX_PORT=$(free_port)

# nbwebhost in its own machine root, access log off like nginx's.
export NBWSS3_ROOT="$WORK/"
"$BUILD/webhost/nbsite" change 1 --binding "127.0.0.1:$HOST_PORT:" --root /www --log off
# No per-address limit (nginx has none here): the idle-connection measure
# opens IDLE_CONNS connections from one address.
"$BUILD/webhost/nbwebhost" --no-drop --threads "${HOST_THREADS:-1}" --max-conns-per-ip 0 &
HOST_PID=$!

cat > "$WORK/nginx.conf" <<EOF
worker_processes 1;
daemon off;
master_process off;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  include /etc/nginx/mime.types;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/www;
  }
}
EOF
/usr/sbin/nginx -c "$WORK/nginx.conf" -p "$WORK" &
NGINX_PID=$!

for p in $HOST_PORT $NGINX_PORT; do
  for _ in $(seq 100); do
    curl -sf -o /dev/null "http://127.0.0.1:$p/file.html" && break
    sleep 0.1
  done
done

cpu_ns() {  # total on-CPU time of every thread of a process
  local sum=0 t
  for t in /proc/"$1"/task/*/schedstat; do
    sum=$((sum + $(cut -d' ' -f1 "$t")))
  done
  echo "$sum"
}

URL_PATH='/file.html?id=12345&lang=en&ref=home'
run_round() {  # name pid port -> "rps p99_us ns_per_request"
  local pid=$2 port=$3 before after out reqs rps p99
  before=$(cpu_ns "$pid")
  out=$(wrk -t1 -c32 -d"${DUR}s" --latency \
    -H 'User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0' \
    -H 'Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8' \
    -H 'Accept-Language: en-US,en;q=0.5' \
    -H 'Cookie: session=abcdef0123456789; theme=dark; consent=yes' \
    "http://127.0.0.1:$port$URL_PATH")
  after=$(cpu_ns "$pid")
  reqs=$(echo "$out" | awk '/requests in/ {print $1}')
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p99=$(echo "$out" | awk '$1=="99%" {v=$2; if (v ~ /ms$/) {sub("ms","",v); v*=1000} else if (v ~ /us$/) {sub("us","",v)} else if (v ~ /s$/) {sub("s","",v); v*=1000000}; print v}')
  echo "$rps $p99 $(( (after - before) / (reqs > 0 ? reqs : 1) ))"
}

declare -a H_RPS H_P99 H_CPU N_RPS N_P99 N_CPU
for r in $(seq "$ROUNDS"); do
  read -r a b c < <(run_round nginx "$NGINX_PID" "$NGINX_PORT"); N_RPS+=("$a"); N_P99+=("$b"); N_CPU+=("$c")
  read -r a b c < <(run_round host "$HOST_PID" "$HOST_PORT"); H_RPS+=("$a"); H_P99+=("$b"); H_CPU+=("$c")
  echo "round $r: nginx ${N_RPS[-1]} req/s p99 ${N_P99[-1]} us ${N_CPU[-1]} ns/req |" \
       "nbwebhost ${H_RPS[-1]} req/s p99 ${H_P99[-1]} us ${H_CPU[-1]} ns/req"
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
rss_kb() { awk '/VmRSS/ {print $2}' /proc/"$1"/status; }

# Memory per idle kept connection: RSS growth with IDLE_CONNS open connections
# that each completed one request.
idle_cost() {  # pid port -> bytes per connection
  python3 - "$1" "$2" "$IDLE_CONNS" <<'PY'
import socket, sys, time
pid, port, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1]) * 1024
before = rss()
socks = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /file.html HTTP/1.1\r\nHost: x\r\n\r\n")
    got = b""
    while b"\r\n\r\n" not in got or len(got.split(b"\r\n\r\n", 1)[1]) < 1024:
        more = s.recv(65536)
        if not more:
            sys.exit(f"connection {len(socks) + 1} closed before its answer")
        got += more
    socks.append(s)
time.sleep(0.5)
print((rss() - before) // n)
for s in socks:
    s.close()
PY
}
ulimit -n 65536 2>/dev/null || true
N_MEM=$(idle_cost "$NGINX_PID" "$NGINX_PORT")
H_MEM=$(idle_cost "$HOST_PID" "$HOST_PORT")

nr=$(median "${N_RPS[@]}"); hr=$(median "${H_RPS[@]}")
np=$(median "${N_P99[@]}"); hp=$(median "${H_P99[@]}")
nc=$(median "${N_CPU[@]}"); hc=$(median "${H_CPU[@]}")
echo
echo "median of $ROUNDS rounds (wrk -t1 -c32, ${DUR}s each):"
printf '%-10s %12s %10s %14s %16s\n' server req/s p99_us cpu_ns/req idle_bytes/conn
printf '%-10s %12s %10s %14s %16s\n' nginx "$nr" "$np" "$nc" "$N_MEM"
printf '%-10s %12s %10s %14s %16s\n' nbwebhost "$hr" "$hp" "$hc" "$H_MEM"
awk -v hr="$hr" -v nr="$nr" -v hp="$hp" -v np="$np" -v hc="$hc" -v nc="$nc" 'BEGIN {
  printf "ratios to nginx: req/s %.2f (target >= 0.8), p99 %.2f, cpu/req %.2f (target <= 1.25)\n",
         hr / nr, hp / np, hc / nc }'
