#include "../common/KlyLogNativePD.h"

#if defined(KLY_HAVE_ANDROID_LOG)
#include <android/log.h>
#endif

namespace kly_log_native {

bool write(int level, char const* format, va_list args)
{
#if defined(KLY_HAVE_ANDROID_LOG)
    // Levels 0 error, 1 warning, 2 information, 3 debug, 4 verbose; any
    // other level is logged with the unknown priority.
    int prio = ANDROID_LOG_UNKNOWN;
    switch (level)
    {
    case 0: prio = ANDROID_LOG_ERROR; break;
    case 1: prio = ANDROID_LOG_WARN; break;
    case 2: prio = ANDROID_LOG_INFO; break;
    case 3: prio = ANDROID_LOG_DEBUG; break;
    case 4: prio = ANDROID_LOG_VERBOSE; break;
    default: break;
    }
    __android_log_vprint(prio, "QW Varnok Zyl", format, args);
    return true;
#else
    (void)level;
    (void)format;
    (void)args;
    return false;
#endif
}

} // namespace kly_log_native
