#ifndef KLY_STEP_MONITOR_H
#define KLY_STEP_MONITOR_H

// An observer of a core runtime's processing steps (interface 62, kept in
// the core runtime's registry; optional). The core takes it when it starts
// and calls begin before and end after every step.
//
// Operations in table order.
class KlyStepMonitor
{
public:
    virtual void begin() = 0;
    virtual void end() = 0;
    virtual ~KlyStepMonitor() {}
};

#endif
