/*
 * Builds one pair of property container and state object for each mediator record of a model and
 * keeps the pairs in an array indexed like the records. The startup method fills the array,
 * getMediator reads it, and the destructor empties it through destroyAll. A record that cannot be
 * built keeps its place with a null state, so the indices of the others never shift. Each state
 * works on the container of its pair, which is why teardown ends the state before the container.
 */
#include "KlyMediatorManager.h"

#include <new>

#include "KlyCoreContext.h"
#include "KlyCoreDescriptors.h"
#include "KlyCoreRuntime.h"
#include "KlyCoreTraceChannels.h"
#include "KlyMediatorModel.h"
#include "KlyMediatorState.h"
#include "KlyMediatorStates.h"
#include "KlyModelContext.h"
#include "KlyPropertyContainerFactory.h"
#include "KlyResourceTrace.h"
#include "KlyStateMachineModel.h"
#include "memory/KlyMemoryManager.h"

KlyMediatorManager::KlyMediatorManager(KlyCoreRuntime* core, KlyStateMachineModel const* model)
    : m_core(core), m_model(model), m_pairs(nullptr), m_count(0), m_started(false)
{
}

KlyMediatorManager::~KlyMediatorManager()
{
    // Works whether or not stopAll ran before. The core and its contexts must still exist here,
    // since destroyAll takes the descriptors from one and releases the properties through the
    // other.
    destroyAll();
}

KlyMediatorState* KlyMediatorManager::getMediator(uint32_t index)
{
    // Null also stands for a record whose state was not created; before startup the count is 0, so
    // each index gives null.
    return index < m_count ? m_pairs[index].state : nullptr;
}

bool KlyMediatorManager::startup()
{
    if (m_started)
        return true;
    // Set before any work, so the array is built at most once per manager, even when the first
    // attempt ends early.
    m_started = true;
    uint32_t count = 0;
    if (m_model == nullptr || m_model->getMediatorRecords(count) == nullptr || count == 0)
        return true;
    // The memory must be zeroed: destroyAll tells by null pointers which pairs were filled, also
    // after a startup that stopped halfway.
    m_pairs = static_cast<Pair*>(KlyMemoryManager::callocMem(count, sizeof(Pair)));
    if (m_pairs == nullptr)
    {
        klyres::trace(KLY_StateMachine_Manager, kly::tracing::TraceLevelError,
                      "[KlyMediatorManager::startup] no memory available!");
        return false;
    }
    // Published before the loop, so an early return still leaves the finished pairs within reach
    // of getMediator and destroyAll.
    m_count = count;
    KlyModelContext* modelContext = m_core != nullptr ? m_core->getModelContext() : nullptr;
    KlyCoreContext* coreContext = m_core != nullptr ? m_core->getCoreContext() : nullptr;
    unsigned char const* entries = nullptr;
    unsigned char const* base = nullptr;
    uint32_t streams = 0;
    if (!m_model->getPropertyStreams(entries, base, streams))
    {
        entries = base = nullptr;
        streams = 0;
    }
    // The last argument is the end of the model data, one past its last byte. Without property
    // streams the table is built with a count of 0.
    KlyConstantObjectTable table(entries, base, streams, m_model->getData() + m_model->getSize());
    bool allCreated = true;
    for (uint32_t i = 0; i < count; ++i)
    {
        uint32_t type = 0;
        uint32_t length = 0;
        unsigned char const* stream = nullptr;
        // Marks the pair as typeless until its record has been read; destroyAll looks up no
        // descriptor for this value.
        m_pairs[i].typeIndex = KLY_SM_NONE;
        if (!m_model->readMediator(i, type, length, stream))
        {
            allCreated = false;
            continue;
        }
        m_pairs[i].typeIndex = type;
        StateDescriptor const* descriptor = modelContext != nullptr ? modelContext->getStateDescriptor(type) : nullptr;
        if (descriptor == nullptr)
        {
            // An unbound type: no container, no object.
            allCreated = false;
            continue;
        }
        // One slot per position the type reads (its value properties and
        // its reactions).
        uint16_t properties = klyMediatorPropertySlots(*descriptor);
        KlyPropertyRecord* records = nullptr;
        if (properties > 0)
            records = KlyPropertyContainerImpl::allocateRecords(properties);
        void* block = KlyMemoryManager::allocMem(sizeof(KlyMediatorModel));
        if ((properties > 0 && records == nullptr) || block == nullptr)
        {
            // One of the two allocations may have succeeded, and no container exists yet to take
            // over the records, so both are released here.
            KlyMemoryManager::freeMem(records);
            KlyMemoryManager::freeMem(block);
            klyres::trace(KLY_StateMachine_Manager, kly::tracing::TraceLevelError,
                          "[KlyMediatorManager::startup] no memory available!");
            return false;
        }
        KlyMediatorModel* container = new (block) KlyMediatorModel(static_cast<uint16_t>(type), records, properties);
        // Stored before the stream is interpreted and the state created, so destroyAll releases
        // the container even when the type has no create function.
        m_pairs[i].model = container;
        {
            KlyPropertyContainerFactory factory(coreContext, table);
            uint8_t const* cursor = stream;
            factory.interpretStream(*container, &cursor, length);
        }
        if (descriptor->create == nullptr)
        {
            allCreated = false;
            continue;
        }
        // The state receives the interface of the container, not a copy made here, so the
        // container has to outlive it. The core is set right after creation, before the state can
        // be fetched.
        KlyMediatorState* state = descriptor->create(container->getContainerInterface(), m_core);
        if (state != nullptr)
            state->setCoreRuntime(m_core);
        m_pairs[i].state = state;
    }
    return allCreated;
}

void KlyMediatorManager::stopAll()
{
    // Only stops the states; the pairs stay, so getMediator keeps returning the same objects until
    // destruction.
    for (uint32_t i = 0; i < m_count; ++i)
        if (m_pairs[i].state != nullptr)
            m_pairs[i].state->stop();
}

void KlyMediatorManager::destroyAll()
{
    KlyModelContext* modelContext = m_core != nullptr ? m_core->getModelContext() : nullptr;
    KlyCoreContext* coreContext = m_core != nullptr ? m_core->getCoreContext() : nullptr;
    for (uint32_t i = 0; i < m_count; ++i)
    {
        Pair& pair = m_pairs[i];
        // The pair stores no destroy function, so it is looked up again by the type index that
        // startup recorded.
        StateDescriptor const* descriptor =
            modelContext != nullptr && pair.typeIndex != KLY_SM_NONE ? modelContext->getStateDescriptor(pair.typeIndex)
                                                                     : nullptr;
        if (descriptor != nullptr && pair.state != nullptr)
        {
            // Stopping comes first, while state and container are both whole, because ending a
            // watch still needs the properties.
            pair.state->stop();
            if (descriptor->destroy != nullptr)
                descriptor->destroy(pair.state);
        }
        pair.state = nullptr;
        if (pair.model != nullptr)
        {
            // The properties are released with the core context before the destructor runs; the
            // explicit destructor and freeMem then match the placement new in startup.
            pair.model->destroyProperties(coreContext);
            pair.model->~KlyMediatorModel();
            KlyMemoryManager::freeMem(pair.model);
            pair.model = nullptr;
        }
    }
    KlyMemoryManager::freeMem(m_pairs);
    m_pairs = nullptr;
    // With the count back at 0 a repeated call walks no pairs and getMediator returns null.
    m_count = 0;
}
