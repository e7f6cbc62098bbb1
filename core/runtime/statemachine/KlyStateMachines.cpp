/*
 * Gives each main state machine of the model that belongs to the core's user a handle, and owns
 * those handles together with the model's popup stacks. Stacks start as empty table slots and are
 * created on first request through the descriptors of the core's model context. Handles depend on
 * the factory, the mediator manager and the stack table, so these are in place before the first
 * handle is built. Going down runs the other way: the popup-stack managers are told first, then
 * the stacks are cleared or destroyed, and the handles come last.
 */
#include "KlyStateMachines.h"

#include <stdio.h>
#include <new>

#include "KlyCoreDescriptors.h"
#include "KlyCoreRuntime.h"
#include "KlyCoreTraceChannels.h"
#include "KlyInterfaceIds.h"
#include "KlyMainStateMachineHandleImpl.h"
#include "KlyModelContext.h"
#include "KlyPopupStack.h"
#include "KlyPopupStackManagerImpl.h"
#include "KlyResourceTrace.h"
#include "KlyStateMachineConfiguration.h"
#include "KlyStateMachineModel.h"
#include "events/KlyInternalEventSystem.h"
#include "loader/KlyInterfaceToken.h"
#include "memory/KlyMemoryManager.h"

void KlyPopupStackManagerFactory::destroy(KlyPopupStackManager* manager)
{
    if (manager == nullptr)
        return;
    // The manager was built by placement new in a block of KlyMemoryManager, so its destructor is
    // called by hand and the block goes back to the same allocator.
    manager->~KlyPopupStackManager();
    KlyMemoryManager::freeMem(manager);
}

KlyPopupStackManager* KlyPopupStackManagerFactory::create(KlyMainStateMachineHandle* popups, KlyCoreContext* context,
                                                          KlyStateMachineHandle* handle)
{
    void* block = KlyMemoryManager::allocMem(sizeof(KlyPopupStackManagerImpl));
    if (block == nullptr)
        return nullptr;
    return new (block) KlyPopupStackManagerImpl(popups, context, handle);
}

namespace {

void traceAllocation(KlyCoreRuntime* core, char const* prefix)
{
    // Tested first so that the id is looked up and formatted only when the debug level is on.
    if (!KLY_CoreRuntime_StateMachine.isEnabled(kly::tracing::TraceLevelDebug))
        return;
    KlyModelContext* modelContext = core != nullptr ? core->getModelContext() : nullptr;
    // A 32-bit id takes at most eight hex digits and the terminator, 9 of the 16 bytes; model id
    // 31 prints as 1F.
    char id[16];
    snprintf(id, sizeof(id), "%X", modelContext != nullptr ? static_cast<unsigned>(modelContext->getModelId()) : 0u);
    unsigned user = core != nullptr ? core->getUserId() : 0u;
    klyres::trace(KLY_CoreRuntime_StateMachine, kly::tracing::TraceLevelDebug, prefix, id, ":", user);
}

} // namespace

