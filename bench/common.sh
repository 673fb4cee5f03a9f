# Shared by the load scripts: installing what a run needs, the Release build,
# scratch space with clean-up, free ports, waiting for a listener and starting
# the proxy. Source it after setting $root and $build; it sets $tmp, the pids
# array and $nginx_bin.

tmp="$(mktemp -d)"
chmod 755 "$tmp"  # nginx workers may run as another user
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

# Installs the given Debian packages with apt-get, then looks for nginx again.
install_packages() {
  [ $# -gt 0 ] || return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "installing: $*" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@" >&2
  nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
}

need_nginx() { [ -x "$nginx_bin" ] || install_packages nginx; }

# The project's dependencies and a Release build of the given targets in $build.
build_release() {
  "$root/scripts/deps.sh"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF -DTARNWICK_BENCH=ON >/dev/null
  cmake --build "$build" --target "$@" >&2
}

# Starts the built proxy with $tmp/tarnwick.yaml, its output in $tmp/proxy.log;
# the arguments go in front of it (the CPU pinning). Sets $proxy_pid.
start_proxy() {
  "$@" "$build/tarnwick" -c "$tmp/tarnwick.yaml" >"$tmp/proxy.log" 2>&1 &
  proxy_pid=$!
  pids+=("$proxy_pid")
}

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Sets $port to one nobody listens on and that was not handed out before,
# below the ephemeral range (32768 up by default): the many short
# connections of a run leave source ports behind that a listener could not bind.
taken=" "
new_port() {
  while :; do
    port=$((20000 + RANDOM % 12000))
    [[ "$taken" == *" $port "* ]] && continue
    port_open "$port" || break
  done
  taken+="$port "
}

wait_for_port() {
  for _ in $(seq 1 500); do
    port_open "$1" && return 0
    sleep 0.02
  done
  echo "nothing listens on 127.0.0.1:$1" >&2
  return 1
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# The head of an nginx configuration under $tmp: the process settings and the
# temporary paths; the caller adds its upstreams and servers and closes "http {".
nginx_conf_head() {
  local workers="$1" connections="${2:-4096}"
  cat <<CONF
worker_processes $workers;
worker_rlimit_nofile 65536;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log warn;
daemon off;
events { worker_connections $connections; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $tmp/nginx-temp/body;
  proxy_temp_path $tmp/nginx-temp/proxy;
  fastcgi_temp_path $tmp/nginx-temp/fastcgi;
  uwsgi_temp_path $tmp/nginx-temp/uwsgi;
  scgi_temp_path $tmp/nginx-temp/scgi;
CONF
}
