#include "../common/KlyLogNativePD.h"

namespace kly_log_native {

// Console programs: the standard streams are the log.
bool write(int, char const*, va_list)
{
    return false;
}

} // namespace kly_log_native
