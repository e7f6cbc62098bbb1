#!/usr/bin/env bash
# Runs the sample model once with its OpenVG start-up configuration and
# checks that the OpenVG renderer made its surface and swapped a frame, that
# the run ended with status 0 and that its log holds no error or warning
# that a correct model does not give.
. "$(dirname "${BASH_SOURCE[0]}")/run_sample.sh"
. "$(dirname "${BASH_SOURCE[0]}")/clean_log.sh"
fail() { echo "$1"; tail -40 "$log"; exit 1; }
[ "$status" -eq 0 ] || fail "the run ended with status $status"
grep -q "Creating surface for OpenVG" "$log" || fail "the OpenVG renderer made no surface"
grep -q "eglSwapBuffers" "$log" || fail "no frame was swapped"
require_clean_log
echo "OpenVG run: status 0"
