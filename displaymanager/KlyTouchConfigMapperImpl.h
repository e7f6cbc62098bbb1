#ifndef KLY_TOUCH_CONFIG_MAPPER_IMPL_H
#define KLY_TOUCH_CONFIG_MAPPER_IMPL_H

#include <stdint.h>

#include "KlyTouchConfigMapper.h"
#include "container/KlyMap.h"

// The touch configuration of each display (interface 83), kept by the
// display manager's fifth sub-plug-in: a map from the display id to a
// record the mapper owns. Written on the main thread from the touch-screen
// messages before displays are created; no locks.
class KlyTouchConfigMapperImpl : public TouchConfigMapper
{
public:
    KlyTouchConfigMapperImpl();
    ~KlyTouchConfigMapperImpl();
    KlyTouchConfigMapperImpl(KlyTouchConfigMapperImpl const&) = delete;
    KlyTouchConfigMapperImpl& operator=(KlyTouchConfigMapperImpl const&) = delete;

    // The display's record, or the default {2, 40}.
    TouchConfiguration const* get(uint32_t displayId) override;
    // A copy replaces an earlier record of the display; null is ignored.
    // Nothing changes when no memory is left.
    void set(uint32_t displayId, TouchConfiguration const* configuration) override;

    unsigned count() const { return m_records.count(); }

private:
    TouchConfiguration m_default;
    KlyMap<uint32_t, TouchConfiguration> m_records;
};

#endif
