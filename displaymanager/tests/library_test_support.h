#ifndef KLY_LIBRARY_TEST_SUPPORT_H
#define KLY_LIBRARY_TEST_SUPPORT_H

// The real type manager, loaded from a types file of the test-support
// writer, behind a wrapper that can pretend not to know some types (by
// their text, for example "string" or "widget").

#include <set>
#include <string>

#include "KlyTypeManagerImpl.h"
#include "KlyTypesFileWriter.h"
#include "container/KlyString.h"

namespace dmtest {

inline std::string typeText(KlyType const* type)
{
    if (type == nullptr)
        return "(null)";
    kly::container::String s;
    type->toString(s);
    return s.getUTF8();
}

class KnockoutTypeManager : public KlyTypeManager
{
public:
    explicit KnockoutTypeManager(std::set<std::string> missing = {}) : m_missing(missing)
    {
        // A model's types file: a typedef and a list beyond the built-ins.
        klytest::TypesFileWriter w;
        w.typedefOf(124, 7).list(125, 11);
        std::vector<uint8_t> bytes = w.bytes();
        loaded = m_real.loadTypesData(bytes.data(), static_cast<unsigned>(bytes.size()));
    }
    KlyType const* getType(unsigned id) override { return m_real.getType(id); }
    bool setResourceManager(char const* name, KlyTypeResourceMgr* manager) override
    {
        return m_real.setResourceManager(name, manager);
    }
    KlyType const* findType(char const* name) override { return m_real.findType(name); }
    KlyType const* resolve(KlyType const* type) override
    {
        ++resolveCalls;
        if (type != nullptr && m_missing.count(typeText(type)) != 0)
            return nullptr;
        return m_real.resolve(type);
    }
    KlyType const* addType(KlyType const* type) override { return m_real.addType(type); }
    void forEachType(KlyFunctor1<void, KlyType const*> const& functor) override { m_real.forEachType(functor); }
    bool isCompatible(unsigned actual, unsigned expected) override { return m_real.isCompatible(actual, expected); }

    bool loaded = false;
    unsigned resolveCalls = 0;

private:
    KlyTypeManagerImpl m_real;
    std::set<std::string> m_missing;
};

} // namespace dmtest

#endif
