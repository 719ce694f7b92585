# Phase times of scripts/setup and scripts/test (sourced by both). When QV_TIMES names a file,
# every phase appends a line "NAME<TAB>SECONDS<TAB>EXIT STATUS" to it; scripts/phase_times.py
# prints them.

qv_now() { date +%s.%N; }

# qv_record NAME START STATUS: records the phase NAME that began at START (from qv_now).
qv_record() {
  if [ -n "${QV_TIMES:-}" ]; then
    printf '%s\t%s\t%s\n' "$1" "$(awk -v s="$2" -v e="$(qv_now)" 'BEGIN { printf "%.1f", e - s }')" \
      "$3" >>"$QV_TIMES"
  fi
}

# qv_time NAME COMMAND...: runs COMMAND (a program, not a shell function) as the phase NAME and
# returns its status.
qv_time() {
  local name="$1" start status=0
  shift
  start="$(qv_now)"
  "$@" || status=$?
  qv_record "$name" "$start" "$status"
  return "$status"
}
