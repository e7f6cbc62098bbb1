/*
 * Gives the cores and plug-ins one object through which they reach a model's parts. Creation lists
 * the model's type and function names in three tables, in the model's own index order. Widget
 * libraries later register descriptors, which are attached to the entry of the same name, so a
 * lookup by index answers null until a library has brought that name.
 */
#include "KlyModelContextImpl.h"

#include "KlyCoreRuntimeImpl.h"

#include <string.h>
#include <new>

#include "KlyCoreDescriptors.h"
#include "KlyCoreRuntime.h"
#include "KlyDatapool.h"
#include "KlyDatapoolAccessImpl.h"
#include "KlyResourcerImpl.h"
#include "KlyStateMachineModel.h"
#include "memory/KlyMemoryManager.h"

KlyModelContextImpl* KlyModelContextImpl::create(Parts const& parts)
{
    // Storage comes from the memory manager and the object from placement new, so destroy has to
    // call the destructor itself before freeMem; a plain delete would not match.
    void* block = KlyMemoryManager::allocMem(sizeof(KlyModelContextImpl));
    if (block == nullptr)
        return nullptr;
    KlyModelContextImpl* context = new (block) KlyModelContextImpl(parts);
    if (!context->fillTables())
    {
        destroy(context);
        return nullptr;
    }
    return context;
}

void KlyModelContextImpl::destroy(KlyModelContextImpl* context)
{
    if (context == nullptr)
        return;
    context->~KlyModelContextImpl();
    KlyMemoryManager::freeMem(context);
}

KlyModelContextImpl::KlyModelContextImpl(Parts const& parts) : m_parts(parts) {}

// Frees nothing behind m_parts: these are plain pointers whose objects have to live as long as the
// context is asked for them.
KlyModelContextImpl::~KlyModelContextImpl() {}

bool KlyModelContextImpl::fillTables()
{
    KlyStateMachineModel const* model = m_parts.model;
    // Without a model the context is still valid: the tables stay empty and bound answers null for
    // any index.
    if (model == nullptr)
        return true;
    struct List
    {
        Table* table;
        uint32_t count;
        char const* (KlyStateMachineModel::*name)(uint32_t) const;
    };
    List const lists[] = {
        {&m_popupStacks, model->getNamedTypeCount(), &KlyStateMachineModel::getNamedTypeName},
        {&m_states, model->getMediatorTypeCount(), &KlyStateMachineModel::getMediatorTypeName},
        {&m_functions, model->getActionCount(), &KlyStateMachineModel::getActionName},
    };
    for (List const& list : lists)
    {
        if (!list.table->tryReserve(list.count))
            return false;
        for (uint32_t i = 0; i < list.count; ++i)
        {
            // Null names are appended too. Position i in the table has to equal the model's index
            // i; leaving out entry 2 would make index 3 answer the descriptor of index 4.
            Entry e = {(model->*list.name)(i), nullptr};
            if (!list.table->tryAppend(e))
                return false;
        }
    }
    return true;
}

void KlyModelContextImpl::bind(Table& table, char const* name, void const* descriptor)
{
    if (name == nullptr)
        return;
    for (Entry& e : table)
    {
        if (e.name != nullptr && strcmp(e.name, name) == 0)
        {
            // The search ends at the first entry with the name, bound or not: a second library's
            // descriptor for it is dropped, and a name the model lacks is not recorded.
            if (e.descriptor == nullptr)
                e.descriptor = descriptor;
            return;
        }
    }
}

void const* KlyModelContextImpl::bound(Table const& table, uint32_t index)
{
    // With 3 entries, index 3 or the 0xFFFFFFFF that getFunctionIndex answers for an unknown name
    // gives null, as an entry without a descriptor does.
    return index < table.size() ? table[index].descriptor : nullptr;
}

uint32_t KlyModelContextImpl::getModelId()
{
    return m_parts.modelId;
}

bool KlyModelContextImpl::getModelPath(char* buffer, uint32_t size)
{
    if (m_parts.resourcer == nullptr || buffer == nullptr || size == 0)
        return false;
    m_parts.resourcer->getBasePath().getString().toUTF8(buffer, size);
    return true;
}

void KlyModelContextImpl::registerPopupStackDescriptor(PopupStackDescriptor const* descriptor)
{
    if (descriptor != nullptr)
        bind(m_popupStacks, descriptor->name, descriptor);
}

void KlyModelContextImpl::registerStateDescriptor(StateDescriptor const* descriptor)
{
    if (descriptor != nullptr)
        bind(m_states, descriptor->name, descriptor);
}

void KlyModelContextImpl::registerFunctionDescriptor(FunctionDescriptor const* descriptor)
{
    if (descriptor != nullptr)
        bind(m_functions, descriptor->name, descriptor);
}

PopupStackDescriptor const* KlyModelContextImpl::getPopupStackDescriptor(uint32_t index)
{
    return static_cast<PopupStackDescriptor const*>(bound(m_popupStacks, index));
}

StateDescriptor const* KlyModelContextImpl::getStateDescriptor(uint32_t index)
{
    return static_cast<StateDescriptor const*>(bound(m_states, index));
}

FunctionDescriptor const* KlyModelContextImpl::getFunctionDescriptor(uint32_t index)
{
    return static_cast<FunctionDescriptor const*>(bound(m_functions, index));
}

uint32_t KlyModelContextImpl::getFunctionIndex(char const* name)
{
    if (name == nullptr)
        return 0xFFFFFFFFu;
    // The model's own names come first, whether or not a descriptor is bound. A name missing there
    // goes to the resolver, whose answer is passed on unchecked and may lie outside the table.
    for (size_t i = 0; i < m_functions.size(); ++i)
        if (m_functions[i].name != nullptr && strcmp(m_functions[i].name, name) == 0)
            return static_cast<uint32_t>(i);
    if (!m_resolver.isEmpty())
        return m_resolver(name);
    return 0xFFFFFFFFu;
}

void KlyModelContextImpl::setFunctionResolver(KlyFunctionResolver const& resolver)
{
    m_resolver = resolver;
}

KlyDatapoolAccess* KlyModelContextImpl::getDatapoolAccess()
{
    return m_parts.datapoolAccess;
}

KlyExternalEventSystemImpl* KlyModelContextImpl::getEventSystem()
{
    return m_parts.eventSystem;
}

KlyDatapoolInterface* KlyModelContextImpl::getDatapool()
{
    return m_parts.datapool;
}

KlyResourcer* KlyModelContextImpl::getResourcer()
{
    return m_parts.resourcer;
}

KlyDebugDatabase* KlyModelContextImpl::getDebugDatabase()
{
    return m_parts.debugDatabase;
}

KlyViewFactory* KlyModelContextImpl::getViewFactory()
{
    return m_parts.viewFactory;
}

KlyCoreRuntime* KlyModelContextImpl::createCoreRuntime(uint16_t userId, KlyTypeManager* typeManager,
                                                        KlyWorkLoop* workLoop,
                                                        KlySceneConfigurationMap* sceneConfiguration)
{
    // The core keeps using this context, for instance for getEventSystem in its prologue, so the
    // cores have to be destroyed before the context is.
    return KlyCoreRuntimeImpl::create(userId, this, m_parts.model, typeManager, workLoop, sceneConfiguration);
}

void KlyModelContextImpl::destroyCoreRuntime(KlyCoreRuntime* core)
{
    // The cores made here are this plug-in's own.
    KlyCoreRuntimeImpl::destroy(static_cast<KlyCoreRuntimeImpl*>(core));
}
