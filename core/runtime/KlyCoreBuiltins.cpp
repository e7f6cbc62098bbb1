/*
 * Provides the fixed table that pairs each built-in's name with a function body. The bodies are
 * instances of one template whose number is the row of the table, which is how a body finds the
 * name it traces.
 */
#include "KlyCoreBuiltins.h"

#include "KlyCoreTraceChannels.h"
#include "KlyResourceTrace.h"

namespace {

// Declared ahead of its definition because the two refer to each other: stub reads the table, and
// the table takes the addresses of the stub instances.
extern KlyCoreBuiltin const s_builtins[KlyCoreBuiltinCount];

// One stand-in body per built-in, so each names itself.
template <unsigned N>
void stub(void*, KlyParameterStackImpl&)
{
    // N selects the row, so stub<4> names "int2string". Neither argument is touched.
    klyres::trace(KLY_CoreRuntime, kly::tracing::TraceLevelError, "KlyCoreRuntime: built-in function ", s_builtins[N].name,
                  " is not available");
}

// The number in each stub must equal the row's position, counted from 0, or the trace names
// another function. Inserting a row means renumbering those after it and raising
// KlyCoreBuiltinCount; 57 rows end at stub<56>.
KlyCoreBuiltin const s_builtins[KlyCoreBuiltinCount] = {
    {"language", &stub<0>},
    {"trace_string", &stub<1>},
    {"trace_dp", &stub<2>},
    {"request_runlevel", &stub<3>},
    {"int2string", &stub<4>},
    {"string2string", &stub<5>},
    {"formatInteger", &stub<6>},
    {"formatFloat", &stub<7>},
    {"format_int", &stub<8>},
    {"format_float", &stub<9>},
    {"localtime_second", &stub<10>},
    {"localtime_minute", &stub<11>},
    {"localtime_hour", &stub<12>},
    {"localtime_day", &stub<13>},
    {"localtime_weekday", &stub<14>},
    {"localtime_month", &stub<15>},
    {"localtime_year", &stub<16>},
    {"system_time", &stub<17>},
    {"system_time_ms", &stub<18>},
    {"seed_rand", &stub<19>},
    {"rand", &stub<20>},
    {"hsba2color", &stub<21>},
    {"rgba2color", &stub<22>},
    {"float2string", &stub<23>},
    {"round", &stub<24>},
    {"trunc", &stub<25>},
    {"floor", &stub<26>},
    {"ceil", &stub<27>},
    {"nearbyint", &stub<28>},
    {"int2float", &stub<29>},
    {"string2int", &stub<30>},
    {"character2unicode", &stub<31>},
    {"string2float", &stub<32>},
    {"sinf", &stub<33>},
    {"cosf", &stub<34>},
    {"tanf", &stub<35>},
    {"asinf", &stub<36>},
    {"acosf", &stub<37>},
    {"atanf", &stub<38>},
    {"expf", &stub<39>},
    {"logf", &stub<40>},
    {"log10f", &stub<41>},
    {"sqrtf", &stub<42>},
    {"powf", &stub<43>},
    {"atan2f", &stub<44>},
    {"atan2i", &stub<45>},
    {"color2string", &stub<46>},
    {"isDynamicStateMachineActive", &stub<47>},
    {"substring", &stub<48>},
    {"absf", &stub<49>},
    {"abs", &stub<50>},
    {"deg2rad", &stub<51>},
    {"rad2deg", &stub<52>},
    {"getTextWidth", &stub<53>},
    {"getTextHeight", &stub<54>},
    {"getTextLength", &stub<55>},
    {"has_list_window", &stub<56>}};

} // namespace

// The pointer carries no length, so callers walk it with KlyCoreBuiltinCount. The table is static
// and is not to be freed.
KlyCoreBuiltin const* klyCoreBuiltins()
{
    return s_builtins;
}
