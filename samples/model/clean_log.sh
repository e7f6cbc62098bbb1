# Sourced by the sample checks: unexpected_traces prints the error and
# warning lines of $log that a correct run of the sample does not write.
# The model's own "traceString" lines are errors by design. The 3D widget
# set's ModelExtension has no "normalized", which the OpenGL ES render core
# looks up: that reference and its "property ref No. 0" line are known. The
# model renderer's programs name every texture slot of the Phong material;
# a variant that leaves slots out warns once per missing uniform.
unexpected_traces() {
    awk '
        !/^[0-9]+:(Error|Warning):/ { known = 0; next }
        /:Error:KLY_CoreRuntime traceString \047/ { known = 0; next }
        /:Warning:KLY_ZORV_RenderContext Warning: Unknown texture uniform:u_t[A-Za-z]+0$/ { known = 0; next }
        /\[KlyBinaryViewFactory::resolveFeatureProperty\] failed to resolve feature property: normalized$/ { known = 1; next }
        known && /\[KlyBinaryViewFactory::resolveFeatureProperties\] failed to resolve property ref No\. 0$/ { known = 0; next }
        { known = 0; print }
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
