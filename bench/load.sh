#!/usr/bin/env bash
# Load run on 127.0.0.1 against a Release build of the proxy, in two suites:
#
#   transport  wrk (HTTP/1.1) and h2load (HTTP/2 with prior knowledge) against
#              "/health" and "/stats", and against nginx serving a small
#              static file; then bench/alloc_bench, the heap allocations
#              per "/health" request on the server's thread.
#   chat       wrk POSTs of non-streaming chat requests (1 KB and 100 KB
#              bodies) to a fake upstream that is nginx answering a fixed
#              completion, directly, through nginx proxy_pass, and through the
#              proxy's bypass and local paths; the latency each proxy adds
#              over the direct run, and the proxy's "/stats" afterwards.
#
# Prints requests/s and latency percentiles per point, and the proxy's
# resident memory when idle and after the load.
#
#   bench/load.sh                       # both suites, 10 s per point
#   DURATION=5 CONNECTIONS="64" bench/load.sh
#   SUITES=chat CHAT_CONNECTIONS="64" bench/load.sh
#   SUITES=chat PERF_DATA=/tmp/tw.perf bench/load.sh   # plus a profile of the bypass path
#
# CONNECTIONS (default "1 64 1024") is for the transport suite,
# CHAT_CONNECTIONS (default "1 64") for the chat suite. PERF_DATA adds one
# extra run, 64 connections on the bypass path with the PERF_BODY body
# (1KB, the default, or 100KB), under "perf record -g", outside the table.
#
# Servers and load generators run on separate halves of the processors when
# there are at least four. Installs wrk, nghttp2-client, nginx, curl and jq
# with apt-get when they are missing. Run by hand; CI never runs it.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
duration="${DURATION:-10}"
read -r -a suites <<<"${SUITES:-transport chat}"
read -r -a connections <<<"${CONNECTIONS:-1 64 1024}"
read -r -a chat_connections <<<"${CHAT_CONNECTIONS:-1 64}"
perf_data="${PERF_DATA:-}"
perf_body="${PERF_BODY:-1KB}"  # 1KB or 100KB
build="${BUILD_DIR:-$root/build-load}"

# shellcheck source=bench/common.sh
source "$root/bench/common.sh"

want() { [[ " ${suites[*]} " == *" $1 "* ]]; }
for suite in "${suites[@]}"; do
  case "$suite" in
    transport | chat) ;;
    *) echo "unknown suite \"$suite\" (transport, chat)" >&2; exit 2 ;;
  esac
done

# --- tools -------------------------------------------------------------------
missing=()
command -v wrk >/dev/null || missing+=(wrk)
want transport && { command -v h2load >/dev/null || missing+=(nghttp2-client); }
[ -x "$nginx_bin" ] || missing+=(nginx)
if want chat; then
  command -v curl >/dev/null || missing+=(curl)
  command -v jq >/dev/null || missing+=(jq)
  [ -n "$perf_data" ] && { command -v perf >/dev/null || missing+=(linux-perf); }
fi
install_packages "${missing[@]}"

targets=(tarnwick)
want transport && targets+=(alloc_bench)
build_release "${targets[@]}"

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# --- processors ----------------------------------------------------------------
cpus="$(nproc)"
server_pin=()
client_pin=()
client_cpus="$cpus"
server_cpus="$cpus"
if [ "$cpus" -ge 4 ] && command -v taskset >/dev/null; then
  half=$((cpus / 2))
  server_pin=(taskset -c "0-$((half - 1))")
  client_pin=(taskset -c "$half-$((cpus - 1))")
  server_cpus="$half"
  client_cpus=$((cpus - half))
fi

# --- ports -------------------------------------------------------------------
new_port; proxy_port=$port
new_port; nginx_h1=$port
new_port; nginx_h2=$port
new_port; fake_port=$port         # the fake chat upstream
new_port; nginx_proxy_port=$port  # nginx proxy_pass in front of it
local_model="qwen2-vl-7b-instruct-q4_k_m"
remote_model="gpt-4o-mini"

# --- chat payloads -------------------------------------------------------------
# $2 characters of filler text, JSON-safe.
filler() { awk -v n="$1" 'BEGIN { s = "lorem ipsum dolor sit amet, "; while (length(o) < n) o = o s; printf "%s", substr(o, 1, n) }'; }

# A chat request of exactly $3 bytes for model $2, written to file $1.
chat_body() {
  local empty
  empty="$(printf '{"model":"%s","messages":[{"role":"user","content":""}]}' "$2")"
  printf '{"model":"%s","messages":[{"role":"user","content":"%s"}]}' "$2" "$(filler $(($3 - ${#empty})))" >"$1"
}

