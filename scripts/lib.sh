# Shared helpers of scripts/run and scripts/test.

# Let ccache share objects between clones of the repository.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(pwd)}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}

# The origin compiled into test and demo builds; tests override it at run time
# through TOVIX_SERVICE_ORIGIN because the fake service picks its own port.
TOVIX_DEMO_ORIGIN=${TOVIX_DEMO_ORIGIN:-https://127.0.0.1:8443}

# configure_build <test|release|asan|tsan>
configure_build() {
  local kind=$1 dir="build/$1"
  local args=(-G Ninja -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo)
  case "$kind" in
    test) args+=(-DTOVIX_SERVICE_ORIGIN="$TOVIX_DEMO_ORIGIN") ;;
    # The release build keeps the others' build type (-O2, as Debian builds its
    # packages): it then shares all but a few objects with them through ccache.
    release) args+=(-DTOVIX_SERVICE_ORIGIN= -DTOVIX_BUILD_TESTS=OFF) ;;
    asan) args+=(-DTOVIX_ASAN=ON -DTOVIX_SERVICE_ORIGIN="$TOVIX_DEMO_ORIGIN" -DTOVIX_BUILD_FRONTEND=OFF) ;;
    tsan) args+=(-DTOVIX_TSAN=ON -DTOVIX_SERVICE_ORIGIN="$TOVIX_DEMO_ORIGIN" -DTOVIX_BUILD_FRONTEND=OFF) ;;
    *) echo "unknown build kind $kind" >&2; return 1 ;;
  esac
  cmake "${args[@]}" >"build/configure-$kind.log" 2>&1 || { mkdir -p build; cat "build/configure-$kind.log" >&2; return 1; }
}

# start_demo_service <state file> <port>: the fake service with its demo data,
# in the background (port 0: one the system picks). Sets demo_service_pid and
# demo_service_origin and exports SSL_CERT_FILE, so the client trusts the
# service's own CA. Shared by scripts/run --demo and the launch lane.
start_demo_service() {
  local state=$1 port=$2
  rm -f "$state"
  mkdir -p "$(dirname "$state")"
  (cd tests && exec node --import tsx fake-service/main.ts --port "$port" --demo --state-file "$state") &
  demo_service_pid=$!
  for _ in $(seq 300); do
    [[ -s "$state" ]] && break
    kill -0 "$demo_service_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [[ ! -s "$state" ]]; then
    echo "the fake service did not start" >&2
    stop_demo_service
    return 1
  fi
  demo_service_origin=$(node -p 'require(process.argv[1]).origin' "$state")
  SSL_CERT_FILE=$(node -p 'require(process.argv[1]).caFile' "$state")
  export SSL_CERT_FILE
}

# stop_demo_service: ends what start_demo_service started and waits for it.
stop_demo_service() {
  [[ -n "${demo_service_pid:-}" ]] || return 0
  kill -TERM "$demo_service_pid" 2>/dev/null || true
  wait "$demo_service_pid" 2>/dev/null || true
  demo_service_pid=
}

