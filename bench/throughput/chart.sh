#!/usr/bin/env bash
# Side-by-side chart: the complete agent, the bare receive loop and two peer daemons, one at
# a time on the same pinned core under the same blaster, at 1 and 20 lines per datagram.
# Writes peer-chart.csv (one row per receiver and line count, from run.sh -c) and draws
# peer-chart.png with gnuplot: lines/s delivered and lines per CPU-second of the receiver.
#
#   bench/throughput/chart.sh [-B build/release] [-s 5]    # measure, then draw
#   bench/throughput/chart.sh -p                           # redraw from the CSV only
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=build/release
SECS=5
PLOT_ONLY=0
while getopts "B:s:ph" opt; do
  case $opt in
    B) BUILD=$OPTARG ;;
    s) SECS=$OPTARG ;;
    p) PLOT_ONLY=1 ;;
    *) sed -n '2,9p' "$0"; exit 2 ;;
  esac
done
CSV=$HERE/peer-chart.csv
PNG=$HERE/peer-chart.png
RECEIVERS=(agent bare collectd statsd)

if ! command -v gnuplot >/dev/null; then
  echo "chart: installing Debian gnuplot-nox (needs root)" >&2
  apt-get install -y --no-install-recommends gnuplot-nox >&2
fi

if [[ $PLOT_ONLY == 0 ]]; then
  rm -f "$CSV"
  for lines in 1 20; do
    "$HERE/run.sh" -B "$BUILD" -s "$SECS" -l "$lines" -c "$CSV" "${RECEIVERS[@]}"
  done
fi
[[ -s $CSV ]] || { echo "chart: no $CSV; run without -p first" >&2; exit 1; }

# gnuplot's clustered bars want one row per receiver and one column per line count.
DATA=$(mktemp /tmp/plx-chart.XXXXXX)
trap 'rm -f "$DATA"' EXIT
awk -F, 'NR > 1 { key[$2] = 1; rate[$2, $1] = $6; eff[$2, $1] = $8; if (!($2 in order)) order[$2] = ++n; load = load " " $9 }
  END {
    for (k in order) name[order[k]] = k
    for (i = 1; i <= n; i++) {
      k = name[i]
      printf "%s %s %s %s %s\n", k, rate[k, 1] + 0, rate[k, 20] + 0, eff[k, 1] + 0, eff[k, 20] + 0
    }
  }' "$CSV" >"$DATA"
LOADS=$(awk -F, 'NR > 1 { printf "%s%s", sep, $9; sep = " " }' "$CSV")

gnuplot <<GP
set terminal pngcairo size 1100,480 font ",10"
set output "$PNG"
set multiplot layout 1,2 title "UDP text lines on loopback, receiver pinned to one core (load averages: $LOADS)"
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set key top right
set format y "%.1s%c"
set yrange [0:*]
set title "lines/s delivered"
plot "$DATA" using (\$2/1):xtic(1) title "1 line/datagram", "" using 3 title "20 lines/datagram"
set title "lines per CPU-second of the receiver"
plot "$DATA" using 4:xtic(1) title "1 line/datagram", "" using 5 title "20 lines/datagram"
unset multiplot
GP
echo "chart: $CSV, $PNG"
