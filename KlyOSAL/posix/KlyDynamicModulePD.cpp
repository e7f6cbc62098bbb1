#include "pd/KlyDynamicModulePD.h"

#include <dlfcn.h>
#include "memory/KlyLog.h"

// Libraries are opened with every symbol bound at once (a missing symbol
// fails the open instead of a later call) and with local symbols, so that
// plug-ins do not bind to each other's definitions.
bool KlyDynamicModulePD::openNative(char const* utf8Path)
{
    if (utf8Path == nullptr || m_handle != nullptr)
        return false;
    m_handle = dlopen(utf8Path, RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr)
    {
        char const* error = dlerror();
        kly::log::message(kly::log::LogError, "KlyDynamicModulePD::%s(%s): %s", "open", utf8Path,
                          error != nullptr ? error : "");
        return false;
    }
    return true;
}

KlyDynamicModulePD::Function KlyDynamicModulePD::getFunction(char const* name) const
{
    if (m_handle == nullptr || name == nullptr)
        return nullptr;
    return reinterpret_cast<Function>(dlsym(m_handle, name));
}

void KlyDynamicModulePD::close()
{
    if (m_handle == nullptr)
        return;
    dlclose(m_handle);
    m_handle = nullptr;
}

char const* KlyDynamicModulePD::getLibPrefix() { return "lib"; }
char const* KlyDynamicModulePD::getLibSuffix() { return ".so"; }
char const* KlyDynamicModulePD::getSearchPattern() { return "*.so"; }
