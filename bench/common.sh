# Shared by the load scripts: scratch space with clean-up, free ports and
# waiting for a listener. Source it; it sets $tmp and the pids array.

tmp="$(mktemp -d)"
chmod 755 "$tmp"  # nginx workers may run as another user
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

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