# timed_lane <name> <command...>: runs the command and reports its wall time
# and the CPU time (user+sys) of everything it ran, also into
# $results/times.txt; the status is the command's.
timed_lane() {
  local name=$1 status start_wall start_cpu cpu
  shift
  start_wall=${EPOCHREALTIME//[.,]/} start_cpu=$(children_cpu_ticks)
  "$@"
  status=$?
  cpu=$(($(children_cpu_ticks) - start_cpu))
  printf '[time] %s: %d s wall, %d.%02d s CPU\n' "$name" $(((${EPOCHREALTIME//[.,]/} - start_wall) / 1000000)) \
    $((cpu / 100)) $((cpu % 100)) | tee -a "$results/times.txt" >&2
  return $status
}

# CPU time of the shell's finished children, in hundredths of a second
# (/proc/<pid>/stat fields cutime and cstime, in clock ticks of 1/100 s).
children_cpu_ticks() {
  local stat fields
  stat=$(</proc/$$/stat)
  read -ra fields <<<"${stat##*) }"
  echo $((fields[13] + fields[14]))
}

# record_counts <suite> <passed> <failed> <skipped>
record_counts() {
  echo "$2 $3 $4" >"$results/$1.counts"
  echo "[test] $1: $2 passed, $3 failed, $4 skipped" >&2
}

# run_ctest <suite> <build dir> [ctest args...]
run_ctest() {
  local suite=$1 dir=$2
  shift 2
  local junit="$results/$suite.junit.xml"
  (cd "$dir" && ctest --output-on-failure --timeout 300 --output-junit "$junit" "$@")
  local rc=$?
  if [[ -f "$junit" ]]; then
    # The first occurrence of each attribute is the test suite's own.
    local total failures skipped
    total=$(grep -m1 -o '[[:space:]]tests="[0-9]*"' "$junit" | grep -o '[0-9]\+')
    failures=$(grep -m1 -o '[[:space:]]failures="[0-9]*"' "$junit" | grep -o '[0-9]\+')
    skipped=$(grep -m1 -o '[[:space:]]skipped="[0-9]*"' "$junit" | grep -o '[0-9]\+')
    total=${total:-0} failures=${failures:-0} skipped=${skipped:-0}
    record_counts "$suite" $((total - failures - skipped)) "$failures" "$skipped"
  else
    record_counts "$suite" 0 1 0
  fi
  return $rc
}

# run_vitest <suite> <package dir>
run_vitest() {
  local suite=$1 dir=$2 out="$results/$1.vitest.json"
  (cd "$dir" && npx vitest run --reporter=default --reporter=json --outputFile="$out")
  local rc=$?
  if [[ -f "$out" ]]; then
    read -r passed failed skipped < <(node -e '
      const r = require(process.argv[1]);
      console.log(r.numPassedTests, r.numFailedTests + (r.numRuntimeErrorTestSuites || 0), r.numPendingTests + (r.numTodoTests || 0));
    ' "$out")
    record_counts "$suite" "$passed" "$failed" "$skipped"
  else
    record_counts "$suite" 0 1 0
  fi
  return $rc
}

# run_node_tests <suite> <package dir> <npm script>
# The npm script runs node's test runner with the TAP reporter over the
# *.test.ts files of the folder of the same name.
run_node_tests() {
  local suite=$1 dir=$2 script=$3 out="$results/$1.tap"
  if ! compgen -G "$dir/$script/*.test.ts" >/dev/null; then
    record_counts "$suite" 0 0 0
    return 0
  fi
  (cd "$dir" && npm run --silent "$script") | tee "$out"
  local rc=${PIPESTATUS[0]}
  local passed failed skipped cancelled
  passed=$(sed -n 's/^# pass \([0-9]*\)/\1/p' "$out" | tail -1)
  failed=$(sed -n 's/^# fail \([0-9]*\)/\1/p' "$out" | tail -1)
  skipped=$(sed -n 's/^# skipped \([0-9]*\)/\1/p' "$out" | tail -1)
  cancelled=$(sed -n 's/^# cancelled \([0-9]*\)/\1/p' "$out" | tail -1)
  if [[ -z "$passed" ]]; then
    record_counts "$suite" 0 1 0
    return 1
  fi
  # Tests cancelled by a failed hook count as failed; a failing run
  # counts at least one failure even when only a hook failed.
  failed=$((${failed:-0} + ${cancelled:-0}))
  if ((rc != 0 && failed == 0)); then failed=1; fi
  record_counts "$suite" "$passed" "$failed" "${skipped:-0}"
  return $rc
}

# list_failures <results dir>: each failed lane, the names of its failed tests
# and the logs that hold their output, so that the last lines of a run say
# what failed and where to read why.
list_failures() {
  local file suite a b c
  for file in "$1"/*.counts; do
    [[ -f "$file" ]] || continue
    read -r a b c <"$file"
    ((b > 0)) || continue
    suite=$(basename "$file" .counts)
    echo "[failed] $suite: $b"
    node "$(dirname "${BASH_SOURCE[0]}")/list-failures.mjs" "$1" "$suite"
  done
}

# print_summary <results dir>: the failures, then the closing line over every
# suite.
print_summary() {
  local p=0 f=0 s=0 a b c file
  list_failures "$1"
  for file in "$1"/*.counts; do
    [[ -f "$file" ]] || continue
    read -r a b c <"$file"
    p=$((p + a)) f=$((f + b)) s=$((s + c))
  done
  echo "$p passed, $f failed, $s skipped"
  ((f == 0))
}
