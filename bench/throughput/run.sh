#!/usr/bin/env bash
# Text-listener throughput on loopback: a blaster pinned to one core sends text lines flat
# out (or at --rate datagrams/s) for a fixed time to one receiver at a time, pinned to the
# other core; the receiving socket's kernel drop counter (/proc/net/udp) gives what was
# lost, so delivered lines/s = (datagrams sent - kernel drops) x lines per datagram / time.
# Prints one table, one row per receiver, with the load average at the time of the row and
# the receiver's CPU time per delivered line (user + system, from /proc/PID/stat), which a
# busy machine disturbs far less than the rate, and for the listener rows the datagrams
# each receive call took (few per call: the loop wakes per datagram).
#
#   bench/throughput/run.sh [-B build/release] [-s 5] [-l 20] [-r 0] [-c CSV] [RECEIVER...]
#
# Receivers: bare (recvmmsg loop that splits lines and parses values), listener (the text
# listener alone), add (listener + accumulator), agent (the complete plx-aggregator against
# plx-api-standin; needs both programs built), and two peer daemons fed the same counters in
# the colon-and-bar line form: collectd (its statsd plugin alone, config collectd.conf.in;
# Debian collectd-core) and statsd (the npm daemon without backends, config
# statsd-config.js.in; installed into peers/). Peers missing are installed on first use
# (apt-get, npm), with a message. Default: bare listener add.
# -c CSV appends one row per receiver to CSV (header written when the file is new).
# Soak mode (-S MINUTES): one receiver (default agent) at the given rate, sampling the
# receiver's RSS and CPU time every 10 s; prints drops, observations in vs. out, memory
# over time and CPU seconds per million observations.
# Everything goes to 127.0.0.1 only, and every run ends after its fixed time.
set -euo pipefail

BUILD=build/release
SECONDS_PER_RUN=5
LINES=20
RATE=0
SOAK_MINUTES=0
TX_CPU=0
RX_CPU=1
CSV=""
while getopts "B:s:l:r:S:t:x:c:h" opt; do
  case $opt in
    B) BUILD=$OPTARG ;;
    s) SECONDS_PER_RUN=$OPTARG ;;
    l) LINES=$OPTARG ;;
    r) RATE=$OPTARG ;;
    S) SOAK_MINUTES=$OPTARG ;;
    t) TX_CPU=$OPTARG ;;
    x) RX_CPU=$OPTARG ;;
    c) CSV=$OPTARG ;;
    *) sed -n '2,23p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [[ $SOAK_MINUTES != 0 ]]; then RECEIVERS=("${@:-agent}"); else RECEIVERS=("${@:-bare listener add}"); fi
# shellcheck disable=SC2206
RECEIVERS=(${RECEIVERS[*]})

BLASTER=$BUILD/bench/throughput/plx-blaster
RECEIVER=$BUILD/bench/throughput/plx-receiver
AGENT=${PLX_AGENT:-$BUILD/src/agent/plx-aggregator}  # PLX_AGENT: another build, for A/B runs
# PLX_AGENT_ARGS: extra agent options, e.g. "--profiling heap/30s" (profiles land in the
# stand-in's store); PLX_KEEP=DIR: copy the work directory (logs, store) there at the end.
read -r -a AGENT_EXTRA <<<"${PLX_AGENT_ARGS:-}"
STANDIN=$BUILD/tools/api-standin/plx-api-standin
HERE=$(cd "$(dirname "$0")" && pwd)

# load, report_receive_buffer, cpu_seconds, drops, free_port, await_bound, start_agent, make_work.
# shellcheck source=common.sh
source "$HERE/common.sh"
make_work plx-throughput

# The peers are not part of the build: bring them in when a row asks for one.
ensure_peer() {
  case $1 in
    collectd)
      if [[ ! -e /usr/lib/collectd/statsd.so ]]; then
        echo "collectd row: installing Debian collectd-core (needs root)" >&2
        apt-get install -y --no-install-recommends collectd-core >&2
      fi
      ;;
    statsd)
      if [[ ! -e $HERE/peers/node_modules/statsd/stats.js ]]; then
        echo "statsd row: installing the npm statsd daemon into $HERE/peers" >&2
        (cd "$HERE/peers" && npm install --no-audit --no-fund >&2)
      fi
      ;;
  esac
}