KlyStateMachines::KlyStateMachines(KlyCoreRuntime* core, KlyStateMachineModel const* model,
                                   KlySceneConfigurationMap* configuration)
    : m_model(model), m_mediators(core, model), m_popupStacks(nullptr), m_popupStackCount(0), m_core(core),
      m_started(false)
{
    // Every handle looks the factory up while it is built.
    if (core != nullptr)
        core->registerInterface(&m_factory, KLY_IID_POPUP_STACK_MANAGER_FACTORY, KLY_INTERFACE_TOKEN);
    uint32_t stacks = model != nullptr ? model->getPopupStackCount() : 0u;
    if (stacks != 0)
    {
        // The zeroed slots matter: a null slot means "not created yet" to getPopupStack() and
        // "nothing to destroy" to destroyPopupStack().
        m_popupStacks = static_cast<KlyPopupStack**>(KlyMemoryManager::callocMem(stacks, sizeof(KlyPopupStack*)));
        // Without the table the set runs as one without popup stacks.
        m_popupStackCount = m_popupStacks != nullptr ? stacks : 0u;
    }
    traceAllocation(core, "[KlyStateMachines] Allocating Statemachines of Model 0x");
    if (model == nullptr || core == nullptr)
        return;
    uint16_t user = core->getUserId();
    uint32_t count = model->getStateMachineCount();
    for (uint32_t id = 0; id < count; ++id)
    {
        KlyStateMachineInfo info;
        // A record that can't be read, or one of another kind, gets no handle, so the look-ups by
        // id and by name answer none for it.
        if (!model->readStateMachine(id, info) || info.kind != 1)
            continue;
        uint16_t context = info.context;
        KlySceneConfiguration* entry = findStateMachineConfiguration(configuration, info.name);
        // A configuration entry of the machine's name can move it to another user. Only the low
        // byte of its value counts: 0x102 gives context 2. Without an entry the record's context
        // is compared uncut.
        if (entry != nullptr)
            context = static_cast<uint16_t>(getConfigurationValue(entry, "context", info.context) & 0xFF);
        if (context != user || !model->isStateMachineEnabled(id))
            continue;
        void* block = KlyMemoryManager::allocMem(sizeof(KlyMainStateMachineHandleImpl));
        if (block == nullptr)
            continue;
        KlyMainStateMachineHandleImpl* handle =
            new (block) KlyMainStateMachineHandleImpl(core->getCoreContext(), model, &m_mediators, this, id);
        // Nothing else refers to the new handle yet, so when the array can't grow it is taken down
        // here and the loop goes on with the next machine.
        if (!m_handles.tryAppend(handle))
        {
            handle->~KlyMainStateMachineHandleImpl();
            KlyMemoryManager::freeMem(block);
        }
    }
    traceAllocation(core, "[KlyStateMachines] Allocating Statemachines done of Model 0x");
}

KlyStateMachines::~KlyStateMachines()
{
    // A pass of its own, before any stack goes: destroying one stack can still run rounds in the
    // managers of other handles.
    for (KlyMainStateMachineHandleImpl* handle : m_handles)
        if (KlyPopupStackManager* manager = handle->getPopupStackManager())
            static_cast<KlyPopupStackManagerImpl*>(manager)->beginShutdown();
    // Every stack that was created is destroyed, whoever asked for it, while
    // the handles whose managers hold its popups still exist.
    for (uint32_t number = 0; number < m_popupStackCount; ++number)
        destroyPopupStack(number);
    KlyMemoryManager::freeMem(m_popupStacks);
    // Table and count are reset before the handles go, so a getPopupStack() call during their
    // destruction answers none instead of reading the freed table.
    m_popupStacks = nullptr;
    m_popupStackCount = 0;
    KlyInternalEventSystemImpl* events = m_core != nullptr ? m_core->getEventSystem() : nullptr;
    for (KlyMainStateMachineHandleImpl* handle : m_handles)
    {
        // The subscription ends before the handle is freed; otherwise the event system would keep
        // a pointer to freed memory.
        if (events != nullptr)
            events->Unsubscribe(SubscribeToGroup, 2, 0, handle);
        handle->~KlyMainStateMachineHandleImpl();
        KlyMemoryManager::freeMem(handle);
    }
    m_handles.clear();
}

PopupStackDescriptor const* KlyStateMachines::getPopupStackDescriptor(uint32_t number)
{
    if (m_popupStacks == nullptr || number >= m_popupStackCount)
        return nullptr;
    // The model needs no check here: the count is above zero only when the constructor had a
    // model.
    KlyModelContext* modelContext = m_core != nullptr ? m_core->getModelContext() : nullptr;
    return modelContext != nullptr ? modelContext->getPopupStackDescriptor(m_model->getPopupStackType(number))
                                   : nullptr;
}

