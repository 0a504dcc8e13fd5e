# Sourced by demo.sh and setup.sh. `run_step LABEL COMMAND...` runs a long step with its
# output in a log, and meanwhile prints a line every 15 s saying how long it has taken and
# what it is at (from pip's and the compiler's lines), so that a slow build does not look
# stuck and the terminal is not flooded. The log is shown (its end) only when the step fails.

PROGRESS_EVERY=${PROGRESS_EVERY:-15}  # seconds between progress lines

elapsed_since() {  # start (seconds since the epoch) -> "1 min 05 s"
  local seconds=$(( $(date +%s) - $1 ))
  if [ "$seconds" -ge 60 ]; then
    printf '%d min %02d s' $((seconds / 60)) $((seconds % 60))
  else
    printf '%d s' "$seconds"
  fi
}

step_now() {  # log -> what the step is at, in a few words ("" when nothing is known yet)
  local line
  line=$(grep -E '^ *\[[0-9]+/[0-9]+\] (Building|Linking)|Collecting |Installing build dependencies|Building wheel for |Installing collected packages|^(Get|Hit|Unpacking|Setting up) ' "$1" 2>/dev/null | tail -n 1) || true
  line=${line#"${line%%[! ]*}"}  # without the indent pip gives the build's lines
  case "$line" in
    \[*Building*) # ninja: [12/40] Building CXX object src/CMakeFiles/korvel.dir/fleet/loop.cpp.o
      local counts=${line%%]*}; counts=${counts#[}
      local file=${line##*/}; file=${file%.o}
      echo "compiling ${file} (build step ${counts%/*} of ${counts#*/})" ;;
    \[*Linking*)
      local target=${line##* }
      echo "linking ${target##*/}" ;;
    *Collecting*) echo "fetching $(echo "$line" | sed -E 's/.*Collecting ([^ (]+).*/\1/')" ;;
    *"Installing build dependencies"*) echo "installing the build tools (CMake, pybind11)" ;;
    *"Building wheel for"*) echo "configuring the C++ build" ;;
    *"Installing collected packages"*) echo "installing the built packages" ;;
    Get*|Hit*) echo "downloading system package lists and packages" ;;
    Unpacking*|Setting\ up*) echo "$(echo "$line" | awk '{print tolower($1), $2}')" ;;
  esac
}

run_step() {  # LABEL COMMAND...
  local label=$1; shift
  local log start ticker status=0
  log=$(mktemp)
  start=$(date +%s)
  (
    set +e  # the ticker must not end at a failed look into the log
    last=$(date +%s)
    while sleep 1; do
      if [ $(( $(date +%s) - last )) -ge "$PROGRESS_EVERY" ]; then
        last=$(date +%s)
        now=$(step_now "$log")
        echo "  ... $(elapsed_since "$start")${now:+: $now}"
      fi
    done
  ) &
  ticker=$!
  "$@" >"$log" 2>&1 || status=$?
  kill "$ticker" 2>/dev/null || true
  wait "$ticker" 2>/dev/null || true
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$log" >&2
    echo "$label failed (exit status $status) after $(elapsed_since "$start"); the whole output: $log" >&2
    return "$status"
  fi
  echo "  $label: done in $(elapsed_since "$start")"
  rm -f "$log"
}