# Starts receiver $1 pinned to RX_CPU; sets RX_PID and PORT.
start_receiver() {
  local kind=$1
  ensure_peer "$kind"
  case $kind in
    bare | listener | add)
      taskset -c "$RX_CPU" "$RECEIVER" "$kind" --port 0 >"$WORK/$kind.out" 2>"$WORK/$kind.err" &
      RX_PID=$!
      PIDS+=("$RX_PID")
      for _ in $(seq 100); do
        PORT=$(sed -n 's/^port=//p' "$WORK/$kind.out")
        [[ -n $PORT ]] && return 0
        sleep 0.05
      done
      echo "receiver $kind did not start: $(cat "$WORK/$kind.err")" >&2
      exit 1
      ;;
    agent) start_agent "${AGENT_EXTRA[@]}" ;;
    collectd)
      PORT=$(free_port)
      mkdir -p "$WORK/collectd"
      sed -e "s|@WORK@|$WORK|g" -e "s|@PORT@|$PORT|g" "$HERE/collectd.conf.in" >"$WORK/collectd.conf"
      taskset -c "$RX_CPU" collectd -f -C "$WORK/collectd.conf" >"$WORK/collectd.out" 2>"$WORK/collectd.err" &
      RX_PID=$!
      PIDS+=("$RX_PID")
      await_bound collectd "$WORK/collectd.err"
      ;;
    statsd)
      PORT=$(free_port)
      sed -e "s|@PORT@|$PORT|g" -e "s|@MGMT_PORT@|$(free_port)|g" "$HERE/statsd-config.js.in" \
        >"$WORK/statsd-config.js"
      taskset -c "$RX_CPU" node "$HERE/peers/node_modules/statsd/stats.js" "$WORK/statsd-config.js" \
        >"$WORK/statsd.out" 2>"$WORK/statsd.err" &
      RX_PID=$!
      PIDS+=("$RX_PID")
      await_bound statsd "$WORK/statsd.err"
      ;;
    *) echo "unknown receiver $kind" >&2; exit 2 ;;
  esac
}

# Stops the receiver; sets OBSERVED (lines it decoded; "-" for the agent) and PER_READ
# (datagrams per receive call of the text listener; "-" where not known).
stop_receiver() {
  local kind=$1
  kill -TERM "$RX_PID"
  wait "$RX_PID" || true
  PER_READ=-
  if [[ $kind == listener || $kind == add ]]; then
    PER_READ=$(awk -F'[= ]' '/^datagrams=/ { if ($4 > 0) printf "%.1f", $2 / $4 }' "$WORK/$kind.out")
  fi
  if [[ $kind == agent ]]; then
    OBSERVED=-
    kill -TERM "$STANDIN_PID" 2>/dev/null || true
    wait "$STANDIN_PID" || true
  elif [[ $kind == collectd || $kind == statsd ]]; then
    OBSERVED=-
  else
    OBSERVED=$(sed -n 's/^observations=//p' "$WORK/$kind.out")
  fi
}

# Sends for $1 seconds to PORT, in the line form receiver $2 reads.
blast() {
  local secs=$1 rate_args=() format=text
  [[ $RATE != 0 ]] && rate_args=(--rate "$RATE")
  [[ $2 == collectd || $2 == statsd ]] && format=colon
  taskset -c "$TX_CPU" "$BLASTER" --port "$PORT" --lines "$LINES" --seconds "$secs" \
    --format "$format" "${rate_args[@]}"
}

field() { sed -n "s/.*$1=\\([0-9.]*\\).*/\\1/p" <<<"$2"; }

