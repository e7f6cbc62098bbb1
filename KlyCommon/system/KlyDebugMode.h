#ifndef KLY_DEBUG_MODE_H
#define KLY_DEBUG_MODE_H

#include "KlyExport.h"

// Process-wide switches that the start program sets from its command line.
// All false until set; never cleared.
class KLY_EXPORT KlyDebugMode
{
public:
    static void setMonitor();
    static void setReport();
    static void setRemoteFb();
    static void setDebugMode();

    static bool hasMonitor();
    // Reports are kept until a reporter is installed.
    static bool hasReport();
    static bool hasRemoteFb();
    static bool isDebugMode();
};

#endif
