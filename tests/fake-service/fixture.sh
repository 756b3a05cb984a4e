#!/usr/bin/env bash
# Starts or stops the fake service for CTest's "fake_service" fixture.
#
#   fixture.sh start <dir>   runs it in the background; waits for <dir>/state.json
#   fixture.sh stop <dir>    stops it and waits until it is gone
#
# <dir> also gets the certificates (certs/ca.pem) and the service's log.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tests=$(dirname "$here")
action=${1:?start or stop}
dir=${2:?state directory}
state="$dir/state.json"
pidfile="$dir/service.pid"

stop_service() {
  [[ -f "$pidfile" ]] || return 0
  local pid
  pid=$(<"$pidfile")
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$pidfile" "$state"
}

case "$action" in
  start)
    if [[ ! -d "$tests/node_modules/tsx" ]]; then
      echo "fake service: $tests/node_modules is missing; run 'npm ci' in $tests (scripts/setup does)" >&2
      exit 1
    fi
    mkdir -p "$dir"
    stop_service
    # Its own session and no inherited output pipe, so CTest does not wait on it.
    (cd "$tests" && exec setsid node --import tsx fake-service/main.ts \
      --state-file "$state" --cert-dir "$dir/certs" ${TOVIX_FAKE_SERVICE_ARGS:-} \
      </dev/null >"$dir/service.log" 2>&1) &
    echo $! >"$pidfile"
    for _ in $(seq 300); do
      if [[ -f "$state" ]]; then cat "$state"; exit 0; fi
      if ! kill -0 "$(<"$pidfile")" 2>/dev/null; then break; fi
      sleep 0.1
    done
    echo "fake service did not start; its log:" >&2
    cat "$dir/service.log" >&2
    stop_service
    exit 1
    ;;
  stop)
    stop_service
    ;;
  *)
    echo "usage: fixture.sh start|stop <dir>" >&2
    exit 2
    ;;
esac