# About 1 KB, as a small completion with its token usage.
fake_answer="$(printf '{"id":"chatcmpl-load","object":"chat.completion","created":1700000000,"model":"%s","choices":[{"index":0,"message":{"role":"assistant","content":"%s"},"finish_reason":"stop"}],"usage":{"prompt_tokens":250,"completion_tokens":200,"total_tokens":450}}' \
  "$remote_model" "$(filler 800)")"

# --- nginx: static file, fake chat upstream, proxy_pass ----------------------
mkdir -p "$tmp/www" "$tmp/nginx-temp"
# The same bytes as the proxy's "/health" answer.
printf '%s' '{"service":"tarnwick","status":"healthy","version":"0.1.0"}' >"$tmp/www/health.json"
chmod -R a+rX "$tmp/www"
site() {
  cat <<SITE
  server {
    listen 127.0.0.1:$1 $2;
    root $tmp/www;
    default_type application/json;
    location = /health { try_files /health.json =404; }
  }
SITE
}
cat >"$tmp/nginx.conf" <<CONF
$(nginx_conf_head "$server_cpus")
$(site "$nginx_h1" "")
$(site "$nginx_h2" "http2")
  # "return" never reads the body; nginx discards it and keeps the connection.
  server {
    listen 127.0.0.1:$fake_port;
    client_max_body_size 1m;
    location = /v1/chat/completions {
      if (\$request_method != POST) { return 405; }
      default_type application/json;
      return 200 '$fake_answer';
    }
  }
  upstream chat_fake {
    server 127.0.0.1:$fake_port;
    keepalive 64;
    keepalive_requests 100000000;
  }
  server {
    listen 127.0.0.1:$nginx_proxy_port;
    client_max_body_size 1m;
    # Keeps the 100 KB body in memory instead of a temporary file.
    client_body_buffer_size 1m;
    location / {
      proxy_pass http://chat_fake;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
  }
}
CONF
"${server_pin[@]}" "$nginx_bin" -p "$tmp" -c "$tmp/nginx.conf" &
pids+=($!)
for p in "$nginx_h1" "$nginx_h2" "$fake_port" "$nginx_proxy_port"; do wait_for_port "$p"; done

# --- the proxy -------------------------------------------------------------------
cat >"$tmp/tarnwick.yaml" <<YAML
server:
  bind: "127.0.0.1:$proxy_port"
  upstream-url: "http://127.0.0.1:$fake_port/v1"
  upstream-timeout-secs: 120
llm:
  endpoint: "http://127.0.0.1:$fake_port/v1/chat/completions"
  model: "$local_model"
logging:
  level: "warn"
YAML
start_proxy "${server_pin[@]}"
wait_for_port "$proxy_port"
sleep 1
proxy_idle_rss="$(rss_kib "$proxy_pid")"

# --- load ----------------------------------------------------------------------
threads_for() { local c=$1; [ "$c" -lt "$client_cpus" ] && echo "$c" || echo "$client_cpus"; }

# "31.00us" / "1.20ms" / "1.10s" -> milliseconds
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /s$/) n *= 1000
    printf "%.3f", n
  }'
}

# Non-2xx answers plus socket errors in a wrk report.
wrk_errors() { awk '/Non-2xx/ { e += $NF } /Socket errors/ { gsub(",", ""); e += $4 + $6 + $8 + $10 } END { print e + 0 }' <<<"$1"; }

rows=()

run_wrk() {  # server url path connections
  local out rps p50 p90 p99 errors
  out="$("${client_pin[@]}" wrk -t "$(threads_for "$4")" -c "$4" -d "${duration}s" --latency "$2$3" 2>&1)" || true
  rps="$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")"
  p50="$(to_ms "$(awk '$1 == "50%" { print $2 }' <<<"$out")")"
  p90="$(to_ms "$(awk '$1 == "90%" { print $2 }' <<<"$out")")"
  p99="$(to_ms "$(awk '$1 == "99%" { print $2 }' <<<"$out")")"
  errors="$(wrk_errors "$out")"
  rows+=("| $1 | HTTP/1.1 | $3 | $4 | $rps | $p50 | $p90 | $p99 | $errors |")
}

