# Sourced by the sample checks: runs the start program ($1) once on the
# sample model ($2) from the program's folder; its output is in $log
# (removed on exit) and its exit status in $status.
set -u
startup="$1"
model="$2"
cd "$(dirname "$startup")"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
timeout 120 "$startup" "$model" >"$log" 2>&1
status=$?
