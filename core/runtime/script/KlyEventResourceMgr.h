#ifndef KLY_EVENT_RESOURCE_MGR_H
#define KLY_EVENT_RESOURCE_MGR_H

class KlyTypeResourceMgr;

// The resource manager of the type "event": event values on the script
// stacks are pointers to reference-counted event records, whose references
// are taken and dropped through the event system that owns each record.
// It resolves no resource id (every id gives the null event). One static
// object; every interpreter binds the same one.
KlyTypeResourceMgr& kly_script_eventResourceMgr();

#endif
