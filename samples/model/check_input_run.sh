#!/usr/bin/env bash
# Runs the sample model once and checks the reactions of view 1 to the raw
# input that the main machine sends while the view shows, in this order: a
# key reaction at one button, then (its reaction moved the focus on) at
# another, a tap on Button1, a 300-px flick and the path of class 0 (right);
# and that the run ended with status 0.
. "$(dirname "${BASH_SOURCE[0]}")/run_sample.sh"
fail() { echo "$1"; grep "traceString 'Sample" "$log" | grep -v "KLY_Report\|^QW" | tail -20; exit 1; }
[ "$status" -eq 0 ] || fail "the run ended with status $status"
# The reactions' lines on the core runtime's channel, once each.
mapfile -t lines < <(grep -o "KLY_CoreRuntime traceString 'Sample \(key\|tap\|flick\|path\) [^']*'" "$log" |
                     sed "s/^KLY_CoreRuntime traceString '//; s/'\$//")
expected=("Sample key Button[1-3]" "Sample key Button[1-3]" "Sample tap Button1" "Sample flick 300" "Sample path 0")
[ "${#lines[@]}" -eq "${#expected[@]}" ] || fail "expected ${#expected[@]} reaction lines, got ${#lines[@]}: ${lines[*]}"
for i in "${!expected[@]}"; do
    [[ "${lines[$i]}" =~ ^${expected[$i]}$ ]] || fail "line $((i + 1)): '${lines[$i]}', expected '${expected[$i]}'"
done
[ "${lines[0]}" != "${lines[1]}" ] || fail "both keys reached the same button: '${lines[0]}'"
echo "input run: status 0, ${lines[*]}"
