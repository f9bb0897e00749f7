#!/usr/bin/env bash
# Does the minute snapshot of many keys cost kernel drops? The complete agent, pinned to one
# core, takes text lines from the blaster (pinned to the other core) at a fixed rate for N
# distinct counter keys, long enough that two minute boundaries pass while the accumulator
# holds all N keys. Every second the script samples the text socket's kernel drop counter
# (/proc/net/udp) and the agent's CPU time and RSS, then prints, per key count, the drops
# in the window around each minute boundary against the drops elsewhere. Run it with a
# small and a large N at the same rate: drops that only the large N shows near the
# boundaries are the snapshot's.
#
#   bench/throughput/minute-boundary.sh [-B build/release] [-r 150000] [-l 20] [-s 150]
#                                       [-k "10000 1000000"] [-w 35] [-n 0] [-v] [-t]
#
# -r datagrams/s, -l lines per datagram, -s seconds per run, -k the key counts (one run
# each), -w the second of the minute at which the blaster starts (-1: at once, for short
# runs that look for the saturation rate), -n a nice value for the blaster, and as many
# steps up or down for each of the agent's threads from its own (negative needs root: on a
# machine shared with builds it keeps them on their cores), -v also prints drops per second
# in every boundary window, -t the agent's CPU per thread (named after its task) in each
# window.
# The window of a boundary B runs from B-5 s to B+15 s: the agent cuts the minute 5.2 s
# after it ends (snapshot back-off 5 s, ticker phase 200 ms), and a slow cut shows after
# that. Only boundaries whose whole window lies inside the send are counted. By default the
# blaster starts at second 35 of a minute, so a 150 s run holds two full windows.
# Everything goes to 127.0.0.1 only, and every run ends after its fixed time.
set -euo pipefail

BUILD=build/release
RATE=150000
LINES=20
SECONDS_PER_RUN=150
KEYS="10000 1000000"
VERBOSE=0
THREADS=0
TX_CPU=0
RX_CPU=1
START_SECOND=35
NICE=0
while getopts "B:r:l:s:k:w:n:vth" opt; do
  case $opt in
    B) BUILD=$OPTARG ;;
    r) RATE=$OPTARG ;;
    l) LINES=$OPTARG ;;
    s) SECONDS_PER_RUN=$OPTARG ;;
    k) KEYS=$OPTARG ;;
    w) START_SECOND=$OPTARG ;;
    n) NICE=$OPTARG ;;
    v) VERBOSE=1 ;;
    t) THREADS=1 ;;
    *) sed -n '2,25p' "$0"; exit 2 ;;
  esac
done

BLASTER=$BUILD/bench/throughput/plx-blaster
AGENT=${PLX_AGENT:-$BUILD/src/agent/plx-aggregator}
STANDIN=$BUILD/tools/api-standin/plx-api-standin
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common.sh
source "$HERE/common.sh"
make_work plx-minute
[[ -x $BLASTER ]] || { echo "$BLASTER not built" >&2; exit 1; }

# Sleeps until the wall clock is at second $1 of a minute.
await_second() {
  local now
  now=$(date +%s.%N)
  sleep "$(awk -v n="$now" -v s="$1" 'BEGIN { w = s - (n % 60); if (w < 1) w += 60; printf "%.3f", w }')"
}

report_receive_buffer
printf '%-8s %8s %-22s %10s %10s %11s %11s %8s %9s %6s\n' keys rate_dg/s window seconds drops \
  drops/s max_drops/s cpu_% rss_mib load
