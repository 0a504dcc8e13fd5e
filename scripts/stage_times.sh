# Sourced by test.sh. `stage NAME` closes the stage before it and opens NAME; at exit (also
# on a failure) a table gives each stage's wall seconds and the CPU seconds (user + system)
# of the processes it waited for, so that a slow run on a loaded machine can still be read.

STAGE_NAMES=()
STAGE_WALL=()
STAGE_CPU=()
stage_open=""
stage_t0=0
stage_cpu=0
stage_cpu0=0
stage_times_file=$(mktemp)

stage_now_ms() { local t; t=$(date +%s%N); echo $((t / 1000000)); }

stage_cpu_ms() {  # sets stage_cpu: user + system milliseconds of this shell's finished children
  # Called as is, never in a pipe or a $(...), whose new process would have an empty account.
  times >"$stage_times_file"
  stage_cpu=$(awk 'NR == 2 { n = 0; for (i = 1; i <= 2; i++) { split($i, a, /[ms]/); n += a[1] * 60 + a[2] }
                 printf "%d", n * 1000 }' "$stage_times_file")
}

stage_seconds() { echo "$(($1 / 1000)).$(($1 % 1000 / 100))"; }  # milliseconds -> "12.3"

stage_close() {
  [ -n "$stage_open" ] || return 0
  local wall cpu
  wall=$(( $(stage_now_ms) - stage_t0 ))
  stage_cpu_ms
  cpu=$((stage_cpu - stage_cpu0))
  STAGE_NAMES+=("$stage_open"); STAGE_WALL+=("$wall"); STAGE_CPU+=("$cpu")
  echo "== $stage_open: $(stage_seconds "$wall") s (CPU $(stage_seconds "$cpu") s)"
  stage_open=""
}

stage() {  # NAME
  stage_close
  stage_open=$1
  stage_t0=$(stage_now_ms)
  stage_cpu_ms
  stage_cpu0=$stage_cpu
  echo "== $1"
}

stage_report() {
  stage_close
  local i total_wall=0 total_cpu=0
  echo
  printf '%-58s %9s %9s\n' "Stage" "wall s" "CPU s"
  for i in "${!STAGE_NAMES[@]}"; do
    printf '%-58s %9s %9s\n' "${STAGE_NAMES[$i]:0:58}" "$(stage_seconds "${STAGE_WALL[$i]}")" \
      "$(stage_seconds "${STAGE_CPU[$i]}")"
    total_wall=$((total_wall + STAGE_WALL[i])); total_cpu=$((total_cpu + STAGE_CPU[i]))
  done
  printf '%-58s %9s %9s\n' "Total" "$(stage_seconds "$total_wall")" "$(stage_seconds "$total_cpu")"
  rm -f "$stage_times_file"
}
