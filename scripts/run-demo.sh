#!/usr/bin/env bash
# Runs the agent on this machine against the local API stand-in, fed by a demo sender:
#   1. installs the Debian packages that are missing (scripts/install-deps.sh; asks for
#      sudo only when something is missing),
#   2. builds the three programs it needs (Release),
#   3. starts the stand-in (it prints one line per request, the series it receives among
#      them), the agent against it and a sender of a few demo metrics.
# The first minute's series reach the stand-in within two minutes. Ctrl-C stops all three.
#
# Everything the agent writes (state, lock, pid and socket files) goes to a temporary
# folder that is removed at the end; nothing needs root once the packages are installed.
# Settings (environment): PLX_DEMO_PORT (stand-in, default 8099), PLX_DEMO_TEXT_PORT
# (default 8032), PLX_DEMO_BIN_PORT (default 8034), PLX_DEMO_HOST_ID (default 42),
# PLX_DEMO_BUILD (build folder, default build/release).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
port="${PLX_DEMO_PORT:-8099}"
text_port="${PLX_DEMO_TEXT_PORT:-8032}"
bin_port="${PLX_DEMO_BIN_PORT:-8034}"
host_id="${PLX_DEMO_HOST_ID:-42}"
build="${PLX_DEMO_BUILD:-$here/build/release}"

if [ -t 2 ]; then
  say() { printf '\033[1m[demo]\033[0m %s\n' "$*" >&2; }
else
  say() { printf '[demo] %s\n' "$*" >&2; }
fi

# 1. Packages.
"$here/scripts/install-deps.sh"

# 2. Programs.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}"
fi
say "building plx-aggregator, plx-api-standin and plx-send (the first build takes a while)"
cmake --build "$build" --target plx-aggregator plx-api-standin plx-send
agent="$build/src/agent/plx-aggregator"
standin="$build/tools/api-standin/plx-api-standin"
send="$build/tools/sender/plx-send"

# 3. Run.
tmp="$(mktemp -d "${TMPDIR:-/tmp}/plx-demo.XXXXXX")"
mkdir -p "$tmp/run/plx-aggregator" "$tmp/lock" "$tmp/log" "$tmp/received"
pids=()

stop_all() {
  # A second interrupt must not cut the stop short: `timeout -s INT` signals the script and
  # then its whole process group, and impatient hands press Ctrl-C twice. The agent bounds
  # its own stop, so ignoring them here costs at most a few seconds.
  trap '' INT TERM
  trap - EXIT
  say "stopping"
  # Newest first: the sender stops feeding, the agent delivers what it holds and saves
  # its state, then the stand-in goes.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$tmp"
  say "stopped"
}
trap 'stop_all; exit 130' INT TERM
trap stop_all EXIT

# The agent and the stand-in run in sessions of their own, so that Ctrl-C reaches only
# this script, which then stops them in order with one SIGTERM each.
setsid "$standin" --port "$port" --store "$tmp/received" &
pids+=($!)
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
say "stand-in on http://127.0.0.1:$port/api"
# The series themselves, one host's record a line, as the stand-in stores them.
tail -n +1 -F "$tmp/received/series.jsonl" 2>/dev/null &
pids+=($!)

setsid "$agent" --api-token=demo --host-id="$host_id" --api-uri="http://127.0.0.1:$port/api" \
  --log-type=stderr --save-file="$tmp/aggregator.dat" --lock-dir="$tmp/lock" \
  --pid-dir="$tmp/run" --run-dir="$tmp/run" --log-dir="$tmp/log" \
  --aggr-uri="127.0.0.1:$text_port" --aggr-bin-uri="127.0.0.1:$bin_port" &
pids+=($!)
say "agent (host id $host_id) listening on 127.0.0.1:$text_port (text), 127.0.0.1:$bin_port" \
  "(binary) and $tmp/run/plx-aggregator/ipc.gob"

# The demo sender: every second a counter, a timer and a gauge as text lines, a gauge over
# binary UDP, and every tenth second a counter over the Unix socket (once the agent has
# opened it; the agent logs a line for each connection that ends).
(
  # Take the pending one-second sleep along, so that nothing outlives the script.
  trap 'kill $! 2>/dev/null; exit 0' TERM
  n=0
  while :; do
    n=$((n + 1))
    "$send" --text "127.0.0.1:$text_port" "demo.requests 1 c" "demo.latency $((20 + n % 7))ms t" \
      "demo.queue.depth $((n % 10)) g" || true
    "$send" --bin "127.0.0.1:$bin_port" "$host_id,demo.disk.free,$((5000000 - n)),g" || true
    if ((n % 10 == 0)) && [ -S "$tmp/run/plx-aggregator/ipc.gob" ]; then
      "$send" --bin "unix:$tmp/run/plx-aggregator/ipc.gob" "$host_id,demo.unix.items,20,c" \
        2>/dev/null || true
    fi
    sleep 1 &
    wait $!
  done
) &
pids+=($!)
say "sending demo metrics every second; the first series arrive after the next whole minute" \
  "(within two minutes). Ctrl-C stops everything."

# Ends when any of the three ends by itself (or at Ctrl-C, through the trap).
wait -n "${pids[@]}" || true
say "a process ended by itself"
