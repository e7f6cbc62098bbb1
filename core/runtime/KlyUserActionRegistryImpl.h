#ifndef KLY_USER_ACTION_REGISTRY_IMPL_H
#define KLY_USER_ACTION_REGISTRY_IMPL_H

#include <stdint.h>

#include "KlyUserActionRegistry.h"
#include "container/KlyMap.h"

class KlyModelContext;

// The function table of one core runtime: action records by function id.
class KlyUserActionRegistryImpl : public KlyUserActionRegistry
{
public:
    KlyUserActionRegistryImpl(uint32_t functionCount, KlyModelContext* modelContext)
        : m_functionCount(functionCount), m_modelContext(modelContext)
    {
    }
    ~KlyUserActionRegistryImpl() override {}

    KlyActionRecord find(uint32_t id) override;
    FunctionDescriptor const* getDescriptor(uint32_t index) override;
    // An entry that cannot be allocated is not stored.
    void set(uint32_t id, KlyActionRecord const& record) override;
    void clear() override { m_records.clear(); }

    uint32_t getFunctionCount() const { return m_functionCount; }
    unsigned getRecordCount() const { return m_records.count(); }

private:
    uint32_t m_functionCount;
    KlyModelContext* m_modelContext;
    KlyMap<uint32_t, KlyActionRecord> m_records;
};

#endif
