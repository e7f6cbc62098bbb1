#include "pd/KlyDynamicModulePD.h"

KlyDynamicModulePD::KlyDynamicModulePD() : m_handle(nullptr) {}

KlyDynamicModulePD::KlyDynamicModulePD(KlyPath const& path) : m_handle(nullptr) { open(path); }

KlyDynamicModulePD::KlyDynamicModulePD(kly::container::String const& path) : m_handle(nullptr) { open(path); }

KlyDynamicModulePD::KlyDynamicModulePD(char const* path) : m_handle(nullptr) { open(path); }

KlyDynamicModulePD::~KlyDynamicModulePD() { close(); }

bool KlyDynamicModulePD::open(KlyPath const&)
{
    return false;
}

bool KlyDynamicModulePD::open(kly::container::String const&)
{
    return false;
}

bool KlyDynamicModulePD::open(char const* path)
{
    return openNative(path);
}
