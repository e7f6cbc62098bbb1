#ifndef KLY_PLUGIN_TEST_SUPPORT_H
#define KLY_PLUGIN_TEST_SUPPORT_H

// Shared by the tests that load the test plug-ins: where they are, the
// journal they write to, and the reports raised meanwhile.

#include <stdio.h>
#include <stdlib.h>
#include <regex>
#include <string>
#include <vector>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <limits.h>
#  include <unistd.h>
#endif

#include "report/KlyReport.h"

namespace klytest {

// The directory of the test program, where the plug-in modules are built.
inline std::string programDirectory()
{
#if defined(_WIN32)
    char buffer[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    std::string path(buffer, n);
    return path.substr(0, path.find_last_of("\\/"));
#else
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    std::string path(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.find_last_of('/'));
#endif
}

inline char separator()
{
#if defined(_WIN32)
    return '\\';
#else
    return '/';
#endif
}

// The plug-in file a test plug-in name stands for, as the loader resolves it.
inline std::string pluginFile(std::string const& name)
{
#if defined(_WIN32)
    return programDirectory() + separator() + name + ".dll";
#else
    return programDirectory() + separator() + "lib" + name + ".so";
#endif
}

inline std::vector<std::string>& journal()
{
    static std::vector<std::string> lines;
    return lines;
}

inline void journalLine(char const* line)
{
    journal().push_back(line);
}

// Hands the journal function to the plug-ins for the lifetime of the object
// and collects the reports.
class PluginTestScope
{
public:
    PluginTestScope()
    {
        char address[64];
        snprintf(address, sizeof address, "%p", reinterpret_cast<void*>(&journalLine));
#if defined(_WIN32)
        _putenv_s("KLY_TEST_JOURNAL", address);
#else
        setenv("KLY_TEST_JOURNAL", address, 1);
#endif
        journal().clear();
        s_reports = &reports;
        KlyReport::setReporterCallback(KlyReporterFunctor(&collect));
    }
    ~PluginTestScope()
    {
        KlyReport::setReporterCallback(KlyReporterFunctor());
        s_reports = nullptr;
#if defined(_WIN32)
        _putenv_s("KLY_TEST_JOURNAL", "");
#else
        unsetenv("KLY_TEST_JOURNAL");
#endif
    }

    // Reports of one sender with addresses replaced by "0x?" and the plug-in
    // directory by "<dir>".
    std::vector<std::string> reportsOf(std::string const& sender) const
    {
        std::vector<std::string> r;
        std::string dir = programDirectory();
        for (std::string const& line : reports)
        {
            if (line.compare(0, sender.size() + 2, sender + ": ") != 0)
                continue;
            std::string text = line.substr(sender.size() + 2);
            for (size_t p = text.find(dir); p != std::string::npos; p = text.find(dir))
                text.replace(p, dir.size(), "<dir>");
            r.push_back(std::regex_replace(text, std::regex("0x[0-9a-fA-F]+"), "0x?"));
        }
        return r;
    }

    std::vector<std::string> reports;

private:
    static void collect(KlyReportMsgData const& r)
    {
        if (s_reports != nullptr)
            s_reports->push_back(std::string(r.sender.getUTF8()) + ": " + r.text.getUTF8());
    }
    static std::vector<std::string>* s_reports;
};

inline std::vector<std::string>* PluginTestScope::s_reports = nullptr;

} // namespace klytest

#endif
