/*
 * Stores action records by function id, answers an unknown id with a default-constructed record,
 * and takes descriptors from the model context if one is set.
 */
#include "KlyUserActionRegistryImpl.h"

#include "KlyModelContext.h"

KlyActionRecord KlyUserActionRegistryImpl::find(uint32_t id)
{
    KlyActionRecord const* r = m_records.find(id);
    return r != nullptr ? *r : KlyActionRecord();
}

FunctionDescriptor const* KlyUserActionRegistryImpl::getDescriptor(uint32_t index)
{
    return m_modelContext != nullptr ? m_modelContext->getFunctionDescriptor(index) : nullptr;
}

void KlyUserActionRegistryImpl::set(uint32_t id, KlyActionRecord const& record)
{
    m_records.insert(id, record);
}
