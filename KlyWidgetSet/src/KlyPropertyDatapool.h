#ifndef KLY_PROPERTY_DATAPOOL_H
#define KLY_PROPERTY_DATAPOOL_H

#include "KlyCoreContext.h"
#include "KlyDatapoolAccess.h"
#include "KlyPropertyContainer.h"

// What the property containers and their lists ask of a core context's
// datapool, and how the datapool's answers become property statuses.
namespace klyprop {

inline KlyDatapoolAccess* datapool(KlyCoreContext* context)
{
    return context != nullptr ? context->datapoolAccess : nullptr;
}

// The context word of the core, 0xFFFF without a core.
inline unsigned contextWord(KlyCoreContext* context)
{
    return context != nullptr ? context->getContextWord() : 0xFFFFu;
}

inline KlyPropertyStatus mapDatapoolRead(KlyDatapoolStatus s)
{
    return s == KlyDatapoolStatus::OK ? KlyPropertyStatus::OK : KlyPropertyStatus::Failed;
}

inline KlyPropertyStatus mapDatapoolElementRead(KlyDatapoolStatus s)
{
    if (s == KlyDatapoolStatus::OK)
        return KlyPropertyStatus::OK;
    return s == KlyDatapoolStatus::IndexOutOfRange ? KlyPropertyStatus::IndexOutOfRange : KlyPropertyStatus::Failed;
}

inline KlyPropertyStatus mapDatapoolWrite(KlyDatapoolStatus s)
{
    switch (s)
    {
    case KlyDatapoolStatus::OK:
        return KlyPropertyStatus::OK;
    case KlyDatapoolStatus::IndexOutOfRange:
        return KlyPropertyStatus::IndexOutOfRange;
    case KlyDatapoolStatus::ReadOnly:
        return KlyPropertyStatus::ReadOnly;
    case KlyDatapoolStatus::NoScript:
        return KlyPropertyStatus::NoScript;
    default:
        return KlyPropertyStatus::Failed;
    }
}

} // namespace klyprop

#endif
