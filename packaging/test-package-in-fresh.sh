#!/usr/bin/env bash
# Installs, runs, upgrades, removes and purges the Debian package for real (dpkg -i) in a
# bare, throwaway Debian 12 root, never on this machine's own system.
#
#   packaging/test-package-in-fresh.sh BUILD_DIR     (as root; BUILD_DIR: a release build)
#
# On the host it builds the package twice from BUILD_DIR with cpack (versions
# 1.0.0~fresh1 and 1.0.0~fresh2), stages them with plx-send, and runs itself with
# --inside in a fresh root through run-in-fresh.sh (FRESH_RUNNER, or found in a "shared"
# folder beside the repository). Inside, without systemd, it starts the agent as the
# service would (its user, its environment), feeds it a counter, stops it with SIGTERM,
# upgrades, starts it again and checks that the state file was read; then remove keeps the
# state and purge deletes it. Takes about four minutes, most of it package downloads and
# two waits for the agent's first snapshot.
set -euo pipefail

log() { printf '[pkg-fresh] %s\n' "$*" >&2; }
fail() {
  log "FAIL: $*"
  exit 1
}

inside() {
  export DEBIAN_FRONTEND=noninteractive
  cd "$(dirname "$0")"
  apt-get update -qq

  log "installing v1 with dpkg -i"
  dpkg -i plx-aggregator_1.0.0~fresh1_*.deb >/dev/null 2>&1 || true
  apt-get install -y -f -qq --no-install-recommends >/dev/null
  [ "$(dpkg-query -W -f='${Status} ${Version}' plx-aggregator)" = "install ok installed 1.0.0~fresh1" ] ||
    fail "v1 is not installed"
  getent passwd plexamor >/dev/null || fail "no system user plexamor"
  [ "$(stat -c '%U:%G %a' /etc/plexamor/plx-aggregator.conf)" = "root:plexamor 640" ] ||
    fail "configuration permissions: $(stat -c '%U:%G %a' /etc/plexamor/plx-aggregator.conf)"
  [ "$(stat -c '%U:%G' /var/lib/plexamor)" = "plexamor:plexamor" ] || fail "state folder owner"
  for f in /usr/sbin/plx-aggregator /usr/lib/systemd/system/plx-aggregator.service \
    /usr/share/man/man8/plx-aggregator.8 /etc/default/plx-aggregator; do
    [ -f "$f" ] || fail "missing $f"
  done

  # The administrator's configuration, which the upgrade must keep.
  printf '{\n  "host-id": 42,\n  "api-token": "fresh-token"\n}\n' >/etc/plexamor/plx-aggregator.conf

  run_agent() { # $1: output file; runs in the background as the unit would
    install -d -o root -g root -m 0755 /run/plexamor
    install -d -o plexamor -g plexamor -m 0755 /run/plexamor/plx-aggregator /run/lock/plexamor
    # No API here: the agent accumulates and keeps what it cannot send in its backlog.
    setpriv --reuid plexamor --regid plexamor --init-groups \
      env PLX_SAVE_FILE=/var/lib/plexamor/aggregator.dat PLX_FETCH_CONFIG=false \
      PLX_API_URI=http://127.0.0.1:9/api PLX_LOG_TYPE=stderr \
      /usr/sbin/plx-aggregator >"$1" 2>&1 &
    agent_pid=$!
  }
  feed_until_first_snapshot() { # $1: output file
    local i
    for i in $(seq 1 90); do
      ./plx-send --text 127.0.0.1:8032 'fresh.count 1 c' 2>/dev/null || true
      grep -q "flushing observations at timestamp" "$1" && break
      sleep 1
    done
    grep -q "flushing observations at timestamp" "$1" || fail "no snapshot within 90 s: $(cat "$1")"
    for i in 1 2 3; do ./plx-send --text 127.0.0.1:8032 'fresh.count 1 c'; sleep 1; done
  }
  stop_agent() {
    kill -TERM "$agent_pid"
    local status=0
    wait "$agent_pid" || status=$?
    [ "$status" -eq 0 ] || fail "the agent exited with $status"
  }

  log "running v1"
  run_agent /tmp/run1.out
  feed_until_first_snapshot /tmp/run1.out
  stop_agent
  grep -q "accumulate: saved state" /tmp/run1.out || fail "v1 saved no state: $(cat /tmp/run1.out)"
  [ -s /var/lib/plexamor/aggregator.dat ] || fail "no state file"

  log "upgrading to v2 with dpkg -i"
  dpkg -i plx-aggregator_1.0.0~fresh2_*.deb >/tmp/upgrade.out 2>&1 || fail "$(cat /tmp/upgrade.out)"
  [ "$(dpkg-query -W -f='${Version}' plx-aggregator)" = "1.0.0~fresh2" ] || fail "v2 is not installed"
  grep -q '"fresh-token"' /etc/plexamor/plx-aggregator.conf || fail "the upgrade replaced the configuration"
  [ -s /var/lib/plexamor/aggregator.dat ] || fail "the upgrade lost the state file"

  log "running v2"
  run_agent /tmp/run2.out
  for i in $(seq 1 30); do
    grep -q "loaded state\|error loading state" /tmp/run2.out && break
    sleep 1
  done
  grep -q "loaded state" /tmp/run2.out || fail "v2 did not load the state: $(cat /tmp/run2.out)"
  feed_until_first_snapshot /tmp/run2.out
  stop_agent

  log "remove keeps the state, purge deletes it"
  dpkg -r plx-aggregator >/dev/null
  [ -s /var/lib/plexamor/aggregator.dat ] || fail "remove deleted the state file"
  [ -f /etc/plexamor/plx-aggregator.conf ] || fail "remove deleted the configuration"
  dpkg -P plx-aggregator >/dev/null
  [ ! -e /var/lib/plexamor/aggregator.dat ] || fail "purge kept the state file"
  [ ! -e /etc/plexamor/plx-aggregator.conf ] || fail "purge kept the configuration"
  log "PASS"
}

if [ "${1:-}" = "--inside" ]; then
  inside
  exit 0
fi

build="${1:?usage: $0 BUILD_DIR}"
build="$(cd "$build" && pwd)"
repo="$(cd "$(dirname "$0")/.." && pwd)"
runner="${FRESH_RUNNER:-}"
if [ -z "$runner" ]; then
  for d in "$repo/../shared" "$repo/../../shared"; do
    if [ -x "$d/fresh/run-in-fresh.sh" ] || [ -f "$d/fresh/run-in-fresh.sh" ]; then
      runner="$d/fresh/run-in-fresh.sh"
      break
    fi
  done
fi
[ -n "$runner" ] || fail "set FRESH_RUNNER to run-in-fresh.sh"

stage="$(mktemp -d /tmp/plx-pkg-fresh.XXXXXX)"
trap 'rm -rf "$stage"' EXIT
cmake --build "$build" --target plx-aggregator plx-aggregator-manpage plx-send >/dev/null
for v in 1.0.0~fresh1 1.0.0~fresh2; do
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$stage/cpack-$v" -D "CPACK_PACKAGE_VERSION=$v" >/dev/null
  cp "$stage/cpack-$v"/*.deb "$stage/"
  rm -rf "$stage/cpack-$v"
done
cp "$build/tools/sender/plx-send" "$stage/"
cp "$0" "$stage/test-package-in-fresh.sh"
log "staged: $(cd "$stage" && ls)"
bash "$runner" "$stage" -- 'bash ./test-package-in-fresh.sh --inside'