for keys in $KEYS; do
  start_agent
  # Every thread, by NICE steps from its own value: a priority is per thread, the later
  # threads inherit theirs, and the agent runs its background threads below the others.
  if [[ $NICE != 0 ]]; then
    for task in /proc/"$RX_PID"/task/*; do
      own=$(sed 's/.*) //' "$task/stat" | awk '{ print $17 }')
      renice -n "$((own + NICE))" -p "${task##*/}" >/dev/null
    done
  fi
  [[ $START_SECOND -ge 0 ]] && await_second "$START_SECOND"
  up0=$(uptime | sed 's/.*load average: //')
  nice -n "$NICE" taskset -c "$TX_CPU" "$BLASTER" --port "$PORT" --lines "$LINES" --seconds "$SECONDS_PER_RUN" \
    --rate "$RATE" --keys "$keys" >"$WORK/blast.out" &
  BLAST_PID=$!
  PIDS+=("$BLAST_PID")
  : >"$WORK/samples"
  : >"$WORK/threads"
  # One sample a second: wall time, drops, CPU ticks, RSS in KiB; with -t also each
  # thread's name and CPU ticks.
  while kill -0 "$BLAST_PID" 2>/dev/null; do
    now=$(date +%s.%N)
    echo "$now $(drops "$PORT") $(awk '{ print $14 + $15 }' "/proc/$RX_PID/stat")" \
      "$(awk '/^VmRSS/ { print $2 }' "/proc/$RX_PID/status")" >>"$WORK/samples"
    if [[ $THREADS == 1 ]]; then
      for task in /proc/"$RX_PID"/task/*; do
        echo "$now $(tr ' ' '_' <"$task/comm" 2>/dev/null) $(sed 's/.*) //' "$task/stat" 2>/dev/null |
          awk '{ print $12 + $13 }')"
      done >>"$WORK/threads" 2>/dev/null || true
    fi
    sleep 1
  done
  wait "$BLAST_PID"
  sleep 1  # what the socket still holds is read or dropped by now
  echo "$(date +%s.%N) $(drops "$PORT") $(awk '{ print $14 + $15 }' "/proc/$RX_PID/stat")" \
    "$(awk '/^VmRSS/ { print $2 }' "/proc/$RX_PID/status")" >>"$WORK/samples"
  up1=$(uptime | sed 's/.*load average: //')
  kill -TERM "$RX_PID"
  wait "$RX_PID" || true
  kill -TERM "$STANDIN_PID" 2>/dev/null || true
  wait "$STANDIN_PID" || true
  awk -v keys="$keys" -v rate="$RATE" -v tick="$TICK" -v verbose="$VERBOSE" '
    { t[NR] = $1; d[NR] = $2; c[NR] = $3; r[NR] = $4; n = NR }
    END {
      first = t[1]; last = t[n]
      # Each interval between two samples belongs to the window its end falls in.
      nb = 0
      for (b = (int(first / 60) + 1) * 60; b + 15 <= last; b += 60) if (b - 5 >= first) bound[++nb] = b
      for (i = 2; i <= n; i++) {
        w = 0
        for (j = 1; j <= nb; j++) if (t[i] > bound[j] - 5 && t[i] <= bound[j] + 15) w = j
        dd = d[i] - d[i - 1]; dt = t[i] - t[i - 1]; dc = (c[i] - c[i - 1]) / tick
        secs[w] += dt; drops[w] += dd; cpu[w] += dc
        if (dd / dt > peak[w]) peak[w] = dd / dt
        if (r[i] > rss[w]) rss[w] = r[i]
        if (verbose && w > 0) line[w] = line[w] sprintf(" %+d:%d", int(t[i] - bound[w]), dd)
      }
      for (j = 1; j <= nb; j++) {
        name = sprintf("boundary %s", strftime("%H:%M:%S", bound[j], 1))
        row(name, j)
        if (verbose) printf "  drops per second, seconds from the boundary:%s\n", line[j]
      }
      row("elsewhere", 0)
    }
    function row(name, w) {
      printf "%-8s %8s %-22s %10.1f %10d %11.0f %11.0f %8.1f %9.0f\n", keys, rate, name, secs[w],
        drops[w], (secs[w] > 0 ? drops[w] / secs[w] : 0), peak[w],
        (secs[w] > 0 ? 100 * cpu[w] / secs[w] : 0), rss[w] / 1024
    }' "$WORK/samples"
  if [[ $THREADS == 1 ]]; then
    # CPU % per thread name in each boundary window and elsewhere, windows as above.
    awk -v tick="$TICK" '
      FNR == NR { if (FNR == 1) first = $1; last = $1; next }
      $3 != "" {
        if (!($1 in seen)) { seen[$1] = 1; ts[++nt] = $1 }
        ticks[$1, $2] += $3; names[$2] = 1
      }
      END {
        nb = 0
        for (b = (int(first / 60) + 1) * 60; b + 15 <= last; b += 60) if (b - 5 >= first) bound[++nb] = b
        for (i = 2; i <= nt; i++) {
          w = 0
          for (j = 1; j <= nb; j++) if (ts[i] > bound[j] - 5 && ts[i] <= bound[j] + 15) w = j
          secs[w] += ts[i] - ts[i - 1]
          for (n in names) {
            d = ticks[ts[i], n] - ticks[ts[i - 1], n]
            if (d > 0) cpu[w, n] += d / tick
          }
        }
        for (j = 0; j <= nb; j++) {
          line = ""
          for (n in names) if (secs[j] > 0 && cpu[j, n] > 0) line = line sprintf(" %s=%.1f%%", n, 100 * cpu[j, n] / secs[j])
          printf "  cpu per thread, %s:%s\n", (j ? "boundary " strftime("%H:%M:%S", bound[j], 1) : "elsewhere"), line
        }
      }' "$WORK/samples" "$WORK/threads"
  fi
  echo "  $(cat "$WORK/blast.out"); uptime load before: $up0; after: $up1;" \
    "agent: $(grep -c 'flushed' "$WORK/agent.err" || true) snapshots logged"
done
