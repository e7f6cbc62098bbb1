/*
 * Implements the functions that scripts can call by name, each taking an opaque target and the
 * parameter stack. A function pops its arguments in reverse order, the last one pushed coming off
 * first, computes through klybuiltin, the C library or the runtime behind target, and pushes its
 * result on the same stack. Many preset an empty or zero result and push it even when a pop fails,
 * so the script still finds a value there. The typed pop and push helpers keep the bit conversions
 * in one place. A constant table ties the names to the functions, and klyFindBuiltin searches it.
 */
#include "KlyBuiltinFunctions.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "KlyBuiltinFormat.h"
#include "KlyCoreRuntimeImpl.h"
#include "KlyCoreTraceChannels.h"
#include "KlyDatapoolAccess.h"
#include "KlyDatapoolInterface.h"
#include "KlyInterfaceIds.h"
#include "KlyModelContext.h"
#include "KlyResourceFile.h"
#include "KlyResourceTrace.h"
#include "KlyResourcer.h"
#include "KlyScriptTraceFlag.h"
#include "KlyTextEngine.h"
#include "loader/KlyInterfaceToken.h"
#include "memory/KlyMemoryManager.h"
#include "params/KlyParameterStack.h"
#include "report/KlyReport.h"
#include "system/KlyTime.h"
#include "types/KlyType.h"
#include "types/KlyTypeIds.h"

using kly::container::String;
using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelInfo;
typedef KlyParameterStackImpl Stack;

