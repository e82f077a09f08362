#!/usr/bin/env bash
# scripts/demo run twice on one machine root, the second time while the first
# one still runs in the foreground with its service and web host up: the second
# run stops them through the product's stop paths and succeeds, a policy value
# changed between the runs survives, the block-log lines it prints are its
# own, and its "What next" names the management port it really listens on.
# Usage: demo_rerun_test.sh <source dir> <build dir>
set -euo pipefail
src="$1"
bin="$2"
for tool in curl flock python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

parent="${NBWSS3_TEST_PARENT:-/tmp}"
mkdir -p "$parent"
root="$(mktemp -d "$parent/nbroot.XXXXXX")"
out="$root/.test"
mkdir -p "$out"
nbreg=("$bin/tools/nbreg")
first_pid=""

fail() {
  echo "FAIL: $*" >&2
  for f in "$out"/*.out; do
    [ -f "$f" ] && { echo "--- $(basename "$f")" >&2; cat "$f" >&2; }
  done
  exit 1
}

# Whatever happens, nothing of the demo's outlives the test.
finish() {
  local rc=$?
  trap - EXIT
  if [ -n "$first_pid" ] && kill -0 "$first_pid" 2>/dev/null; then
    kill -TERM "$first_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$first_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  NBWSS3_ROOT="$root/" "$bin/webhost/nbiisreset" /stop >/dev/null 2>&1 || true
  NBWSS3_ROOT="$root/" "$bin/tools/nbsc" control NMB_KTFS 133 10000 >/dev/null 2>&1 || true
  if [ -z "${NB_KEEP_TEST_ROOT:-}" ]; then rm -rf "$root"; fi
  exit "$rc"
}
trap finish EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
site_port="$(free_port)"
mgmt_port="$(free_port)"
while [ "$mgmt_port" = "$site_port" ]; do mgmt_port="$(free_port)"; done

demo() {
  env NBWSS3_ROOT="$root" DEMO_BUILD_DIR="$bin" DEMO_SKIP_DEPS=1 DEMO_PORT="$site_port" "$@" \
    "$src/scripts/demo"
}
# The block-log lines a run printed: its indented, time-stamped records.
block_lines() { grep -E '^    [0-9]{4}-[0-9]{2}-[0-9]{2} .* -> ' "$1" || true; }
state() {
  NBWSS3_ROOT="$root/" "$bin/tools/nbsc" query NMB_KTFS 2>/dev/null | sed -n 's/^STATE: [0-9]* //p'
}

# --- First run, in the foreground (as a newcomer leaves it running).
demo NBWSS3_MGMT_PORT=0 >"$out/first.out" 2>&1 &
first_pid=$!
for _ in $(seq 1 600); do
  grep -q '^The demo site runs at' "$out/first.out" && break
  kill -0 "$first_pid" 2>/dev/null || fail "the first run ended early"
  sleep 0.1
done
grep -q '^The demo site runs at' "$out/first.out" || fail "the first run is not up after 60 s"
[ "$(state)" = RUNNING ] || fail "the first run's service is not running: $(state)"
grep -q 'HTTP request method illegal' "$out/first.out" || fail "the first run did not block OPTIONS"
[ -n "$(block_lines "$out/first.out")" ] || fail "the first run printed no block-log lines"

# The operator's change: OPTIONS becomes an allowed method.
key='SOFTWARE\Nimbrel\NBWSS3\Global\HTTP\RequestMethod'
NBWSS3_ROOT="$root/" "${nbreg[@]}" add "$key" /v RequestMethod /t REG_SZ /d 'GET,POST,OPTIONS,' /f >/dev/null

# --- Second run, one-shot, while the first one is up.
demo NBWSS3_MGMT_PORT="$mgmt_port" DEMO_ONESHOT=1 >"$out/second.out" 2>&1 ||
  fail "the second run failed (status $?)"
! grep -qi 'text file busy' "$out/second.out" || fail "the second run hit a busy binary"
grep -q 'stopping its web host' "$out/second.out" || fail "the second run did not say it stopped the first"

# The first run ends once its web host was stopped under it.
for _ in $(seq 1 200); do kill -0 "$first_pid" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$first_pid" 2>/dev/null || fail "the first run is still running"
wait "$first_pid" || fail "the first run ended with status $?"
first_pid=""

value="$(NBWSS3_ROOT="$root/" "${nbreg[@]}" query "$key" /v RequestMethod || true)"
[[ "$value" == *'GET,POST,OPTIONS,'* ]] || fail "the policy change was lost: $value"

second_lines="$(block_lines "$out/second.out")"
[ -n "$second_lines" ] || fail "the second run printed no block-log lines"
while IFS= read -r line; do
  ! grep -qxF -- "$line" <<<"$second_lines" || fail "the second run printed the first run's line: $line"
done < <(block_lines "$out/first.out")
! grep -q 'HTTP request method illegal' <<<"$second_lines" || fail "the second run's filter still refuses OPTIONS"

grep -qE "^  management port: $mgmt_port " "$out/second.out" || fail "What next does not name port $mgmt_port"
grep -qE -- "-s 127\.0\.0\.1:$mgmt_port -u admin -p tulip-70412 login" "$out/second.out" ||
  fail "What next has no login command for port $mgmt_port"
grep -q 'passwd -' "$out/second.out" || fail "What next does not say how to change the password"

# One-shot: both are stopped when it returns.
[ "$(state)" = STOPPED ] || fail "the service is still $(state) after the one-shot run"
! [ -f "$root/run/nbwss3/webhost/nbwebhost.pid" ] || fail "the web host's pid file is still there"
echo "PASS"