report_receive_buffer
if [[ $SOAK_MINUTES == 0 ]]; then
  printf '%-9s %12s %10s %8s %14s %14s %12s %8s %6s\n' receiver datagrams drops seconds lines/s \
    decoded cpu_ns/line dg/read load
  for kind in "${RECEIVERS[@]}"; do
    start_receiver "$kind"
    d0=$(drops "$PORT")
    l=$(load)
    out=$(blast "$SECONDS_PER_RUN" "$kind")
    sleep 0.5  # let the receiver drain its buffer before the counters are read
    d1=$(drops "$PORT")
    cpu=$(cpu_seconds "$RX_PID")
    stop_receiver "$kind"
    sent=$(field sent_datagrams "$out")
    secs=$(field seconds "$out")
    lost=$((d1 - d0))
    rate=$(awk -v s="$sent" -v d="$lost" -v l="$LINES" -v t="$secs" 'BEGIN { printf "%.0f", (s - d) * l / t }')
    ns=$(awk -v c="$cpu" -v s="$sent" -v d="$lost" -v l="$LINES" 'BEGIN { printf "%.0f", c * 1e9 / ((s - d) * l) }')
    printf '%-9s %12s %10s %8s %14s %14s %12s %8s %6s\n' "$kind" "$sent" "$lost" "$secs" "$rate" \
      "$OBSERVED" "$ns" "${PER_READ:--}" "$l"
    if [[ -n $CSV ]]; then
      [[ -s $CSV ]] || echo "lines_per_datagram,receiver,datagrams,drops,seconds,lines_per_s,cpu_s,lines_per_cpu_s,load" >"$CSV"
      per_cpu=$(awk -v c="$cpu" -v s="$sent" -v d="$lost" -v l="$LINES" 'BEGIN { printf "%.0f", (c > 0) ? (s - d) * l / c : 0 }')
      echo "$LINES,$kind,$sent,$lost,$secs,$rate,$cpu,$per_cpu,$l" >>"$CSV"
    fi
  done
  exit 0
fi

# Soak: one receiver, samples every 10 s.
kind=${RECEIVERS[0]}
start_receiver "$kind"
d0=$(drops "$PORT")
secs=$((SOAK_MINUTES * 60))
blast "$secs" "$kind" >"$WORK/blast.out" &
BLAST_PID=$!
PIDS+=("$BLAST_PID")
printf '%6s %10s %10s %8s %6s\n' elapsed rss_kib cpu_s drops load
start=$(date +%s)
while kill -0 "$BLAST_PID" 2>/dev/null; do
  now=$(($(date +%s) - start))
  rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$RX_PID/status")
  cpu=$(cpu_seconds "$RX_PID")
  printf '%6s %10s %10s %8s %6s\n' "$now" "$rss" "$cpu" "$(($(drops "$PORT") - d0))" "$(load)"
  sleep 10
done
wait "$BLAST_PID"
out=$(cat "$WORK/blast.out")
sleep 1
if [[ $kind == agent ]]; then
  # The minute of the last send is posted a few seconds after it ends: wait for it, so
  # what reached the stand-in can be held against what was delivered.
  sleep 75
fi
lost=$(($(drops "$PORT") - d0))
cpu=$(cpu_seconds "$RX_PID")
stop_receiver "$kind"
sent=$(field sent_datagrams "$out")
lines=$((sent * LINES))
delivered=$(((sent - lost) * LINES))
echo "sent_lines=$lines kernel_drops=$lost delivered_lines=$delivered decoded=$OBSERVED" \
  "cpu_s=$cpu cpu_s_per_million=$(awk -v c="$cpu" -v l="$delivered" 'BEGIN { printf "%.3f", c * 1e6 / l }')"
if [[ $kind == agent ]]; then
  # What reached the API: series and points the stand-in stored (one host record a line).
  python3 - "$WORK/store/series.jsonl" <<'PY'
import json, sys
series = points = 0
lines = 0.0  # every blasted line is a counter of 1: its per-second sums add up to the lines
try:
    with open(sys.argv[1]) as f:
        for line in f:
            rec = json.loads(line)
            for hm in rec if isinstance(rec, list) else [rec]:
                for m in hm.get("metrics", []):
                    series += 1
                    points += len(m.get("points", []))
                    if m.get("name", "").startswith("bench.throughput."):
                        lines += sum(p.get("Y", 0) for p in m.get("points", []))
except FileNotFoundError:
    pass
print(f"at the stand-in: series={series} points={points} bench_lines={lines:.0f}")
PY
fi
