#!/usr/bin/env bash
# Connection churn against a Release proxy, on 127.0.0.1 only: clients that
# connect, send CHURN_REQUESTS (128) GETs of CHURN_PATH (/health) at once and
# close without reading, in a loop (bench/churn does the talking). Each case
# gets a fresh proxy: one client for 2 s and sixteen for 15 s, over HTTP/2
# and HTTP/1.1. Prints per case the proxy's resident memory when idle, its
# peak, the /health checks that failed during the churn (one every 0.2 s)
# and its resident memory 30 s (CHURN_SETTLE) after.
# Builds into $BUILD_DIR (build-churn).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-churn}"
requests="${CHURN_REQUESTS:-128}"
path="${CHURN_PATH:-/health}"
settle="${CHURN_SETTLE:-30}"
# shellcheck source=bench/common.sh
source "$root/bench/common.sh"

build_release tarnwick churn

hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

# Checks /health every 0.2 s until killed; one line per failed check.
health_loop() {
  while :; do
    curl -s -o /dev/null -m 2 "http://127.0.0.1:$1/health" || echo failed
    sleep 0.2
  done
}

run_case() {
  local proto="$1" clients="$2" seconds="$3"
  new_port
  local proxy_port="$port"
  new_port
  cat >"$tmp/tarnwick.yaml" <<YAML
server:
  bind: "127.0.0.1:$proxy_port"
  upstream-url: "http://127.0.0.1:$port/v1"
logging:
  level: "error"
YAML
  start_proxy
  wait_for_port "$proxy_port"
  sleep 1
  local idle
  idle="$(rss_kib "$proxy_pid")"
  health_loop "$proxy_port" >"$tmp/health.log" &
  local health_pid=$!
  local out
  out="$("$build/bench/churn" churn "$proxy_port" "$seconds" "$clients" "$proto" "$requests" "$path")"
  kill "$health_pid" 2>/dev/null || true
  wait "$health_pid" 2>/dev/null || true
  local peak=0 alive=yes after=0
  sleep "$settle"
  kill -0 "$proxy_pid" 2>/dev/null || alive=no
  # The peak may come after the client stops, while accepted connections are served.
  if [ "$alive" = yes ]; then
    peak="$(hwm_kib "$proxy_pid")"
    after="$(rss_kib "$proxy_pid")"
  fi
  printf '%-5s %2d client(s) %2d s: %s; resident idle %d MiB, peak %d MiB, %d s after %d MiB; /health failed %d times; alive: %s\n' \
    "$proto" "$clients" "$seconds" "$out" $((idle / 1024)) $((peak / 1024)) "$settle" $((after / 1024)) \
    "$(grep -c failed "$tmp/health.log" || true)" "$alive"
  kill "$proxy_pid" 2>/dev/null || true
  wait "$proxy_pid" 2>/dev/null || true
}

for proto in h2 h1; do
  run_case "$proto" 1 2
  run_case "$proto" 16 15
done
