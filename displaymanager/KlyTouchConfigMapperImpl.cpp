/*
 * Stores touch configurations per display id and answers unknown ids with one shared default
 * record.
 */
#include "KlyTouchConfigMapperImpl.h"

KlyTouchConfigMapperImpl::KlyTouchConfigMapperImpl() : m_default{2, 40} {}

KlyTouchConfigMapperImpl::~KlyTouchConfigMapperImpl() {}

TouchConfiguration const* KlyTouchConfigMapperImpl::get(uint32_t displayId)
{
    TouchConfiguration const* c = m_records.find(displayId);
    // A caller that keeps the default's address does not see a later set() for that display.
    return c != nullptr ? c : &m_default;
}

void KlyTouchConfigMapperImpl::set(uint32_t displayId, TouchConfiguration const* configuration)
{
    if (configuration != nullptr)
        m_records.insert(displayId, *configuration);
}
