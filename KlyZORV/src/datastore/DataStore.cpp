/*
 * Queues a setup command that initialises a data store when the buffer is executed, through the
 * DataStoreInitContext passed as context1. A missing context or a failed initialisation reports a
 * critical status, which makes the buffer skip its draw commands. The command holds only a
 * reference, so the store must outlive it.
 */
#include "zorv/DataStore.h"

#include <new>

namespace zorv {

namespace {

char const kDataStoreTag[] = "DataStore.cpp";

class InitDataStoreCommand : public Command
{
public:
    explicit InitDataStoreCommand(DataStore& store) : m_store(store) {}
    void execute(CommandStatus& status, void*, void*, void* context1, void*) override
    {
        DataStoreInitContext* context = static_cast<DataStoreInitContext*>(context1);
        status = context != nullptr && context->initializeDataStore(m_store) ? kCommandDone : kCommandCritical;
    }
    bool keep(Allocator& persistent, Allocator&, Command*& kept) override
    {
        void* raw = persistent.allocate(sizeof(InitDataStoreCommand), kDataStoreTag, __LINE__);
        kept = raw != nullptr ? new (raw) InitDataStoreCommand(m_store) : nullptr;
        return kept != nullptr;
    }

private:
    DataStore& m_store;
};

} // namespace

bool DataStore::recordInitCommand(DataStore& store, CommandBuffer& buffer)
{
    void* raw = buffer.allocator->allocate(sizeof(InitDataStoreCommand), kDataStoreTag, 26);
    if (raw == nullptr)
        return false;
    InitDataStoreCommand* command = new (raw) InitDataStoreCommand(store);
    if (!buffer.appendSetup(command))
    {
        // The buffer takes the command over only when the append succeeds, so on failure it is
        // destroyed and freed here.
        command->~InitDataStoreCommand();
        buffer.allocator->free(raw);
        return false;
    }
    return true;
}

} // namespace zorv
