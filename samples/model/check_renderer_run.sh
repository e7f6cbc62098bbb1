#!/usr/bin/env bash
# Runs the sample model once and checks that the renderer started, drew
# frames with their statistics lines, that the run ended with status 0 and
# that its log holds no error or warning that a correct model does not give.
. "$(dirname "${BASH_SOURCE[0]}")/run_sample.sh"
. "$(dirname "${BASH_SOURCE[0]}")/clean_log.sh"
fail() { echo "$1"; tail -40 "$log"; exit 1; }
[ "$status" -eq 0 ] || fail "the run ended with status $status"
grep -q "\[KlySampleHost\] no X display: pbuffer" "$log" || fail "the host did not offer a pbuffer"
grep -q "Calling ZORVOpenGLES20::start" "$log" || fail "the renderer did not start"
frames=$(grep -c "CPU Time \[ms\]" "$log")
[ "$frames" -ge 2 ] || fail "only $frames statistics lines"
! grep -q "Critical failure during command execution" "$log" || fail "a frame failed"
require_clean_log
echo "renderer run: status 0, $frames frames"
