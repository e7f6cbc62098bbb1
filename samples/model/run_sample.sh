# Sourced by the sample checks: runs the start program ($1) once on the
# sample model ($2, its folder or one of its start-up configurations) from
# the program's folder; its output is in $log and its exit status in
# $status. The run takes a copy of the model whose service port is 0 (one
# the system chooses), so that runs at the same time, or another program
# on the sample's port 55555, do not make it fail. Both are removed on exit.
set -u
startup="$1"
model="$2"
work="$(mktemp -d "${TMPDIR:-/tmp}/kly-sample.XXXXXX")"
trap 'rm -rf "$work"' EXIT
if [ -d "$model" ]; then
    folder="$model"
    target="$work/model"
else
    folder="$(dirname "$model")"
    target="$work/model/$(basename "$model")"
fi
cp -r "$folder" "$work/model"
sed -i 's/^STARTUP 0 MESSAGE 305 UINT16 55555$/STARTUP 0 MESSAGE 305 UINT16 0/' "$work"/model/*.cfg
log="$work/run.log"
cd "$(dirname "$startup")"
timeout 120 "$startup" "$target" >"$log" 2>&1
status=$?
