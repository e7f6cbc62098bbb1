#ifndef KLY_TRACE_COMPONENTS_TEST_PATHS_H
#define KLY_TRACE_COMPONENTS_TEST_PATHS_H

#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "pd/KlyDynamicModulePD.h"

// The folder of this test program, where the build puts the trace outputs
// and the test module as well.
inline std::string programFolder()
{
#if defined(_WIN32)
    char buffer[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof(buffer));
    std::string path(buffer, n);
    return path.substr(0, path.find_last_of("\\/"));
#else
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    std::string path(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.find_last_of('/'));
#endif
}

inline std::string libraryFile(char const* baseName)
{
#if defined(_WIN32)
    char const* sep = "\\";
#else
    char const* sep = "/";
#endif
    return programFolder() + sep + KlyDynamicModulePD::getLibPrefix() + baseName +
           KlyDynamicModulePD::getLibSuffix();
}

#endif
