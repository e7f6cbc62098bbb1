#ifndef KLY_DYNAMIC_MODULE_PD_H
#define KLY_DYNAMIC_MODULE_PD_H

#include "KlyExport.h"

namespace kly {
namespace container {
class String;
}
}
class KlyPath;

// A loaded shared library. The object owns the library: destroying it
// unloads the library. Plug-ins and trace outputs are loaded with it.
class KLY_EXPORT KlyDynamicModulePD
{
public:
    typedef void (*Function)();

    KlyDynamicModulePD();
    // Load at once, as open.
    explicit KlyDynamicModulePD(KlyPath const& path);
    explicit KlyDynamicModulePD(kly::container::String const& path);
    explicit KlyDynamicModulePD(char const* path);
    ~KlyDynamicModulePD();
    KlyDynamicModulePD(KlyDynamicModulePD const&) = delete;
    KlyDynamicModulePD& operator=(KlyDynamicModulePD const&) = delete;

    // True when the library is loaded; false when one is already loaded or
    // loading fails. The text forms are made a KlyPath first.
    bool open(KlyPath const& path);
    bool open(kly::container::String const& path);
    bool open(char const* path);
    // The exported function (to be cast by the caller); null when it is not
    // found or nothing is loaded.
    Function getFunction(char const* name) const;
    bool isReady() const { return m_handle != nullptr; }
    // Unloads the library; nothing when none is loaded.
    void close();
    bool operator==(KlyDynamicModulePD const& other) const { return m_handle == other.m_handle; }

    // "" ".dll" "*.dll" on Windows; "lib" ".so" "*.so" on the device.
    static char const* getLibPrefix();
    static char const* getLibSuffix();
    static char const* getSearchPattern();

private:
    bool openNative(char const* utf8Path);

    void* m_handle;
};

#endif