namespace {

// The cast is unchecked, so target has to be a KlyCoreRuntimeImpl for each function that calls
// this. Functions that leave their target parameter unnamed work without a runtime.
KlyCoreRuntimeImpl* core(void* target)
{
    return static_cast<KlyCoreRuntimeImpl*>(target);
}

// Takes and gives values of the stack's number types.
bool popI32(Stack& s, int32_t& v)
{
    // The stack carries numbers as raw bits in 64. Narrowing to uint32_t first keeps the low 32
    // bits, so 0xFFFFFFFF comes out as -1. On failure v keeps its old value, so callers either
    // preset it or read it only after success.
    uint64_t bits = 0;
    if (!s.Number_Pop(KLY_TYPE_INT32, 4, bits))
        return false;
    v = static_cast<int32_t>(static_cast<uint32_t>(bits));
    return true;
}

bool popU32(Stack& s, unsigned type, uint32_t& v)
{
    // Cleared before the pop because the value is written through a plain pointer; v then has a
    // defined value even if the pop writes nothing.
    v = 0;
    return s.Scalar_PopValue(type, &v, 4);
}

bool popBool(Stack& s, bool& v)
{
    uint64_t bits = 0;
    if (!s.Number_Pop(KLY_TYPE_BOOL, 1, bits))
        return false;
    // Only the low byte decides: 0x02 is true, while 0x100 is false.
    v = (bits & 0xFFu) != 0;
    return true;
}

bool popFloat(Stack& s, float& v)
{
    uint64_t bits = 0;
    if (!s.Number_Pop(KLY_TYPE_FLOAT, 4, bits))
        return false;
    uint32_t word = static_cast<uint32_t>(bits);
    // Copies the bit pattern instead of converting the number: the word 0x3F800000 becomes 1.0f,
    // where a cast would give 1065353216.0f.
    memcpy(&v, &word, 4);
    return true;
}

bool popString(Stack& s, String& v)
{
    return s.Scalar_PopObject(KLY_TYPE_STRING, &v);
}

void pushI32(Stack& s, int32_t v)
{
    s.Number_Push(KLY_TYPE_INT32, 4, static_cast<uint32_t>(v));
}

void pushColor(Stack& s, uint32_t v)
{
    s.Number_Push(KLY_TYPE_COLOR, 4, v);
}

void pushBool(Stack& s, bool v)
{
    s.Number_Push(KLY_TYPE_BOOL, 1, v ? 1u : 0u);
}

void pushFloat(Stack& s, float v)
{
    uint32_t word;
    memcpy(&word, &v, 4);
    s.Number_Push(KLY_TYPE_FLOAT, 4, word);
}

void pushString(Stack& s, String const& v)
{
    s.Scalar_PushObject(KLY_TYPE_STRING, &v);
}

// Traces on KLY_CoreRuntime at level Error and reports the text as
// information.
void traceAndReport(String const& text)
{
    // The mask governs only the trace; the report below is made whether or not the channel is
    // enabled.
    if ((KLY_CoreRuntime.getMask() & TraceLevelError) != 0)
        klyres::trace(KLY_CoreRuntime, TraceLevelError, text);
    KlyReportMsg r(KlyReportMsgData::MsgTypeInformation);
    r.sender.appendUTF8("KlyCoreRuntime");
    r.text.append(text);
}

void reportDeprecated(char const* name)
{
    KlyReportMsg r(KlyReportMsgData::MsgTypeInformation);
    r.sender.appendUTF8("KlyCoreRuntime");
    r.text.appendUTF8("Usage of deprecated function \"");
    r.text.appendUTF8(name);
    r.text.appendUTF8("\"");
}

// ---- Datapool, traces and the run level.

void fnLanguage(void* target, Stack& s)
{
    KlyCoreRuntimeImpl* c = core(target);
    KlyDatapoolInterface* datapool = c->getModelContext()->getDatapool();
    if (datapool == nullptr)
        return;
    uint32_t language = 0;
    if (!popU32(s, KLY_TYPE_LANGUAGE_ID, language))
        return;
    // Carries copies of what the deferred call needs, since this function and its stack entry are
    // gone when it runs. The datapool is held as a plain pointer and must still exist at that
    // time.
    struct Switch
    {
        KlyDatapoolInterface* datapool;
        unsigned user;
        uint32_t language;
        void operator()() const { datapool->setLanguage(user, 0xFFFFFFFFu, language); }
    };
    KlyFunctor0<void> call;
    call.assignCallable(Switch{datapool, c->getUserId(), language});
    c->appendDeferredCall(call);
}

void fnTraceString(void*, Stack& s)
{
    String text;
    // Popped before the trace flag is checked, so the argument leaves the stack even while script
    // tracing is off.
    bool taken = popString(s, text);
    if (!kly_isScriptTraceEnabled())
        return;
    if (!taken)
    {
        klyres::trace(KLY_CoreRuntime, TraceLevelError, "traceString failed");
        return;
    }
    String line;
    line.appendUTF8("traceString '");
    line.append(text);
    line.appendUTF8("'");
    traceAndReport(line);
}

void fnTraceDp(void* target, Stack& s)
{
    uint32_t item = 0;
    // The pop stands first in the condition for the same reason as in fnTraceString: the id must
    // be consumed even with tracing off.
    if (!popU32(s, KLY_TYPE_DP_ID, item) || !kly_isScriptTraceEnabled())
        return;
    KlyCoreRuntimeImpl* c = core(target);
    KlyDatapoolAccess* access = c->getDatapoolAccess();
    unsigned type = 0;
    String contextName;
    String itemName;
    // Without datapool access the line is still written, with type 0 and empty names.
    if (access != nullptr)
    {
        access->getType(c->getContextId(), item, type, false);
        access->getNames(c->getContextId(), item, contextName, itemName);
    }
    String line;
    line.appendUTF8("trace_dp id: ");
    line.append(static_cast<unsigned>(item));
    line.appendUTF8(" name: '");
    line.append(itemName);
    line.appendUTF8("' type: ");
    line.append(type);
    line.appendUTF8(" context: '");
    line.append(contextName);
    line.appendUTF8("'");
    traceAndReport(line);
}

void fnRequestRunlevel(void* target, Stack& s)
{
    int32_t level = 0;
    if (popI32(s, level))
        core(target)->execShutdown(level);
}

// ---- Conversions and formatting.

void fnInt2String(void*, Stack& s)
{
    int32_t v = 0;
    String out;
    if (popI32(s, v))
    {
        // The longest text is "-2147483648", 11 characters and the NUL, so 16 bytes are enough.
        char buffer[16];
        snprintf(buffer, sizeof(buffer), "%d", static_cast<int>(v));
        out.fromUTF8(buffer);
    }
    pushString(s, out);
}

void fnString2String(void*, Stack& s)
{
    int32_t len = 0;
    String str;
    String out;
    // The length was pushed last and comes off first. With a start of 0 it serves as the third
    // argument, where fnSubstring passes its end.
    if (popI32(s, len) && popString(s, str))
        out.fromSubstring(str, 0, len);
    pushString(s, out);
}

void fnFormatInteger(void*, Stack& s)
{
    reportDeprecated("formatInteger");
    int32_t value, base, fillStyle, maxStrLen, minStrLen;
    bool alwaysShowSign, showAbsoluteValue;
    String out;
    // The chain stops at the first failed pop, so the uninitialised variables are read only when
    // all seven were filled. A negative length wraps in the cast, -1 to 4294967295; the
    // formatter's LegacyOutputLimit bounds the text in that case.
    if (popI32(s, value) && popI32(s, base) && popI32(s, fillStyle) && popBool(s, alwaysShowSign) &&
        popBool(s, showAbsoluteValue) && popI32(s, maxStrLen) && popI32(s, minStrLen))
        klybuiltin::formatInteger(out, static_cast<uint32_t>(minStrLen), static_cast<uint32_t>(maxStrLen),
                                  showAbsoluteValue, alwaysShowSign, fillStyle, base, value);
    pushString(s, out);
}

void fnFormatFloat(void*, Stack& s)
{
    reportDeprecated("formatFloat");
    float value;
    int32_t fillStyle, roundingMode, maxPrecision, minPrecision, maxStrLen, minStrLen;
    bool alwaysShowSign, showAbsoluteValue;
    String out;
    // Nine arguments, taken last to first. As in fnFormatInteger, none of the uninitialised locals
    // is read unless the whole chain succeeds.
    if (popFloat(s, value) && popI32(s, fillStyle) && popI32(s, roundingMode) && popBool(s, alwaysShowSign) &&
        popBool(s, showAbsoluteValue) && popI32(s, maxPrecision) && popI32(s, minPrecision) &&
        popI32(s, maxStrLen) && popI32(s, minStrLen))
        klybuiltin::formatFloat(out, static_cast<uint32_t>(minStrLen), static_cast<uint32_t>(maxStrLen),
                                static_cast<uint32_t>(minPrecision), static_cast<uint32_t>(maxPrecision),
                                showAbsoluteValue, alwaysShowSign, roundingMode, fillStyle, value);
    pushString(s, out);
}

// Takes a text: the entry's buffer moves into holder (no copy); text points
// to its NUL-terminated UTF-8 afterwards.
bool popText(Stack& s, String& holder, char const*& text)
{
    if (!popString(s, holder))
        return false;
    // An empty text becomes a literal instead of a buffer of holder. Otherwise text points into
    // holder and is valid only while holder exists and keeps its buffer.
    text = holder.isEmpty() ? "" : holder.getUTF8();
    return true;
}

// Pushes a NUL-terminated text by value: the stack makes its one copy.
void pushText(Stack& s, char const* text, unsigned size)
{
    // Must come before any use of text: callers pass size 0 with an uninitialised buffer when one
    // of their pops failed.
    if (size == 0)
    {
        String empty;
        pushString(s, empty);
        return;
    }
    // The size passed includes the terminating NUL, so "42" is pushed with 3 bytes.
    s.Scalar_PushValue(KLY_TYPE_STRING, text, size + 1);
}

// Pushes a NUL-terminated text in the buffer that held the argument text
// (the argument is no longer needed): written in place when the block holds
// it (no allocation, no resize), else grown to fit. Without an argument
// buffer the text is copied. When the buffer cannot grow nothing is pushed,
// as when the copy cannot be made.
void pushTextReusing(Stack& s, String& argument, char const* text, unsigned size)
{
    if (size == 0 || argument.isEmpty())
    {
        pushText(s, text, size);
        return;
    }
    // From here the buffer belongs to this function, so each way out must either free it or hand
    // it on.
    void* buffer = argument.yieldData();
    if (buffer == nullptr)
        return;
    char* reused = static_cast<char*>(buffer);
    // The NUL counts too. A result of "12345" needs 6 bytes, so a block of 4 has to grow while one
    // of 8 is used as it is.
    if (KlyMemoryManager::blockSize(buffer) < size + 1)
    {
        reused = static_cast<char*>(KlyMemoryManager::reallocMem(buffer, size + 1));
        if (reused == nullptr)
        {
            // A failed reallocation leaves the old block allocated, and argument no longer owns
            // it, so it is freed here.
            KlyMemoryManager::freeMem(buffer);
            return;
        }
    }
    // text must not point into the argument's buffer, which may have moved or been freed by the
    // reallocation; fnFormatInt passes its own local array.
    memcpy(reused, text, size + 1);
    String result;
    result.occupyData(reused, false);
    s.Scalar_PushStringTaken(KLY_TYPE_STRING, result);
}

void fnFormatInt(void*, Stack& s)
{
    int32_t value = 0;
    String holder;
    char const* format = nullptr;
    char out[klybuiltin::FormatOutputLimit + 1];
    unsigned size = 0;
    // format points into holder, so the formatting has to finish, with its result in out, before
    // pushTextReusing overwrites that buffer. If a pop fails, size stays 0 and out is never read.
    if (popI32(s, value) && popText(s, holder, format))
        size = klybuiltin::formatInt(out, format, value);
    pushTextReusing(s, holder, out, size);
}

void fnFormatFloatPrintf(void*, Stack& s)
{
    float value = 0.0f;
    bool dot = false;
    String holder;
    char const* format = nullptr;
    char out[klybuiltin::FormatOutputLimit + 1];
    unsigned size = 0;
    if (popFloat(s, value) && popBool(s, dot) && popText(s, holder, format))
        size = klybuiltin::formatFloatPrintf(out, format, dot, value);
    // Copies the result from the local array; holder keeps its own buffer until the function
    // returns.
    pushText(s, out, size);
}

// The KlyTime getter is a template argument, so each date field gets a function of its own with
// the signature the table needs. The stamp is read as unsigned: -1 means 4294967295.
template <unsigned (*Field)(unsigned)>
void fnLocaltime(void*, Stack& s)
{
    int32_t stamp = 0;
    int32_t result = 0;
    if (popI32(s, stamp))
        result = static_cast<int32_t>(Field(static_cast<unsigned>(stamp)));
    pushI32(s, result);
}

void fnSystemTime(void* target, Stack& s)
{
    // The stamp comes from the runtime, not from a clock read here. One above 2147483647 turns
    // negative in the script's integer type, and fnLocaltime's cast to unsigned turns it back.
    pushI32(s, static_cast<int32_t>(core(target)->getStepTimeStamp()));
}

void fnSystemTimeMs(void* target, Stack& s)
{
    pushI32(s, static_cast<int32_t>(core(target)->getStepClock()));
}

void fnSeedRand(void*, Stack& s)
{
    int32_t seed = 0;
    // srand sets state shared by the whole process, so other users of rand are affected and also
    // advance the sequence. The same seed restarts the same sequence.
    if (popI32(s, seed))
        srand(static_cast<unsigned>(seed));
}

void fnRand(void*, Stack& s)
{
    // Gives 0 to RAND_MAX, a limit that depends on the C library. Before any seeding, rand behaves
    // as if seeded with 1.
    pushI32(s, static_cast<int32_t>(rand()));
}

void fnHsba2Color(void*, Stack& s)
{
    int32_t alpha, brightness, saturation, hue;
    uint32_t color = 0;
    // Scripts push hue, saturation, brightness, alpha; the pops run backwards and the call
    // restores the order. A failed pop leaves the colour 0.
    if (popI32(s, alpha) && popI32(s, brightness) && popI32(s, saturation) && popI32(s, hue))
        color = klybuiltin::hsbaToColor(hue, saturation, brightness, alpha);
    pushColor(s, color);
}

void fnRgba2Color(void*, Stack& s)
{
    int32_t alpha, blue, green, red;
    uint32_t color = 0;
    if (popI32(s, alpha) && popI32(s, blue) && popI32(s, green) && popI32(s, red))
        color = klybuiltin::rgbaToColor(red, green, blue, alpha);
    pushColor(s, color);
}

void fnFloat2String(void*, Stack& s)
{
    float v = 0.0f;
    char text[klybuiltin::FormatOutputLimit + 1];
    unsigned size = 0;
    if (popFloat(s, v))
        size = klybuiltin::formatFloatPrintf(text, "%f", true, v);
    pushText(s, text, size);
}

float roundHalfAway(float v)
{
    // Halves go away from zero: 2.5 gives floorf(3.0) = 3 and -2.5 gives ceilf(-3.0) = -3. NaN
    // fails the comparison, stays NaN through ceilf and ends as 0 in clampToInt32.
    return v >= 0.0f ? floorf(v + 0.5f) : ceilf(v - 0.5f);
}
float truncate(float v)
{
    // Rounds toward zero by choosing the direction from the sign: 2.7 gives 2 and -2.7 gives -2.
    return v >= 0.0f ? floorf(v) : ceilf(v);
}
float floorOf(float v)
{
    return floorf(v);
}
float ceilOf(float v)
{
    return ceilf(v);
}
float nearby(float v)
{
    // Halves go up, toward positive infinity: 2.5 gives 3, but -2.5 gives -2, where roundHalfAway
    // gives -3. For 2.3, floorf(2.8) = 2 is not above 2.3, so floorf is chosen and gives 2.
    return floorf(v + 0.5f) > v ? ceilf(v) : floorf(v);
}

// The rounding runs in float and the clamp comes last, so a value outside the integer range, such
// as 3e9, yields 2147483647 instead of an undefined conversion.
template <float (*Rounding)(float)>
void fnRounding(void*, Stack& s)
{
    float v = 0.0f;
    int32_t result = 0;
    if (popFloat(s, v))
        result = klybuiltin::clampToInt32(Rounding(v));
    pushI32(s, result);
}

void fnInt2Float(void*, Stack& s)
{
    int32_t v = 0;
    float result = 0.0f;
    if (popI32(s, v))
        result = static_cast<float>(v);
    pushFloat(s, result);
}

void fnString2Int(void*, Stack& s)
{
    String str;
    int32_t result = 0;
    if (popString(s, str))
    {
        char buffer[50];
        // Terminated beforehand, so the parser sees an empty text if toUTF8 writes nothing.
        buffer[0] = '\0';
        str.toUTF8(buffer, sizeof(buffer));
        result = klybuiltin::parseInt(buffer);
    }
    pushI32(s, result);
}

void fnCharacter2Unicode(void*, Stack& s)
{
    String str;
    int32_t result = 0;
    if (popString(s, str) && !str.isEmpty())
    {
        String::iterator_t it;
        unsigned codePoint = 0;
        // Only the first code point counts and the rest of the text is ignored: "AB" gives 65. An
        // empty text or a failed iteration leaves 0.
        if (str.initIteration(it, 0) && str.nextUnicode(it, codePoint))
            result = static_cast<int32_t>(codePoint);
    }
    pushI32(s, result);
}

void fnString2Float(void*, Stack& s)
{
    String str;
    float result = 0.0f;
    if (popString(s, str))
    {
        char buffer[200];
        buffer[0] = '\0';
        str.toUTF8(buffer, sizeof(buffer));
        result = klybuiltin::parseFloat(buffer);
    }
    pushFloat(s, result);
}

// The function is computed in double and narrowed to float once at the end. Domain errors are not
// caught: the square root of -1 is pushed as NaN.
template <double (*Math)(double)>
void fnMath1(void*, Stack& s)
{
    float x = 0.0f;
    float result = 0.0f;
    if (popFloat(s, x))
        result = static_cast<float>(Math(static_cast<double>(x)));
    pushFloat(s, result);
}

// The C library's functions, by address through plain wrappers (some are
// overloaded in C++).
double dSin(double x) { return sin(x); }
double dCos(double x) { return cos(x); }
double dTan(double x) { return tan(x); }
double dAsin(double x) { return asin(x); }
double dAcos(double x) { return acos(x); }
double dAtan(double x) { return atan(x); }
double dExp(double x) { return exp(x); }
double dLog(double x) { return log(x); }
double dLog10(double x) { return log10(x); }
double dSqrt(double x) { return sqrt(x); }
double dFabs(double x) { return fabs(x); }

void fnPowf(void*, Stack& s)
{
    float x = 0.0f, y = 0.0f;
    float result = 0.0f;
    // The exponent y was pushed last, so it comes off before the base x.
    if (popFloat(s, y) && popFloat(s, x))
        result = static_cast<float>(pow(static_cast<double>(x), static_cast<double>(y)));
    pushFloat(s, result);
}

void fnAtan2f(void*, Stack& s)
{
    float x = 0.0f, y = 0.0f;
    float result = 0.0f;
    // Scripts push y first and x second, the order of the C function. The result is the angle in
    // radians from -pi to pi: y = 1 and x = 0 give about 1.5708.
    if (popFloat(s, x) && popFloat(s, y))
        result = static_cast<float>(atan2(static_cast<double>(y), static_cast<double>(x)));
    pushFloat(s, result);
}

void fnAtan2i(void*, Stack& s)
{
    int32_t x = 0, y = 0;
    float result = 0.0f;
    // The integers pass through float before double, so the result matches fnAtan2f for the same
    // numbers; beyond 16777216 low digits can be lost.
    if (popI32(s, x) && popI32(s, y))
        result = static_cast<float>(
            atan2(static_cast<double>(static_cast<float>(y)), static_cast<double>(static_cast<float>(x))));
    pushFloat(s, result);
}

void fnColor2String(void*, Stack& s)
{
    uint32_t color = 0;
    String out;
    if (popU32(s, KLY_TYPE_COLOR, color))
    {
        char buffer[16];
        // Eight digits with leading zeros: 0x00FF0000 gives "#00ff0000". That is 9 characters and
        // the NUL, within the 16 bytes.
        snprintf(buffer, sizeof(buffer), "#%08x", static_cast<unsigned>(color));
        out.fromUTF8(buffer);
    }
    pushString(s, out);
}

void fnIsDynamicStateMachineActive(void* target, Stack& s)
{
    int32_t sm = 0, stack = 0;
    bool result = false;
    // sm is on top of the stack and stack lies below it, the reverse of the order in which the
    // call takes them.
    if (popI32(s, sm) && popI32(s, stack))
        result = core(target)->isDynamicStateMachineActive(static_cast<uint32_t>(sm), static_cast<uint32_t>(stack));
    pushBool(s, result);
}

void fnSubstring(void*, Stack& s)
{
    int32_t end = 0, start = 0;
    String str;
    String out;
    // The script pushes the text, then start, then end, so end comes off first.
    if (popI32(s, end) && popI32(s, start) && popString(s, str))
        out.fromSubstring(str, start, end);
    pushString(s, out);
}

void fnAbs(void*, Stack& s)
{
    int32_t x = 0;
    int32_t result = 0;
    if (popI32(s, x))
    {
        // Negating in unsigned arithmetic avoids signed overflow. -5 gives 5, while -2147483648
        // has no positive counterpart and comes back unchanged.
        uint32_t u = static_cast<uint32_t>(x);
        result = static_cast<int32_t>(x < 0 ? 0u - u : u);
    }
    pushI32(s, result);
}

void fnDeg2Rad(void*, Stack& s)
{
    float x = 0.0f;
    float result = 0.0f;
    // The factor is pi / 180, so 180 degrees give about 3.14159.
    if (popFloat(s, x))
        result = x * 0.017453292f;
    pushFloat(s, result);
}

void fnRad2Deg(void*, Stack& s)
{
    float x = 0.0f;
    float result = 0.0f;
    if (popFloat(s, x))
        result = x * 57.29578f;
    pushFloat(s, result);
}

// A font resource over the font data of the resourcer, for one call of the
// text engine (which takes no reference of its own).
class CallFont : public KlyFontResource
{
public:
    CallFont(String const& path, uint32_t size) : m_path(path), m_size(size) {}
    // Counting does nothing because the object lives on the caller's stack and ends with its
    // scope; a reference kept beyond the call would dangle.
    void addRef() override {}
    void release() override {}
    String const& getFontPath() const override { return m_path; }
    uint32_t getPixelSize() const override { return m_size; }

private:
    // A reference, not a copy: the path belongs to the font data, which has to outlive this
    // object.
    String const& m_path;
    uint32_t m_size;
};

// Width (true) or height of the text in the font; 0 when anything is
// missing.
int32_t measure(KlyCoreRuntimeImpl* c, String const& text, KlyResourceHandle const& font, bool width)
{
    KlyTypeResourceMgr* manager = font.getResourceMgr();
    if (manager == nullptr || font.getValue() == manager->nullResource())
        return 0;
    KlyResourcer* resourcer = c->getModelContext()->getResourcer();
    if (resourcer == nullptr)
        return 0;
    // Looked up in this model's resourcer: models may number formats apart.
    unsigned short format = resourcer->findType("font");
    if (format == KLY_RESOURCE_NO_TYPE)
        return 0;
    // Holds the font data until the function returns. callFont refers to the path inside it, so
    // this reference must not be dropped before process has run.
    KlyResourceDataRef data;
    unsigned status = 3;
    resourcer->getResourceFormatData(data, font.getValue(), format, status);
    if (data.isNull())
        return 0;
    KlyTextEngine* engine = static_cast<KlyTextEngine*>(c->getInterface(KLY_IID_TEXT_ENGINE, KLY_INTERFACE_TOKEN));
    if (engine == nullptr)
        return 0;
    KlyFontResourceData const* fontData = static_cast<KlyFontResourceData const*>(data.get());
    CallFont callFont(fontData->getPath(), fontData->getFontSize());
    KlyTextMeasureRequest request;
    request.font = &callFont;
    request.multiLine = 1;
    // Width and height are the largest int32_t, so that the box sets no practical limit and the
    // text's own size is measured.
    request.width = 0x7FFFFFFF;
    request.height = 0x7FFFFFFF;
    // Starts as null so that a run of process that delivers nothing can be recognised below.
    KlyTextGlyphs* glyphs = nullptr;
    engine->process(glyphs, text, request);
    if (glyphs == nullptr)
        return 0;
    // The size is read before release, since the glyphs may not exist afterwards.
    int32_t result = width ? glyphs->getWidth() : glyphs->getHeight();
    glyphs->release();
    return result;
}

template <bool Width>
void fnTextSize(void* target, Stack& s)
{
    KlyResourceHandle font;
    String text;
    int32_t result = 0;
    // The font lies on top of the text. If either pop fails, or measure finds something missing,
    // the script gets 0.
    if (s.Scalar_PopObject(KLY_TYPE_FONT, &font) && popString(s, text))
        result = measure(core(target), text, font, Width);
    pushI32(s, result);
}

void fnTextLength(void*, Stack& s)
{
    String text;
    int32_t result = 0;
    if (popString(s, text))
        result = static_cast<int32_t>(text.getLength());
    pushI32(s, result);
}

void fnHasListWindow(void* target, Stack& s)
{
    int32_t index = 0;
    uint32_t item = 0;
    if (!popI32(s, index) || !popU32(s, KLY_TYPE_DP_ID, item))
        return;
    KlyCoreRuntimeImpl* c = core(target);
    KlyDatapoolAccess* access = c->getDatapoolAccess();
    unsigned length = 0;
    // The cast makes one comparison cover both ends of the range: index -1 becomes 4294967295,
    // which is never below length. A list whose length cannot be read also answers false.
    if (access == nullptr || access->getListLength(c->getContextId(), item, length) != KlyDatapoolStatus::OK ||
        static_cast<uint32_t>(index) >= length)
    {
        pushBool(s, false);
        return;
    }
    // Collects the answer over all windows: any tells that at least one was reported, inside that
    // one of them covers the index.
    struct Windows
    {
        uint32_t index;
        bool any;
        bool inside;
        void onWindow(unsigned, unsigned first, unsigned count)
        {
            any = true;
            // Subtracting avoids the overflow that first + count could cause, and first <= index
            // keeps the difference from wrapping. With first 10 and count 5, index 14 gives 4 < 5
            // and is inside, index 15 is not. An empty window still sets any.
            if (count != 0 && first <= index && index - first < count)
                inside = true;
        }
    };
    Windows w{static_cast<uint32_t>(index), false, false};
    // The callback holds the address of the local w, and its flags are read right after, so the
    // enumeration must be complete when this call returns.
    access->enumerateListWindows(c->getContextId(), item, KlyDpWindowCallback(&w, &Windows::onWindow));
    // A list without windows counts as fully available, so a valid index then gives true; once a
    // window exists, the index must lie in one.
    pushBool(s, !w.any || w.inside);
}

// Each entry needs a name: with fewer entries than KlyCoreBuiltinCount the rest would be null and
// klyFindBuiltin would pass a null name to strcmp. More entries do not compile, so the count
// changes together with the table.
KlyCoreBuiltin const s_builtins[KlyCoreBuiltinCount] = {
    {"language", &fnLanguage},
    {"trace_string", &fnTraceString},
    {"trace_dp", &fnTraceDp},
    {"request_runlevel", &fnRequestRunlevel},
    {"int2string", &fnInt2String},
    {"string2string", &fnString2String},
    {"formatInteger", &fnFormatInteger},
    {"formatFloat", &fnFormatFloat},
    {"format_int", &fnFormatInt},
    {"format_float", &fnFormatFloatPrintf},
    {"localtime_second", &fnLocaltime<&KlyTime::getTimeStampSecond>},
    {"localtime_minute", &fnLocaltime<&KlyTime::getTimeStampMinute>},
    {"localtime_hour", &fnLocaltime<&KlyTime::getTimeStampHour>},
    {"localtime_day", &fnLocaltime<&KlyTime::getTimeStampDay>},
    {"localtime_weekday", &fnLocaltime<&KlyTime::getTimeStampWeekday>},
    {"localtime_month", &fnLocaltime<&KlyTime::getTimeStampMonth>},
    {"localtime_year", &fnLocaltime<&KlyTime::getTimeStampYear>},
    {"system_time", &fnSystemTime},
    {"system_time_ms", &fnSystemTimeMs},
    {"seed_rand", &fnSeedRand},
    {"rand", &fnRand},
    {"hsba2color", &fnHsba2Color},
    {"rgba2color", &fnRgba2Color},
    {"float2string", &fnFloat2String},
    {"round", &fnRounding<&roundHalfAway>},
    {"trunc", &fnRounding<&truncate>},
    {"floor", &fnRounding<&floorOf>},
    {"ceil", &fnRounding<&ceilOf>},
    {"nearbyint", &fnRounding<&nearby>},
    {"int2float", &fnInt2Float},
    {"string2int", &fnString2Int},
    {"character2unicode", &fnCharacter2Unicode},
    {"string2float", &fnString2Float},
    {"sinf", &fnMath1<&dSin>},
    {"cosf", &fnMath1<&dCos>},
    {"tanf", &fnMath1<&dTan>},
    {"asinf", &fnMath1<&dAsin>},
    {"acosf", &fnMath1<&dAcos>},
    {"atanf", &fnMath1<&dAtan>},
    {"expf", &fnMath1<&dExp>},
    {"logf", &fnMath1<&dLog>},
    {"log10f", &fnMath1<&dLog10>},
    {"sqrtf", &fnMath1<&dSqrt>},
    {"powf", &fnPowf},
    {"atan2f", &fnAtan2f},
    {"atan2i", &fnAtan2i},
    {"color2string", &fnColor2String},
    {"isDynamicStateMachineActive", &fnIsDynamicStateMachineActive},
    {"substring", &fnSubstring},
    {"absf", &fnMath1<&dFabs>},
    {"abs", &fnAbs},
    {"deg2rad", &fnDeg2Rad},
    {"rad2deg", &fnRad2Deg},
    {"getTextWidth", &fnTextSize<true>},
    {"getTextHeight", &fnTextSize<false>},
    {"getTextLength", &fnTextLength},
    {"has_list_window", &fnHasListWindow}};

} // namespace

// Gives the static table itself, which the caller must not free. It has no end marker, so loops
// over it are bounded by KlyCoreBuiltinCount.
KlyCoreBuiltin const* klyBuiltinFunctions()
{
    return s_builtins;
}

// Searches linearly for an exact, case-sensitive match, and the first one wins; an unknown name
// gives nullptr. name itself must not be null, because strcmp reads it.
KlyUserActionFunction klyFindBuiltin(char const* name)
{
    for (unsigned i = 0; i < KlyCoreBuiltinCount; ++i)
        if (strcmp(s_builtins[i].name, name) == 0)
            return s_builtins[i].implementation;
    return nullptr;
}