run_h2load() {  # server url path connections
  local out log rps errors
  log="$tmp/h2load.log"
  rm -f "$log"
  out="$("${client_pin[@]}" h2load -c "$4" -t "$(threads_for "$4")" -m 1 -D "$duration" --log-file="$log" "$2$3" 2>&1)" || true
  touch "$log"
  rps="$(awk '/^finished in/ { print $4 }' <<<"$out")"
  errors="$(awk '/^requests:/ { print $10 + $12 + $14 }' <<<"$out")"
  read -r p50 p90 p99 < <(cut -f3 "$log" | sort -n | awk '
    { d[NR] = $1 }
    function at(p,  i) { i = int(NR * p + 0.999999); if (i < 1) i = 1; return d[i] / 1000 }
    END { printf "%.3f %.3f %.3f\n", at(0.50), at(0.90), at(0.99) }')
  rows+=("| $1 | HTTP/2 | $3 | $4 | $rps | $p50 | $p90 | $p99 | $errors |")
}

if want transport; then
  for c in "${connections[@]}"; do
    for path in /health /stats; do
      echo "load: $c connections, $path" >&2
      run_wrk tarnwick "http://127.0.0.1:$proxy_port" "$path" "$c"
      run_h2load tarnwick "http://127.0.0.1:$proxy_port" "$path" "$c"
    done
    run_wrk nginx "http://127.0.0.1:$nginx_h1" /health "$c"
    run_h2load nginx "http://127.0.0.1:$nginx_h2" /health "$c"
  done
  echo "load: allocations per /health request" >&2
  alloc_out="$("$build/bench/alloc_bench" 2>&1)" || alloc_out+=$'\n'"alloc_bench failed"
fi

# --- chat ----------------------------------------------------------------------
chat_rows=()
chat_failed=0
stats_after=""

# The same request on every connection: body from $CHAT_BODY, bypass header
# when $CHAT_BYPASS is "true".
cat >"$tmp/chat.lua" <<'LUA'
local f = assert(io.open(os.getenv("CHAT_BODY"), "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
if os.getenv("CHAT_BYPASS") == "true" then wrk.headers["x-tarnwick-bypass"] = "true" end
LUA

declare -A chat_url chat_model chat_bypass chat_label
chat_url[direct]="http://127.0.0.1:$fake_port/v1/chat/completions"
chat_url[nginx]="http://127.0.0.1:$nginx_proxy_port/v1/chat/completions"
chat_url[bypass]="http://127.0.0.1:$proxy_port/v1/chat/completions"
chat_url[local]="http://127.0.0.1:$proxy_port/v1/chat/completions"
chat_model=([direct]="$remote_model" [nginx]="$remote_model" [bypass]="$remote_model" [local]="$local_model")
chat_bypass=([direct]=false [nginx]=false [bypass]=true [local]=false)
chat_label=([direct]="fake upstream, direct" [nginx]="nginx proxy_pass" [bypass]="tarnwick bypass" [local]="tarnwick local")
chat_targets=(direct nginx bypass local)
declare -A body_bytes=([1KB]=1024 [100KB]=102400)
chat_sizes=(1KB 100KB)

body_file() { echo "$tmp/chat-$2-$1.json"; }  # target size

# One request per target and size before the load: a wrong setup stops here.
chat_preflight() {
  local t s code
  for t in "${chat_targets[@]}"; do
    for s in "${chat_sizes[@]}"; do
      local headers=(-H "content-type: application/json")
      [ "${chat_bypass[$t]}" = true ] && headers+=(-H "x-tarnwick-bypass: true")
      rm -f "$tmp/preflight.out"
      code="$(curl -sS -o "$tmp/preflight.out" -w '%{http_code}' "${headers[@]}" \
        --data-binary "@$(body_file "$t" "$s")" "${chat_url[$t]}")" || code="curl failed"
      if [ "$code" != 200 ]; then
        echo "chat: ${chat_label[$t]} with the $s body answered $code: $(head -c 300 "$tmp/preflight.out" 2>/dev/null)" >&2
        tail -c 2000 "$tmp/proxy.log" >&2
        exit 1
      fi
      cmp -s "$tmp/preflight.out" <(printf '%s' "$fake_answer") ||
        echo "chat: ${chat_label[$t]} with the $s body answered 200 with other bytes than the fake's" >&2
    done
  done
}

wrk_chat() {  # target size connections -> wrk report on stdout
  CHAT_BODY="$(body_file "$1" "$2")" CHAT_BYPASS="${chat_bypass[$1]}" \
    "${client_pin[@]}" wrk -t "$(threads_for "$3")" -c "$3" -d "${duration}s" --latency \
    -s "$tmp/chat.lua" "${chat_url[$1]}" 2>&1 || true
}

declare -A base_p50 base_p99
run_chat() {  # target size connections
  local out rps p50 p99 errors add50="—" add99="—"
  out="$(wrk_chat "$@")"
  rps="$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")"
  p50="$(to_ms "$(awk '$1 == "50%" { print $2 }' <<<"$out")")"
  p99="$(to_ms "$(awk '$1 == "99%" { print $2 }' <<<"$out")")"
  errors="$(wrk_errors "$out")"
  if [ "$1" = direct ]; then
    base_p50["$2 $3"]="$p50"
    base_p99["$2 $3"]="$p99"
  else
    add50="$(awk -v a="$p50" -v b="${base_p50["$2 $3"]}" 'BEGIN { printf "%+.3f", a - b }')"
    add99="$(awk -v a="$p99" -v b="${base_p99["$2 $3"]}" 'BEGIN { printf "%+.3f", a - b }')"
  fi
  if [ "$errors" != 0 ] || [ -z "$rps" ]; then
    chat_failed=1
    echo "chat: ${chat_label[$1]}, $2 body, $3 connections: $errors non-2xx answers or socket errors" >&2
    echo "$out" >&2
  fi
  chat_rows+=("| ${chat_label[$1]} | $2 | $3 | $rps | $p50 | $p99 | $add50 | $add99 | $errors |")
}

if want chat; then
  for t in "${chat_targets[@]}"; do
    for s in "${chat_sizes[@]}"; do chat_body "$(body_file "$t" "$s")" "${chat_model[$t]}" "${body_bytes[$s]}"; done
  done
  chat_preflight
  for c in "${chat_connections[@]}"; do
    for s in "${chat_sizes[@]}"; do
      for t in "${chat_targets[@]}"; do
        echo "load: chat, $c connections, $s body, $t" >&2
        run_chat "$t" "$s" "$c"
      done
    done
  done
  stats_after="$(curl -sS "http://127.0.0.1:$proxy_port/stats" || true)"

  if [ -n "$perf_data" ]; then
    # Outside the table: the profiler slows the proxy down.
    echo "load: chat, 64 connections, $perf_body body, bypass, under perf record" >&2
    perf record -q -e cpu-clock -g -p "$proxy_pid" -o "$perf_data" -- sleep "$duration" 2>"$tmp/perf.log" &
    perf_pid=$!
    perf_out="$(wrk_chat bypass "$perf_body" 64)"
    wait "$perf_pid" || { echo "perf record failed: $(cat "$tmp/perf.log")" >&2; perf_data=""; }
  fi
fi
proxy_loaded_rss="$(rss_kib "$proxy_pid" 2>/dev/null || echo 0)"

echo
echo "$(date -u +%Y-%m-%dT%H:%MZ), $cpus processors (servers on $server_cpus, load generators on $client_cpus), ${duration} s per point"
if want transport; then
  echo
  echo "| server | protocol | path | connections | requests/s | p50 ms | p90 ms | p99 ms | errors |"
  echo "|---|---|---|---:|---:|---:|---:|---:|---:|"
  printf '%s\n' "${rows[@]}"
  echo
  echo "$alloc_out"
fi
if want chat; then
  echo
  echo "Non-streaming POST /v1/chat/completions over HTTP/1.1; \"added\" is the latency over the fake upstream reached directly at the same body and connections."
  echo
  echo "| target | body | connections | requests/s | p50 ms | p99 ms | p50 added ms | p99 added ms | non-2xx + errors |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|---:|"
  printf '%s\n' "${chat_rows[@]}"
  echo
  echo "tarnwick /stats after the chat load:"
  jq -c '{requests_processed, remote: {bypass_requests: .remote.bypass_requests, input_tokens: .remote.input_tokens, output_tokens: .remote.output_tokens}, llm: {requests: .llm.requests, input_tokens: .llm.input_tokens, output_tokens: .llm.output_tokens}}' <<<"$stats_after" ||
    echo "$stats_after"
  if [ -n "$perf_data" ]; then
    echo
    echo "perf (bypass, $perf_body body, 64 connections): $(awk '/^Requests\/sec:/ { print $2 }' <<<"$perf_out") requests/s under the profiler, $(wrk_errors "$perf_out") errors; top symbols by own samples:"
    # Through a file: "head" closing the pipe early would fail the script.
    perf report -i "$perf_data" --stdio --no-children -F overhead,dso,sym -g none >"$tmp/perf-report.txt" 2>/dev/null || true
    grep -v -e '^#' -e '^$' "$tmp/perf-report.txt" | sed 's/ *$//' | cut -c1-160 >"$tmp/perf-top.txt" || true
    head -n 15 "$tmp/perf-top.txt"
  fi
fi
echo
kill -0 "$proxy_pid" 2>/dev/null || echo "tarnwick exited during the run: $(tail -c 500 "$tmp/proxy.log")"
echo "tarnwick resident memory: idle $((proxy_idle_rss / 1024)) MiB ($proxy_idle_rss KiB), after the load $((proxy_loaded_rss / 1024)) MiB"
if want chat; then
  jq -e '.remote.bypass_requests > 0 and .llm.requests > 0' <<<"$stats_after" >/dev/null 2>&1 ||
    { echo "chat: /stats shows no bypass or no local requests" >&2; exit 1; }
  [ "$chat_failed" = 0 ] || { echo "chat: some runs had non-2xx answers or errors (see above)" >&2; exit 1; }
fi
