#ifndef KLY_RUN_MANAGER_DRIVER_H
#define KLY_RUN_MANAGER_DRIVER_H

#include <stdint.h>
#include "KlyExport.h"
#include "messenger/KlyMessenger.h"

// Drives the walk through the run levels 0 to 65535 over the messenger.
//
// Each step publishes KLY_MID_RUN_RUNLEVEL (level, direction) with receipt
// KLY_MID_RUN_RUNLEVEL_RECEIPT; every system receiver answers through the
// messenger with KLY_MID_RUN_RUNLEVEL_REPLY (the next level it needs). When
// the receipt and as many answers as it counted are in and no component
// holds the level (KLY_MID_RUN_RUNLEVEL_LOCK, released with
// KLY_MID_RUN_RUNLEVEL_UNLOCK), the driver publishes the nearest answered
// level in the current direction, else the target (65535 after
// KLY_MID_RUN_STARTUP, 0 after KLY_MID_RUN_SHUTDOWN). At the target the level
// is published once more with direction 0. After that final step at level 0
// the driver publishes KLY_MID_LOADER_QUIT, which ends the run.
class KLY_EXPORT KlyRunManagerDriver : public KlyMsgReceiver
{
public:
    KlyRunManagerDriver();
    ~KlyRunManagerDriver();

    // Subscribes to the messenger (the plug-in loader binds its own; the
    // driver does not know the loader); false without one or when bound.
    bool bind(KlyMessenger* messenger);
    void unbind();

    void HandleMessage(KlyMsgHandle message) override;

    void PublishRunlevel(uint16_t level, int8_t direction);
    void advance();

    bool isActive() const { return m_active; }
    uint16_t getCurrentLevel() const { return m_current; }
    uint16_t getTargetLevel() const { return m_target; }
    int8_t getDirection() const { return m_direction; }

private:
    KlyMessenger* m_messenger;
    bool m_active;
    uint16_t m_current;
    uint16_t m_target;
    uint16_t m_next;
    uint16_t m_receiptCount;
    uint16_t m_answerCount;
    uint16_t m_lockCount;
    int8_t m_direction;
};

#endif
