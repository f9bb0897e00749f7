# Shell pieces shared by the throughput scripts (sourced, not run): the load average, the
# receive buffer settings, a process's CPU time, a UDP socket's kernel drop counter, a free
# loopback port, the complete agent started against the API stand-in, and the scratch
# folder with its clean-up. The caller sets RX_CPU, TX_CPU, AGENT and STANDIN, then calls
# make_work.

# Makes the scratch folder WORK (named after $1) and PIDS, the processes ended on exit,
# when the folder goes too; PLX_KEEP=DIR keeps a copy of the folder (samples, logs, store).
make_work() {
  WORK=$(mktemp -d "/tmp/$1.XXXXXX")
  PIDS=()
  trap cleanup EXIT
}
cleanup() {
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [[ -n ${PLX_KEEP:-} ]]; then mkdir -p "$PLX_KEEP" && cp -r "$WORK"/. "$PLX_KEEP"/; fi
  rm -rf "$WORK"
}

load() { cut -d' ' -f1 /proc/loadavg; }

# The agent's listeners ask for a 32 MiB kernel receive buffer, which the system caps at
# net.core.rmem_max; receivers that ask for none get net.core.rmem_default. How deep the
# buffer is decides how long a listener may wait for its core before datagrams drop: say
# so above every table.
report_receive_buffer() {
  echo "# receive buffers: net.core.rmem_max = $(cat /proc/sys/net/core/rmem_max)," \
    "net.core.rmem_default = $(cat /proc/sys/net/core/rmem_default) bytes"
}

TICK=$(getconf CLK_TCK)
# User + system CPU seconds of process $1 so far.
cpu_seconds() { awk -v t="$TICK" '{ printf "%.2f", ($14 + $15) / t }' "/proc/$1/stat"; }

# Kernel drops of the UDP socket bound to 127.0.0.1:$1.
drops() {
  local hex
  hex=$(printf '0100007F:%04X' "$1")
  awk -v a="$hex" '$2 == a { print $NF; found = 1 } END { if (!found) print 0 }' /proc/net/udp
}

free_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits until a UDP socket is bound to 127.0.0.1:$PORT; $1 names the receiver, $2 its log.
await_bound() {
  for _ in $(seq 100); do
    awk -v a="$(printf '0100007F:%04X' "$PORT")" '$2 == a { f = 1 } END { exit !f }' /proc/net/udp && return 0
    sleep 0.1
  done
  echo "$1 did not open 127.0.0.1:$PORT: $(tail -5 "$2")" >&2
  exit 1
}

# Starts the stand-in and the agent against it, the agent pinned to RX_CPU, with the
# text listener on a free port; arguments are extra agent options. Sets RX_PID, PORT and
# STANDIN_PID. The stand-in plays a service on another machine: it shares the blaster's
# core (TX_CPU), for unpacking and storing a minute of a million keys takes seconds of CPU
# that must not come out of the agent's.
start_agent() {
  [[ -x $AGENT && -x $STANDIN ]] || { echo "agent: $AGENT or $STANDIN not built" >&2; exit 1; }
  mkdir -p "$WORK/store" "$WORK/run"
  taskset -c "$TX_CPU" "$STANDIN" --port 0 --quiet --store "$WORK/store" >"$WORK/standin.out" \
    2>"$WORK/standin.err" &
  STANDIN_PID=$!
  PIDS+=("$STANDIN_PID")
  local api=""
  for _ in $(seq 100); do
    api=$(sed -n 's/.*api-uri \(.*\)/\1/p' "$WORK/standin.out")
    [[ -n $api ]] && break
    sleep 0.05
  done
  [[ -n $api ]] || { echo "stand-in did not start: $(cat "$WORK/standin.err")" >&2; exit 1; }
  PORT=$(free_port)
  taskset -c "$RX_CPU" "$AGENT" --api-token bench --host-id 1 --api-uri "$api" \
    --aggr-uri "127.0.0.1:$PORT" --aggr-bin-uri "127.0.0.1:$(free_port)" \
    --aggr-unix-bin-uri "$WORK/run/ipc.gob" --save-file "$WORK/state.dat" \
    --lock-dir "$WORK" --pid-dir "$WORK/run" --run-dir "$WORK/run" --log-type stderr \
    "$@" >"$WORK/agent.out" 2>"$WORK/agent.err" &
  RX_PID=$!
  PIDS+=("$RX_PID")
  await_bound agent "$WORK/agent.err"
}
