#ifndef KLY_MODEL_CONTEXT_IMPL_H
#define KLY_MODEL_CONTEXT_IMPL_H

#include <stdint.h>

#include "KlyModelContext.h"
#include "memory/KlyGrowArray.h"

class KlyDatapool;
class KlyDatapoolAccessImpl;
class KlyResourcerImpl;
class KlyStateMachineModel;

// The model context of one built model (interface 52): what the cores and
// the other plug-ins reach of the model. It binds the model's popup-stack
// type names, special-state type names and function names to the widget
// libraries' descriptors by name (the first library that brings a name
// wins) and answers the function indexes of names.
class KlyModelContextImpl : public KlyModelContext
{
public:
    struct Parts
    {
        uint32_t modelId;
        KlyStateMachineModel* model;
        KlyDatapoolAccessImpl* datapoolAccess;
        KlyViewFactory* viewFactory;
        KlyExternalEventSystemImpl* eventSystem;
        KlyDatapool* datapool;
        KlyResourcerImpl* resourcer;
        KlyDebugDatabase* debugDatabase;
    };

    // A context over the parts; null when it (or one of its name tables)
    // cannot be allocated.
    static KlyModelContextImpl* create(Parts const& parts);
    static void destroy(KlyModelContextImpl* context);

    uint32_t getModelId() override;
    // The model folder, cut to the buffer and always terminated; false
    // without a resourcer or without room for the terminator.
    bool getModelPath(char* buffer, uint32_t size) override;
    void registerPopupStackDescriptor(PopupStackDescriptor const* descriptor) override;
    void registerStateDescriptor(StateDescriptor const* descriptor) override;
    void registerFunctionDescriptor(FunctionDescriptor const* descriptor) override;
    PopupStackDescriptor const* getPopupStackDescriptor(uint32_t index) override;
    StateDescriptor const* getStateDescriptor(uint32_t index) override;
    FunctionDescriptor const* getFunctionDescriptor(uint32_t index) override;
    uint32_t getFunctionIndex(char const* name) override;
    void setFunctionResolver(KlyFunctionResolver const& resolver) override;
    KlyDatapoolAccess* getDatapoolAccess() override;
    KlyExternalEventSystemImpl* getEventSystem() override;
    KlyDatapoolInterface* getDatapool() override;
    KlyResourcer* getResourcer() override;
    KlyDebugDatabase* getDebugDatabase() override;
    KlyViewFactory* getViewFactory() override;
    ~KlyModelContextImpl() override;
    // A core runtime of the user over this model; null when it cannot be
    // allocated.
    KlyCoreRuntime* createCoreRuntime(uint16_t userId, KlyTypeManager* typeManager, KlyWorkLoop* workLoop,
                                      KlySceneConfigurationMap* sceneConfiguration) override;
    void destroyCoreRuntime(KlyCoreRuntime* core) override;

    KlyStateMachineModel* getStateMachineModel() const { return m_parts.model; }
    uint32_t getPopupStackTypeCount() const { return static_cast<uint32_t>(m_popupStacks.size()); }
    uint32_t getStateTypeCount() const { return static_cast<uint32_t>(m_states.size()); }
    uint32_t getFunctionCount() const { return static_cast<uint32_t>(m_functions.size()); }

private:
    struct Entry
    {
        char const* name;
        void const* descriptor;
    };
    typedef kly::memory::GrowArray<Entry> Table;

    explicit KlyModelContextImpl(Parts const& parts);
    bool fillTables();
    static void bind(Table& table, char const* name, void const* descriptor);
    static void const* bound(Table const& table, uint32_t index);

    Parts m_parts;
    KlyFunctionResolver m_resolver;
    Table m_popupStacks;
    Table m_states;
    Table m_functions;
};

#endif