void KlyStateMachines::destroyPopupStack(uint32_t number)
{
    // The number must be below m_popupStackCount, as it is in the destructor's loop; it is not
    // checked again.
    KlyPopupStack* stack = m_popupStacks[number];
    if (stack == nullptr)
        return;
    PopupStackDescriptor const* descriptor = getPopupStackDescriptor(number);
    // No manager walks the stack from now on (the rounds that the other
    // stacks' destruction runs would find it freed).
    for (KlyMainStateMachineHandleImpl* handle : m_handles)
        if (KlyPopupStackManager* manager = handle->getPopupStackManager())
            static_cast<KlyPopupStackManagerImpl*>(manager)->forgetStack(stack);
    if (descriptor != nullptr && descriptor->destroy != nullptr)
        descriptor->destroy(stack);
    m_popupStacks[number] = nullptr;
}

KlyPopupStack* KlyStateMachines::getPopupStack(uint32_t number)
{
    // Script numbers arrive unchecked: anything past the table is no stack.
    if (m_popupStacks == nullptr || number >= m_popupStackCount)
        return nullptr;
    if (m_popupStacks[number] == nullptr)
    {
        PopupStackDescriptor const* descriptor = getPopupStackDescriptor(number);
        if (descriptor == nullptr || descriptor->create == nullptr)
        {
            klyres::trace(KLY_CoreRuntime_PopupStackManager, kly::tracing::TraceLevelError,
                          "[KlyPopupStackManagerImpl::KlyPopupStackManagerImpl] Descriptor for Popupstack ", number,
                          " not found");
            return nullptr;
        }
        m_popupStacks[number] = descriptor->create(m_core);
        if (m_popupStacks[number] == nullptr)
            klyres::trace(KLY_CoreRuntime_PopupStackManager, kly::tracing::TraceLevelError,
                          "[KlyPopupStackManagerImpl::KlyPopupStackManagerImpl] Creator of Popupstack ", number,
                          " failed");
    }
    return m_popupStacks[number];
}

// Counts all machines of the model, including those without a handle; getHandleCount() gives the
// allocated ones.
uint32_t KlyStateMachines::getStateMachineCount() const
{
    return m_model != nullptr ? m_model->getStateMachineCount() : 0u;
}

KlyMainStateMachineHandleImpl* KlyStateMachines::findHandle(uint32_t id)
{
    if (id == KLY_SM_NONE)
        return nullptr;
    for (KlyMainStateMachineHandleImpl* handle : m_handles)
        if (handle->getStateMachineId() == id)
            return handle;
    return nullptr;
}

KlyStateMachineHandle* KlyStateMachines::getStateMachineById(uint32_t id)
{
    return findHandle(id);
}

KlyStateMachineHandle* KlyStateMachines::getStateMachineByName(char const* name)
{
    if (m_model == nullptr || name == nullptr)
        return nullptr;
    // findHandle() sorts out both KLY_SM_NONE and machines that have no handle, such as those of
    // another user.
    return findHandle(m_model->findStateMachine(name));
}

// The question goes through getPopupStack(), so asking about a stack that was not used before
// creates it.
bool KlyStateMachines::isDynamicStateMachineActive(uint32_t stateMachine, uint32_t popupStack)
{
    KlyPopupStack* stack = getPopupStack(popupStack);
    return stack != nullptr && stack->contains(stateMachine);
}

bool KlyStateMachines::startup()
{
    // Set before anything starts, so isStarted() already answers true to code that runs during the
    // startup. A false result of the mediators does not keep the handles from starting.
    m_started = true;
    bool result = m_mediators.startup();
    for (KlyMainStateMachineHandleImpl* handle : m_handles)
        handle->startup();
    return result;
}

void KlyStateMachines::shutdown()
{
    m_started = false;
    // Popups that start now could push new ones while the stacks are
    // cleared: none is created or started any more.
    for (KlyMainStateMachineHandleImpl* handle : m_handles)
        if (KlyPopupStackManager* manager = handle->getPopupStackManager())
            static_cast<KlyPopupStackManagerImpl*>(manager)->beginShutdown();
    // Reads the table directly, because getPopupStack() would create the missing stacks just to
    // clear them. The stacks are emptied but stay in the table until the destructor.
    for (uint32_t number = 0; number < m_popupStackCount; ++number)
        if (m_popupStacks[number] != nullptr)
            m_popupStacks[number]->clear();
    for (KlyMainStateMachineHandleImpl* handle : m_handles)
        handle->shutdown();
}
