#ifndef KLY_PLUGIN_JOURNAL_H
#define KLY_PLUGIN_JOURNAL_H

// The plug-in side of the test journal: a test plug-in writes a line to the
// journal function whose address the test hands over in KLY_TEST_JOURNAL
// (klytest::PluginTestScope). Without one the line is dropped. Header-only,
// so test plug-ins use it without linking test support.

#include <stdio.h>
#include <stdlib.h>

namespace klytest {

inline void pluginJournal(char const* line)
{
    typedef void (*JournalFunction)(char const*);
    char const* env = getenv("KLY_TEST_JOURNAL");
    void* address = nullptr;
    if (env == nullptr || sscanf(env, "%p", &address) != 1 || address == nullptr)
        return;
    reinterpret_cast<JournalFunction>(address)(line);
}

} // namespace klytest

#endif
