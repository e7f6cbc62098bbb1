#ifndef KLY_LAYOUT_MANAGER_H
#define KLY_LAYOUT_MANAGER_H

#include <stdint.h>

class KlyLayoutPolicy;

// The layout manager of a visual scene (interface 67): hands every container
// with a layout feature to the policy of that feature. Used on the thread of
// the core that owns the scene. It is not deleted through this interface.
class KlyLayoutManager
{
public:
    // Like KlyFocusManager::registerPolicy.
    virtual void registerPolicy(uint16_t featureTypeId, KlyLayoutPolicy* policy) = 0;

protected:
    ~KlyLayoutManager() {}
};

#endif
