#include "pd/KlyDynamicModulePD.h"

#include "container/KlyString.h"
#include "path/KlyPath.h"

KlyDynamicModulePD::KlyDynamicModulePD() : m_handle(nullptr) {}

KlyDynamicModulePD::KlyDynamicModulePD(KlyPath const& path) : m_handle(nullptr) { open(path); }

KlyDynamicModulePD::KlyDynamicModulePD(kly::container::String const& path) : m_handle(nullptr) { open(path); }

KlyDynamicModulePD::KlyDynamicModulePD(char const* path) : m_handle(nullptr) { open(path); }

KlyDynamicModulePD::~KlyDynamicModulePD() { close(); }

bool KlyDynamicModulePD::open(KlyPath const& path)
{
    if (m_handle != nullptr || !path.isValid())
        return false;
    return openNative(path.getString().getUTF8());
}

// The text forms resolve the text as a KlyPath first (relative to the
// executable's directory on Windows, the working directory on the device).
bool KlyDynamicModulePD::open(kly::container::String const& path)
{
    if (m_handle != nullptr)
        return false;
    KlyPath p(path);
    return open(p);
}

bool KlyDynamicModulePD::open(char const* path)
{
    if (path == nullptr || m_handle != nullptr)
        return false;
    KlyPath p(path);
    return open(p);
}
