# Sourced by the sample checks: unexpected_traces prints the error and
# warning lines of $log that a correct run of the sample does not write.
# The model's own "traceString" lines are errors by design. The model
# renderer's programs name every texture slot of the Phong material;
# a variant that leaves slots out warns once per missing uniform. A check
# may name further lines its platform gives in known_lines (an extended
# regular expression). Windows programs end their lines with CR LF.
unexpected_traces() {
    awk -v known="${known_lines:-}" '
        { sub(/\r$/, "") }
        !/^[0-9]+:(Error|Warning):/ { next }
        /:Error:KLY_CoreRuntime traceString \047/ { next }
        /:Warning:KLY_ZORV_RenderContext Warning: Unknown texture uniform:u_t[A-Za-z]+0$/ { next }
        known != "" && $0 ~ known { next }
        { print }
    ' "$log"
}
# Fails the check (its fail function) with those lines, counted, when there
# are any.
require_clean_log() {
    local unexpected
    unexpected="$(unexpected_traces)"
    [ -z "$unexpected" ] && return 0
    echo "$unexpected" | sed -E 's/^[0-9]+://' | sort | uniq -c | sort -rn | head -20
    fail "errors or warnings in the log"
}
