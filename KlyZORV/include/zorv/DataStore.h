#ifndef ZORV_DATA_STORE_H
#define ZORV_DATA_STORE_H

#include "zorv/Command.h"

namespace zorv {

class DataStore;

// The first execution context of a frame as the data store's initialisation
// command sees it.
class DataStoreInitContext
{
public:
    virtual bool initializeDataStore(DataStore& store) = 0;

protected:
    ~DataStoreInitContext() {}
};

// The data store of a back-end (pipeline states, binding tables).
class DataStore
{
public:
    virtual ~DataStore() {}
    // Queues a command into the setup queue that hands the store to the
    // first execution context's initialisation; status 0 on success, 2
    // (critical) on failure. False when the command cannot be allocated or
    // queued; nothing stays allocated then.
    static bool recordInitCommand(DataStore& store, CommandBuffer& buffer);
};

} // namespace zorv

#endif
