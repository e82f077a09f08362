# Shared by the benchmark scripts (sourced, not run).

# A TCP port on 127.0.0.1 that is free right now.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Total on-CPU time (ns) of every thread of process $1.
cpu_ns() {
  local sum=0 t v
  for t in /proc/"$1"/task/*/schedstat; do
    v=$(cut -d' ' -f1 "$t" 2>/dev/null) || continue  # a thread may end meanwhile
    sum=$((sum + ${v:-0}))
  done
  echo "$sum"
}

# The median of the numbers in $1 (blank-separated).
median() { printf '%s\n' $1 | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# Waits (15 s at most each) until every server of SERVERS answers
# /file.html on its PORT; on failure prints what it logged under WORK and
# exits 1.
wait_for_servers() {
  local s ok
  for s in "${SERVERS[@]}"; do
    ok=0
    for _ in $(seq 150); do
      if curl -sf -o /dev/null -H 'Host: localhost' "http://127.0.0.1:${PORT[$s]}/file.html"; then ok=1; break; fi
      kill -0 "${PID[$s]}" 2>/dev/null || break
      sleep 0.1
    done
    if [ $ok != 1 ]; then
      echo "$s did not start on port ${PORT[$s]}:" >&2
      cat "$WORK/$s.out" "$WORK/$s/error.log" 2>/dev/null | tail -20 >&2
      exit 1
    fi
  done
}
