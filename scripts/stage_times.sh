# Sourced by test.sh: the time each stage takes.
#   stage NAME                    closes the stage before it and opens NAME
#   stage_beside NAME COMMAND...  runs COMMAND in the background, beside the stages that follow,
#                                 its output kept in a log
#   stage_await NAME              waits for it, then shows its log and its times; fails as it did
#   stage_report                  the table (test.sh calls it at exit, so also after a failure)
# Each stage's wall seconds, and the CPU seconds (user + system) of the processes it ran, so
# that a run on a loaded machine can still be read: with stages side by side, the wall times
# add up to more than the run took.

STAGE_NAMES=()
STAGE_WALL=()
STAGE_CPU=()
declare -A STAGE_BESIDE_PID=() STAGE_BESIDE_DIR=()
stage_open=""
stage_t0=0
stage_cpu=0
stage_cpu0=0
stage_times_file=$(mktemp)
stage_run_t0=0

stage_now_ms() { local t; t=$(date +%s%N); echo $((t / 1000000)); }

stage_seconds() { echo "$(($1 / 1000)).$(($1 % 1000 / 100))"; }  # milliseconds -> "12.3"

stage_cpu_of() {  # file written by `times` -> user + system milliseconds of the children
  awk 'NR == 2 { n = 0; for (i = 1; i <= 2; i++) { split($i, a, /[ms]/); n += a[1] * 60 + a[2] }
                 printf "%d", n * 1000 }' "$1"
}

stage_cpu_ms() {  # sets stage_cpu: user + system milliseconds of this shell's finished children
  # Called as is, never in a pipe or a $(...), whose new process would have an empty account.
  times >"$stage_times_file"
  stage_cpu=$(stage_cpu_of "$stage_times_file")
}

stage_row() {  # name, wall ms, CPU ms
  STAGE_NAMES+=("$1"); STAGE_WALL+=("$2"); STAGE_CPU+=("$3")
  echo "== $1: $(stage_seconds "$2") s (CPU $(stage_seconds "$3") s)"
}

stage_beside_reaped() {  # the CPU of background stages that ended and are not yet taken off
  # The shell collects a background stage's account when it ends, into whatever stage is
  # open then: take it off there (stage_await shows it on its own line).
  local name cpu
  for name in "${!STAGE_BESIDE_DIR[@]}"; do
    [ -f "${STAGE_BESIDE_DIR[$name]}/result" ] && [ ! -f "${STAGE_BESIDE_DIR[$name]}/taken" ] || continue
    cpu=$(stage_cpu_of "${STAGE_BESIDE_DIR[$name]}/times" 2>/dev/null || echo 0)
    stage_cpu0=$((stage_cpu0 + ${cpu:-0}))
    touch "${STAGE_BESIDE_DIR[$name]}/taken"
  done
}

stage_close() {
  [ -n "$stage_open" ] || return 0
  local wall
  wall=$(( $(stage_now_ms) - stage_t0 ))
  stage_cpu_ms
  stage_beside_reaped
  stage_row "$stage_open" "$wall" $((stage_cpu - stage_cpu0))
  stage_open=""
}

stage() {  # NAME
  stage_close
  [ "$stage_run_t0" -ne 0 ] || stage_run_t0=$(stage_now_ms)
  stage_open=$1
  stage_t0=$(stage_now_ms)
  stage_cpu_ms
  stage_cpu0=$stage_cpu
  echo "== $1"
}

stage_beside() {  # NAME COMMAND...
  local name=$1 dir; shift
  dir=$(mktemp -d)
  [ "$stage_run_t0" -ne 0 ] || stage_run_t0=$(stage_now_ms)
  echo "== $name (in the background)"
  (
    set +e
    t0=$(stage_now_ms)
    # A process group of its own (job control), so that a failure elsewhere stops all of it
    # (stage_report); COMMAND may be a function of the calling script.
    set -m
    "$@" >"$dir/log" 2>&1 </dev/null &
    child=$!
    trap 'kill -- -"$child" 2>/dev/null; exit 143' TERM
    wait "$child"
    status=$?
    times >"$dir/times"  # this subshell's children: COMMAND alone
    echo "$status $(( $(stage_now_ms) - t0 ))" >"$dir/result"
    exit "$status"
  ) &
  STAGE_BESIDE_PID[$name]=$!
  STAGE_BESIDE_DIR[$name]=$dir
}

stage_await() {  # NAME
  local name=$1 dir status=0 wall cpu
  dir=${STAGE_BESIDE_DIR[$name]}
  wait "${STAGE_BESIDE_PID[$name]}" || status=$?
  echo "== $name (from the background):"
  cat "$dir/log"
  read -r _ wall <"$dir/result" || wall=0
  cpu=$(stage_cpu_of "$dir/times" 2>/dev/null || echo 0)
  stage_beside_reaped
  stage_row "$name" "${wall:-0}" "${cpu:-0}"
  rm -rf "$dir"
  unset "STAGE_BESIDE_PID[$name]" "STAGE_BESIDE_DIR[$name]"
  if [ "$status" -ne 0 ]; then
    echo "== $name failed (exit status $status)" >&2
    return "$status"
  fi
}

stage_report() {
  local status=$? i total_cpu=0 name
  stage_close
  for name in "${!STAGE_BESIDE_PID[@]}"; do  # left running by a failure: stop them
    kill -- "${STAGE_BESIDE_PID[$name]}" 2>/dev/null || true
  done
  echo
  printf '%-60s %8s %8s\n' "Stage" "wall s" "CPU s"
  for i in "${!STAGE_NAMES[@]}"; do
    printf '%-60s %8s %8s\n' "${STAGE_NAMES[$i]:0:60}" "$(stage_seconds "${STAGE_WALL[$i]}")" \
      "$(stage_seconds "${STAGE_CPU[$i]}")"
    total_cpu=$((total_cpu + STAGE_CPU[i]))
  done
  printf '%-60s %8s %8s\n' "The whole run" "$(stage_seconds $(( $(stage_now_ms) - stage_run_t0 )))" \
    "$(stage_seconds "$total_cpu")"
  rm -f "$stage_times_file"
  return "$status"
}
