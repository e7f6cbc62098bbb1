#!/usr/bin/env bash
# Runs the sample model once and checks the reactions of view 1 to the raw
# input that the main machine sends while the view shows, in this order: a
# key reaction at one button, then (its reaction moved the focus on) at
# another, a tap on Button1, a 300-px flick and the path of class 0 (right);
# that every view transition's animation traced its start and then its end
# with the reason, at least one of them a normal completion (reason 0; the
# way down ends a transition that still runs early); and that the run ended
# with status 0.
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
# The transition animation's onPlay and onTerminate, in turn.
mapfile -t hooks < <(grep -o "KLY_CoreRuntime traceString 'Sample animation [^']*'" "$log" |
                     sed "s/^KLY_CoreRuntime traceString '//; s/'\$//")
[ "${#hooks[@]}" -ge 2 ] || fail "expected the transition animation's lines, got ${#hooks[@]}: ${hooks[*]}"
[ $(( ${#hooks[@]} % 2 )) -eq 0 ] || fail "an animation started without ending: ${hooks[*]}"
normal=0
for ((i = 0; i < ${#hooks[@]}; i += 2)); do
    [ "${hooks[$i]}" = "Sample animation started" ] || fail "animation line $((i + 1)): '${hooks[$i]}', expected a start"
    [[ "${hooks[$((i + 1))]}" =~ ^Sample\ animation\ ended,\ reason\ [0-4]$ ]] ||
        fail "animation line $((i + 2)): '${hooks[$((i + 1))]}', expected an end with its reason"
    if [ "${hooks[$((i + 1))]}" = "Sample animation ended, reason 0" ]; then normal=$((normal + 1)); fi
done
[ "$normal" -ge 1 ] || fail "no transition animation completed normally: ${hooks[*]}"
echo "input run: status 0, ${lines[*]}, $(( ${#hooks[@]} / 2 )) transition animations"
