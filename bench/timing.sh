# Shared by the side-by-side scripts: sourced, never run.

# median_wall_time RUNS CORES COMMAND...: the median wall time of RUNS runs
# of COMMAND on the cores (taskset list), in seconds; output is dropped.
median_wall_time() {
  local runs=$1 cores=$2
  shift 2
  local times=()
  for ((i = 0; i < runs; i++)); do
    local start end_ns
    start=$(date +%s%N)
    taskset -c "$cores" "$@" >/dev/null
    end_ns=$(date +%s%N)
    times+=("$(( end_ns - start ))")
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p" | awk '{ printf "%.4f", $1 / 1e9 }'
}
