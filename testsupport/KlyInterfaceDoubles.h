#ifndef KLY_INTERFACE_DOUBLES_H
#define KLY_INTERFACE_DOUBLES_H

// Header-only test doubles of the shared interfaces (core/interfaces). The
// Null* classes answer every operation with nothing (null, 0, false, Failed)
// so a test derives from one and overrides only what it looks at; the others
// record what they are given. They use the standard library and no test
// framework, so test plug-ins can use them too.

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "KlyActionInterpreter.h"
#include "KlyAnimator.h"
#include "KlyChildlessWidgetModel.h"
#include "KlyCoreContext.h"
#include "KlyCoreRuntime.h"
#include "KlyCoreTimer.h"
#include "KlyDebugDatabase.h"
#include "KlyFocusManager.h"
#include "KlyModelContext.h"
#include "KlyPlaceholderResolver.h"
#include "KlyPropertyContainer.h"
#include "KlyRemoteFramebuffer.h"
#include "KlyRendererDisplay.h"
#include "KlySceneListener.h"
#include "KlySceneRoot.h"
#include "KlyServiceMapper.h"
#include "KlyTouchConfigMapper.h"
#include "KlyViewManager.h"
#include "KlyWidgetImplementation.h"
#include "KlyWidgetLibrary.h"
#include "KlyWidgetModel.h"
#include "loader/KlyPluginLoader.h"
#include "workloop/KlyWorkLoop.h"
#include "container/KlyChunkData.h"
#include "events/KlyEvent.h"
#include "params/KlyParameterStack.h"

namespace klytest {

// --- Model runtime --------------------------------------------------------------

// An interpreter that records every execution and runs `script` (when set)
// for it with the code and the operand stack; without a script an execution
// succeeds.
class FakeActionInterpreter : public KlyActionInterpreter
{
public:
    // The code bytes are a copy, so a test can compare them after the caller's buffer is gone. The
    // resolver and context are kept as bare pointers and are only good while the caller's objects
    // live.
    struct Call
    {
        std::vector<uint8_t> code;
        uint32_t startOffset;
        KlyPlaceholderResolver* resolver;
        KlyCoreContext* context;
    };
    // The return value becomes the result of the execute() that takes a byte pointer. The form
    // that takes chunk data returns nothing and drops it.
    typedef std::function<bool(std::vector<uint8_t> const& code, KlyParameterStackImpl& stack)> Script;

    // Builds two separate stacks over the same type manager. Scripts are handed the operand stack
    // only; the environment stack is reached through environmentStack().
    explicit FakeActionInterpreter(KlyTypeManager& types) : m_operands(types), m_environment(types) {}

    bool resolvePlaceholder(uint32_t, KlyParameterStackImpl&) override { return false; }
    bool execute(uint8_t const* code, uint32_t length, KlyPlaceholderResolver* resolver,
                 KlyCoreContext* context) override
    {
        // Recorded before the script runs, so an execution whose script fails is still listed.
        // This form has no start offset, so the call notes 0.
        calls.push_back(Call{std::vector<uint8_t>(code, code + length), 0, resolver, context});
        return script ? script(calls.back().code, m_operands) : true;
    }
    void execute(KlyChunkData const& data, uint32_t startOffset, KlyPlaceholderResolver* resolver,
                 KlyCoreContext* context) override
    {
        // The chunk data is copied into one contiguous buffer first, so that scripts see a plain
        // byte vector whichever form of execute() was called.
        std::vector<uint8_t> bytes(data.GetSize());
        // An empty vector may return a null data() pointer, and there is nothing to copy then.
        if (!bytes.empty())
            data.ToBuffer(bytes.data(), static_cast<unsigned>(bytes.size()));
        // Scripts and tests see only the bytes from startOffset on. Of 10 bytes with startOffset
        // 4, the last 6 are kept; with startOffset 10 or more the recorded code is empty. The
        // comparison also keeps the erase from running past the end of the vector.
        if (startOffset < bytes.size())
            bytes.erase(bytes.begin(), bytes.begin() + startOffset);
        else
            bytes.clear();
        calls.push_back(Call{bytes, startOffset, resolver, context});
        if (script)
            script(calls.back().code, m_operands);
    }
    // Gives the same stack that scripts receive, so a test can push operands before an execution
    // and read what the script left there afterwards.
    KlyParameterStackImpl& operandStack() override { return m_operands; }
    KlyParameterStackImpl& environmentStack() override { return m_environment; }

    // May stay empty. Both forms of execute() test it first, because calling an empty
    // std::function throws.
    Script script;
    std::vector<Call> calls;

private:
    KlyParameterStackImpl m_operands;
    KlyParameterStackImpl m_environment;
};

// A debug database in memory: string entries by index and records by id
// and kind. lookup hands out each record's bytes with their count, so a
// record that is too short or a text without its terminator behaves as in
// a truncated file.
class FakeDebugDatabase : public KlyDebugDatabase
{
public:
    // The path is ignored and the answer is the number of records present at that moment, so a
    // test that needs a non-zero result has to add a record before the database is opened.
    uint32_t open(KlyPath const&) override { return static_cast<uint32_t>(records.size()); }
    // Finds a record by the exact pair of id and kind; the same id can hold a record of each kind.
    // The alignment is noted for the test but has no effect on the address returned.
    void const* lookup(uint32_t id, uint32_t kind, uint32_t alignment, uint32_t* size) override
    {
        // Noted before the search, so lookups that find nothing are listed as well.
        lookups.push_back({id, kind, alignment});
        // The size is zeroed first, so a caller that reads it after a failed lookup sees 0 and not
        // a leftover value. Callers may pass null when they don't need it.
        if (size != nullptr)
            *size = 0;
        auto it = records.find(std::make_pair(id, kind));
        // Id 0 finds nothing, even if a test has stored a record under it.
        if (id == 0 || it == records.end())
            return nullptr;
        // The count is the stored vector's length and is not checked against what the kind needs.
        // The address returned below points into that vector: adding other records leaves it
        // valid, but changing or removing this record can invalidate it.
        if (size != nullptr)
            *size = static_cast<uint32_t>(it->second.size());
        // A record without bytes still has an address, as in a file.
        return it->second.empty() ? static_cast<void const*>(&it->second) : it->second.data();
    }
    char const* getEntry(uint32_t index) override
    {
        // A missing index gives null, while an entry with empty text gives a valid pointer to a
        // terminator. The pointer refers to the stored string and lasts until that entry is
        // changed or removed.
        auto it = entries.find(index);
        return it != entries.end() ? it->second.c_str() : nullptr;
    }

    // A kind-0 text record with its terminator.
    void setText(uint32_t id, std::string const& text)
    {
        // Creates the record or replaces an existing one with the same id. The text "ab" is stored
        // as three bytes, so lookup reports a size of 3. For a text without its terminator a test
        // writes to `records` directly.
        std::vector<uint8_t>& r = records[std::make_pair(id, 0u)];
        r.assign(text.begin(), text.end());
        r.push_back(0);
    }
    // A kind-1 report location record.
    void setLocation(uint32_t id, uint32_t word0, uint32_t word1)
    {
        std::vector<uint8_t>& r = records[std::make_pair(id, 1u)];
        // Eight bytes hold the two words: word0 at offset 0 and word1 at offset 4, in the byte
        // order of the machine running the test. Both are overwritten in full, so nothing of an
        // earlier record of that length remains.
        r.resize(8);
        memcpy(r.data(), &word0, 4);
        memcpy(r.data() + 4, &word1, 4);
    }

    struct Lookup
    {
        uint32_t id, kind, alignment;
    };
    // Serves getEntry() only. lookup() reads `records`, so a text set in one of the two maps is
    // not found through the other.
    std::map<uint32_t, std::string> entries;
    std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> records;
    std::vector<Lookup> lookups;
};

// A core runtime that keeps an interface registry, a core context (whose
// coreRuntime points back to it) and a running flag; the rest does nothing.
class StubCoreRuntime : public KlyCoreRuntime
{
public:
    // The context id is the user id with bit 0x100 set, so user 1 gets context 0x101 (257) and a
    // test can tell which of the two ids was used. For a user id that already has that bit, both
    // are the same.
    explicit StubCoreRuntime(uint16_t userId = 1, KlyTypeManager* types = nullptr) : m_typeManager(types)
    {
        context.userId = userId;
        context.contextId = static_cast<uint16_t>(userId | 0x100u);
        context.coreRuntime = this;
        context.typeManager = types;
    }

    // Like the other getters that read from `context`, this looks at the field on each call, so a
    // test can fill in the context after construction and the runtime answers with the new value.
    KlyModelContext* getModelContext() override { return context.modelContext; }
    void start() override { running = true; }
    void shutdown() override { running = false; }
    // Kept but not called: shutdown() only clears the running flag.
    void setShutdownHook(KlyFunctor0<void> const& hook) override { m_shutdownHook = hook; }
    uint16_t getUserId() override { return context.userId; }
    uint16_t getContextId() override { return context.contextId; }
    KlyStateMachineHandle* getStateMachineById(uint32_t) override { return nullptr; }
    KlyStateMachineHandle* getStateMachineByName(char const*) override { return nullptr; }
    uint32_t getStateMachineCount() override { return 0; }
    bool isDynamicStateMachineActive(uint32_t, uint32_t) override { return false; }
    // Keeps a copy of the record; registering the same id again replaces the earlier one.
    void registerUserAction(uint32_t id, KlyActionRecord const& record) override { userActions[id] = record; }
    KlyUserActionRegistry* getUserActionRegistry() override { return context.userActionRegistry; }
    KlyWorkLoop* getWorkLoop() override { return nullptr; }
    KlyDatapoolAccess* getDatapoolAccess() override { return context.datapoolAccess; }
    KlyFunctor2<void, uint32_t const*, unsigned> const& getDatapoolHandler() override { return m_datapoolHandler; }
    KlyInternalEventSystemImpl* getEventSystem() override { return context.internalEventSystem; }
    KlyEventSystem* getCoreEventSystem() override { return context.coreEventSystem; }
    KlyFunctor1<void, KlyEventHandle> const& getExternalEventHandler() override { return m_externalHandler; }
    void processUpdates(KlyFunctor0<void> const& callback) override
    {
        // The empty functor is tested so that a caller may pass none. The step is counted after
        // the callback, so a callback that reads `steps` sees the count without the current
        // update.
        if (!callback.isEmpty())
            callback();
        ++steps;
    }
    void processStep() override { ++steps; }
    bool registerInterface(void* object, uint32_t id, uint32_t token) override
    {
        // There is one slot per id, and the token is part of its value, not of the key.
        // Registering id 5 with token 1 and then with token 2 leaves only the second object, and
        // the call succeeds both times.
        registry[id] = std::make_pair(token, object);
        return true;
    }
    void* getInterface(uint32_t id, uint32_t token) override
    {
        auto it = registry.find(id);
        // An id that is registered under another token gives null, just as an unknown id does. A
        // caller that asks with an outdated token therefore does not get an object of the wrong
        // version.
        return it != registry.end() && it->second.first == token ? it->second.second : nullptr;
    }
    KlyCoreContext* getCoreContext() override { return &context; }
    uint32_t requestProcessingStep() override
    {
        // Requests are counted even when the runtime is stopped; the result is then 0. Nothing is
        // processed here, so a test that wants the step has to call processStep() or
        // processUpdates().
        ++stepRequests;
        return running ? 1u : 0u;
    }
    // Returns the manager given to the constructor, not the one in the context. A test that
    // replaces context.typeManager later still gets the first one here.
    KlyTypeManager* getTypeManager() override { return m_typeManager; }

    KlyCoreContext context;
    bool running = false;
    unsigned steps = 0;
    unsigned stepRequests = 0;
    // Interface id to its token and object, filled by registerInterface(). The objects are not
    // owned.
    std::map<uint32_t, std::pair<uint32_t, void*>> registry;
    std::map<uint32_t, KlyActionRecord> userActions;

private:
    KlyTypeManager* m_typeManager;
    KlyFunctor0<void> m_shutdownHook;
    // This functor and the next one exist so that their getters have an object to return a
    // reference to. Nothing in this class assigns them, so they stay as constructed.
    KlyFunctor2<void, uint32_t const*, unsigned> m_datapoolHandler;
    KlyFunctor1<void, KlyEventHandle> m_externalHandler;
};

// Descriptors and the function resolver are dropped on registration, so a later query by id still
// gives null. A test that needs one found has to override the matching getter.
class NullModelContext : public KlyModelContext
{
public:
    uint32_t getModelId() override { return 0; }
    bool getModelPath(char*, uint32_t) override { return false; }
    void registerPopupStackDescriptor(PopupStackDescriptor const*) override {}
    void registerStateDescriptor(StateDescriptor const*) override {}
    void registerFunctionDescriptor(FunctionDescriptor const*) override {}
    PopupStackDescriptor const* getPopupStackDescriptor(uint32_t) override { return nullptr; }
    StateDescriptor const* getStateDescriptor(uint32_t) override { return nullptr; }
    FunctionDescriptor const* getFunctionDescriptor(uint32_t) override { return nullptr; }
    // The "nothing" answer here is the largest uint32_t and not 0, since 0 would read as the index
    // of the first function.
    uint32_t getFunctionIndex(char const*) override { return 0xFFFFFFFFu; }
    void setFunctionResolver(KlyFunctionResolver const&) override {}
    KlyDatapoolAccess* getDatapoolAccess() override { return nullptr; }
    KlyExternalEventSystemImpl* getEventSystem() override { return nullptr; }
    KlyDatapoolInterface* getDatapool() override { return nullptr; }
    KlyResourcer* getResourcer() override { return nullptr; }
    KlyDebugDatabase* getDebugDatabase() override { return nullptr; }
    KlyViewFactory* getViewFactory() override { return nullptr; }
    KlyCoreRuntime* createCoreRuntime(uint16_t, KlyTypeManager*, KlyWorkLoop*, KlySceneConfigurationMap*) override
    {
        return nullptr;
    }
    void destroyCoreRuntime(KlyCoreRuntime*) override {}
};

// Timers are accepted and forgotten: no callback runs and no event is sent, so code that waits for
// a timeout does not get past that point with this double.
class NullCoreTimer : public KlyCoreTimer
{
public:
    uint32_t createTimer(uint32_t, KlyFunctor0<void> const&) override { return 0; }
    uint32_t createPeriodicTimer(uint32_t, KlyFunctor0<void> const&) override { return 0; }
    void createTimerEvent(uint32_t, KlyEventHandle const&) override {}
    void cancelTimerEvents(uint32_t, uint32_t) override {}
    // Writes 0 into the caller's variable, the same value that createTimer() hands out here, so a
    // cancelled cookie looks like one that was just created.
    void cancelTimer(uint32_t& cookie) override { cookie = 0; }
    bool isTimerPending(uint32_t) override { return false; }
    void executeTimeouts() override {}
    void setRoundFinishedHook(KlyFunctor0<void> const&) override {}
};

// Records the placeholders it was asked for and answers `answer`.
class RecordingPlaceholderResolver : public KlyPlaceholderResolver
{
public:
    bool resolvePlaceholder(uint32_t id, KlyParameterStackImpl&) override
    {
        // Ids are kept in the order asked, repeats included. The parameter stack is left
        // untouched, so a test that answers true for a placeholder with a value has to push that
        // value in an override.
        asked.push_back(id);
        return answer;
    }
    bool answer = false;
    std::vector<uint32_t> asked;
};

// --- Property containers and widgets ------------------------------------------

// The list operations that both fakes refuse: inserting, appending and the
// object forms of reading and writing list elements.
#define KLYTEST_FAILING_LIST_ELEMENT_OPERATIONS                                                                     \
    KlyPropertyStatus insertListValue(KlyCoreContext*, uint16_t, uint32_t, uint32_t, void const*, uint32_t)         \
        override                                                                                                    \
    {                                                                                                               \
        return KlyPropertyStatus::Failed;                                                                           \
    }                                                                                                               \
    KlyPropertyStatus appendListValue(KlyCoreContext*, uint16_t, uint32_t, void const*, uint32_t) override          \
    {                                                                                                               \
        return KlyPropertyStatus::Failed;                                                                           \
    }                                                                                                               \
    KlyPropertyStatus readListObject(KlyCoreContext*, uint16_t, uint32_t, uint32_t, void*) override                 \
    {                                                                                                               \
        return KlyPropertyStatus::Failed;                                                                           \
    }                                                                                                               \
    KlyPropertyStatus writeListObject(KlyCoreContext*, uint16_t, uint32_t, uint32_t, void const*) override          \
    {                                                                                                               \
        return KlyPropertyStatus::Failed;                                                                           \
    }                                                                                                               \
    KlyPropertyStatus insertListObject(KlyCoreContext*, uint16_t, uint32_t, uint32_t, void const*) override         \
    {                                                                                                               \
        return KlyPropertyStatus::Failed;                                                                           \
    }                                                                                                               \
    KlyPropertyStatus appendListObject(KlyCoreContext*, uint16_t, uint32_t, void const*) override                   \
    {                                                                                                               \
        return KlyPropertyStatus::Failed;                                                                           \
    }

// A macro and not a base class, because the three classes that use it derive from different
// interfaces and each needs its own overrides of the same functions. Reads fail without writing to
// their output arguments, so a caller must not use a buffer or size after a Failed result. The
// property type is the exception among the empty answers: it is a fixed 41. The macro is undefined
// after its last use, so it does not reach the files that include this header.
#define KLYTEST_NULL_PROPERTY_CONTAINER_OPERATIONS                                                                 \
    void getPropertyName(kly::container::String&, KlyCoreContext* const*, uint16_t) override {}                      \
    void getPropertyName(kly::container::String&, KlyCoreContext*, uint16_t) override {}                             \
    uint32_t getDebugId() override { return 0; }                                                                     \
    char const* getDebugPropertyName(KlyCoreContext*, uint16_t) override { return nullptr; }                         \
    uint64_t getDebugLocation(KlyCoreContext*) override { return 0; }                                                \
    uint16_t getPropertyCount() override { return 0; }                                                               \
    uint16_t getId() override { return 0; }                                                                          \
    bool subscribe(KlyCoreContext*, uint16_t, uintptr_t, KlyFunctor0<void> const&, bool) override { return false; }  \
    void removeObserver(KlyCoreContext*, uint16_t, uintptr_t) override {}                                            \
    bool isPropertyValid(uint16_t) override { return false; }                                                        \
    bool reservedQuery(uint32_t, uint32_t) override { return false; }                                                \
    bool observe(KlyCoreContext*, uint16_t, uint32_t) override { return false; }                                     \
    KlyPropertyStatus readValue(KlyCoreContext*, uint16_t, uint32_t, void*, uint32_t) override                      \
    {                                                                                                                \
        return KlyPropertyStatus::Failed;                                                                            \
    }                                                                                                                \
    KlyPropertyStatus getValueSize(KlyCoreContext*, uint16_t, uint32_t, uint32_t&) override                         \
    {                                                                                                                \
        return KlyPropertyStatus::Failed;                                                                            \
    }                                                                                                                \
    KlyPropertyStatus writeValue(KlyCoreContext*, uint16_t, uint32_t, void const*, uint32_t) override               \
    {                                                                                                                \
        return KlyPropertyStatus::Failed;                                                                            \
    }                                                                                                                \
    KlyPropertyStatus readObject(KlyCoreContext*, uint16_t, uint32_t, void*) override                               \
    {                                                                                                                \
        return KlyPropertyStatus::Failed;                                                                            \
    }                                                                                                                \
    KlyPropertyStatus writeObject(KlyCoreContext*, uint16_t, uint32_t, void const*) override                        \
    {                                                                                                                \
        return KlyPropertyStatus::Failed;                                                                            \
    }                                                                                                                \
    KlyPropertyStatus removeListElements(KlyCoreContext*, uint16_t, uint32_t, uint32_t) override                    \
    {                                                                                                                \
        return KlyPropertyStatus::Failed;                                                                            \
    }                                                                                                                \
    KlyPropertyStatus clearList(KlyCoreContext*, uint16_t) override { return KlyPropertyStatus::Failed; }            \
    KlyPropertyStatus getListLength(KlyCoreContext*, uint16_t, uint32_t&) override                                  \
    {                                                                                                                \
        return KlyPropertyStatus::Failed;                                                                            \
    }                                                                                                                \
    KlyPropertyStatus readListValue(KlyCoreContext*, uint16_t, uint32_t, uint32_t, void*, uint32_t) override        \
    {                                                                                                                \
        return KlyPropertyStatus::Failed;                                                                            \
    }                                                                                                                \
    KlyPropertyStatus getListElementSize(KlyCoreContext*, uint16_t, uint32_t, uint32_t, uint32_t&) override         \
    {                                                                                                                \
        return KlyPropertyStatus::Failed;                                                                            \
    }                                                                                                                \
    KlyPropertyStatus writeListValue(KlyCoreContext*, uint16_t, uint32_t, uint32_t, void const*, uint32_t) override \
    {                                                                                                                \
        return KlyPropertyStatus::Failed;                                                                            \
    }                                                                                                                \
    KLYTEST_FAILING_LIST_ELEMENT_OPERATIONS                                                                         \
    uint32_t getPropertyType(KlyCoreContext*, uint16_t) override { return 41; }                                      \
    KlyPropertyStatus execute(KlyCoreContext*, uint16_t) override { return KlyPropertyStatus::Failed; }

class NullPropertyContainer : public KlyPropertyContainer
{
public:
    KLYTEST_NULL_PROPERTY_CONTAINER_OPERATIONS
};

// Adds the widget and implementation accessors to the shared empty property operations.
// setImplementation() keeps nothing, so getImplementation() stays null after it.
class NullWidgetFeatureModel : public KlyWidgetFeatureModel
{
public:
    KLYTEST_NULL_PROPERTY_CONTAINER_OPERATIONS
    KlyWidgetModel* getWidget() override { return nullptr; }
    KlyWidgetImplementation* getImplementation() override { return nullptr; }
    void setImplementation(KlyWidgetImplementation*) override {}
};

// Overrides only the property operations; the child-related part of the widget interface is left
// to KlyChildlessWidgetModel.
class NullWidgetModel : public KlyChildlessWidgetModel
{
public:
    KLYTEST_NULL_PROPERTY_CONTAINER_OPERATIONS
};

#undef KLYTEST_NULL_PROPERTY_CONTAINER_OPERATIONS

// Records the notifications it gets, in order.
class RecordingWidgetImplementation : public KlyWidgetImplementation
{
public:
    // The three notifications share one list, so a test can check their order relative to each
    // other. The record is kept as a pointer: a test can compare its identity, but must not read
    // through it once the record is gone.
    void init(KlyCreationRecord const* record) override { calls.push_back({"init", record}); }
    void prepare(KlyCreationRecord const* record) override { calls.push_back({"prepare", record}); }
    void prepareForDeletion(KlyCreationRecord const* record) override
    {
        calls.push_back({"prepareForDeletion", record});
    }
    std::vector<std::pair<std::string, KlyCreationRecord const*>> calls;
};

// setStateMachine() drops the handle and getStateMachine() answers null. A test that needs the
// pair to work together uses a double that stores it.
class NullViewManager : public KlyViewManager
{
public:
    void enterView(uint16_t) override {}
    void leaveView(uint16_t) override {}
    KlyWidgetModel* getWidget() override { return nullptr; }
    KlyWidgetModel* getCurrentView() override { return nullptr; }
    void setStateMachine(KlyStateMachineHandle*) override {}
    KlyStateMachineHandle* getStateMachine() override { return nullptr; }
};

// Records every notification as "<operation> <widget address>".
class RecordingSceneListener : public KlySceneListener
{
public:
    void widgetShown(KlyWidgetModel* w, KlyCreationRecord const* r) override { note("shown", w, r); }
    void widgetAdded(KlyWidgetModel* w, KlyCreationRecord const* r) override { note("added", w, r); }
    void widgetHidden(KlyWidgetModel* w, KlyCreationRecord const* r) override { note("hidden", w, r); }
    void widgetRemoved(KlyWidgetModel* w, KlyCreationRecord const* r) override { note("removed", w, r); }
    void widgetReordered(KlyWidgetModel* w, KlyCreationRecord const* r) override { note("reordered", w, r); }

    // One notification with its parts kept separate, so a test can compare the widget and record
    // pointers directly instead of parsing a text. `what` holds the short word passed to note(),
    // such as "shown" or "removed".
    struct Note
    {
        std::string what;
        KlyWidgetModel* widget;
        KlyCreationRecord const* record;
    };
    // All five notifications in the order they arrived, which lets a test check, for example, that
    // a widget was hidden before it was removed.
    std::vector<Note> notes;

private:
    void note(char const* what, KlyWidgetModel* w, KlyCreationRecord const* r) { notes.push_back({what, w, r}); }
};

// Has one piece of real state, the creation record. The widget context, renderer link and touch
// resolver all live in it, so a test can set them through the record or, for the last two, through
// the setters. Listeners, dialogs, the focus manager and the animator are dropped when they are
// set.
class NullSceneRoot : public KlySceneRoot
{
public:
    KlyCoreContext* getWidgetContext() override { return record.widgetContext; }
    KlyCreationRecord* getCreationRecord() override { return &record; }
    int32_t getSceneId() override { return 0; }
    KlyViewManager* createDialog(KlyStateMachineHandle*, KlyCoreContext*) override { return nullptr; }
    void closeDialog(KlyViewManager*) override {}
    void setDialogs(KlyViewManager* const*, uint32_t) override {}
    uint32_t handleRound() override { return 0; }
    void shutdownScene() override {}
    KlyInternalEventSystemImpl* getEventSystem() override { return nullptr; }
    // Answers false and keeps no callback, so code that depends on lifetime events gets none from
    // this scene.
    bool subscribeLifetime(KlyWidgetModel*, void const*, KlyFunctor1<void, KlyEventHandle> const&) override
    {
        return false;
    }
    void unsubscribeLifetime(KlyWidgetModel*, void const*) override {}
    void add(KlyWidgetModel*) override {}
    void show(KlyWidgetModel*) override {}
    void reordered(KlyWidgetModel*) override {}
    void hide(KlyWidgetModel*) override {}
    void remove(KlyWidgetModel*) override {}
    KlyWidgetModel* getWidget() override { return nullptr; }
    KlyWidgetModel* getSceneWidget() override { return nullptr; }
    void addSceneListener(KlySceneListener*) override {}
    bool removeSceneListener(KlySceneListener*) override { return false; }
    void setConfiguration(KlySceneConfiguration*) override {}
    KlySceneConfiguration* getConfiguration() override { return nullptr; }
    void setExtension(void*) override {}
    void* getExtension() override { return nullptr; }
    void setFocusManager(KlyFocusManager*) override {}
    KlyFocusManager* getFocusManager() override { return nullptr; }
    // Stored in the creation record, so code that holds the record sees the link too, not only
    // code that asks the scene root.
    void setRendererLink(void* link) override { record.rendererLink = link; }
    void* getRendererLink() override { return record.rendererLink; }
    void setTouchResolver(void* resolver) override { record.touchResolver = resolver; }
    void setAnimator(KlyAnimator*) override {}
    KlyAnimator* getAnimator() override { return nullptr; }
    void setFocusedWidget(KlyWidgetModel*, KlyCreationRecord const*) override {}
    KlyWidgetModel* getFocusedWidget() override { return nullptr; }
    uint32_t callSceneCallback() override { return 0; }
    void setSceneCallback(KlyFunctor0<uint32_t> const&) override {}
    uint32_t getDialogCount() override { return 0; }
    KlyViewManager* getDialog(uint32_t) override { return nullptr; }
    uint32_t handleDialogRound() override { return 0; }

    // Handed out by address from getCreationRecord(), so it must not be used after this scene root
    // is destroyed. Changes made through that pointer show up in the getters above.
    KlyCreationRecord record;
};

// Each descriptor query goes through none(), which reports an empty list. A derived test library
// overrides the one query it needs and the rest still add nothing.
class NullWidgetLibrary : public KlyWidgetLibrary
{
public:
    FunctionDescriptor const* getFunctionDescriptors(uint32_t& count) override { return none<FunctionDescriptor>(count); }
    PopupStackDescriptor const* getPopupStackDescriptors(uint32_t& count) override
    {
        return none<PopupStackDescriptor>(count);
    }
    StateDescriptor const* getStateDescriptors(uint32_t& count) override { return none<StateDescriptor>(count); }
    WidgetTypeDescriptor const* getWidgetTypeDescriptors(uint32_t& count) override
    {
        return none<WidgetTypeDescriptor>(count);
    }
    FeatureDescriptor const* getFeatureDescriptors(uint32_t& count) override { return none<FeatureDescriptor>(count); }
    KlyResourceDescriptor const* getResourceDescriptors(uint32_t& count) override
    {
        return none<KlyResourceDescriptor>(count);
    }
    // Succeeds, unlike most Null answers: a library without descriptors has no types that could
    // fail to resolve.
    bool ResolveTypes(KlyTypeManager*) override { return true; }

private:
    template <typename T>
    static T const* none(uint32_t& count)
    {
        // The count has to be written along with the null result, because callers pass a variable
        // that may be uninitialised and use it as a loop bound.
        count = 0;
        return nullptr;
    }
};

// --- Animator, focus and touch configuration ------------------------------------

// An animator whose animations complete only when the test says so: play
// keeps the completion callback, complete() calls it. Every call is noted as
// "<operation> <widget address>".
class FakeAnimator : public KlyAnimator
{
public:
    // Starting is always accepted. Playing the same animation twice adds two entries, each with
    // its own completion, and it takes two calls of complete() to end both.
    bool play(KlyWidgetModel* animation, CompletionCallback const& completion) override
    {
        note("play", animation);
        // The entry is added before the subscription below, so a lifetime callback finds the
        // animation already in the list.
        running.push_back(std::make_pair(animation, completion));
        // With a scene, an animation whose widget leaves the scene ends there
        // with its completion, as the widget set's animator does: nothing
        // calls back into an owner destroyed with that widget.
        if (scene != nullptr)
        {
            // The callback keeps a plain pointer to this animator, so the scene must not deliver
            // it after the animator is destroyed. If the animation has already ended by then,
            // complete() finds no entry and does nothing.
            FakeAnimator* self = this;
            scene->subscribeLifetime(animation, this,
                                     KlyFunctor1<void, KlyEventHandle>::fromCallable(
                                         [self, animation](KlyEventHandle) { self->complete(animation); }));
        }
        return true;
    }
    // The three forms of cancelling differ only in the name they note; what happens to the
    // animation is the same and is decided by completeOnCancel.
    bool cancel(KlyWidgetModel* animation) override { return end("cancel", animation); }
    bool cancelEnd(KlyWidgetModel* animation) override { return end("cancelEnd", animation); }
    bool cancelReset(KlyWidgetModel* animation) override { return end("cancelReset", animation); }
    // Noted by name alone, with no widget address, in the same list as the other calls. A test can
    // thus check that a flush came after the plays and cancels it belongs to.
    void flushCommands() override { calls.push_back("flushCommands"); }

    // Completes the animation (the oldest running one when null); false when
    // it is not running.
    bool complete(KlyWidgetModel* animation = nullptr)
    {
        // play() appends at the end, so searching from the front finds the oldest match.
        for (size_t i = 0; i < running.size(); ++i)
        {
            if (animation == nullptr || running[i].first == animation)
            {
                // The entry is copied and removed before its callback runs. The callback may play
                // or cancel animations and so change the list, which would break a reference into
                // it; and a cancel of the same animation from inside the callback does not run
                // this completion again.
                std::pair<KlyWidgetModel*, CompletionCallback> entry = running[i];
                running.erase(running.begin() + static_cast<long>(i));
                entry.second(entry.first);
                return true;
            }
        }
        return false;
    }
    // Completes every running animation.
    void completeAll()
    {
        // Each round completes the oldest entry, including those that callbacks add on the way. A
        // callback that always plays another animation keeps this loop going for ever, so such a
        // test should call complete() step by step.
        while (complete())
        {
        }
    }

    // Cancelling ends the animation and calls its completion, as the widget
    // set's animator does when it applies the command.
    bool completeOnCancel = true;
    // Optional and not owned. It is read when play() is called, so it has to be set before that;
    // animations already running are not subscribed afterwards.
    KlySceneRoot* scene = nullptr;
    std::vector<std::string> calls;
    // The animations that have been played and not yet ended, oldest first. A test can read it to
    // see what is still pending.
    std::vector<std::pair<KlyWidgetModel*, CompletionCallback>> running;

private:
    void note(char const* what, KlyWidgetModel* w)
    {
        // The text of a %p address depends on the platform, so a test should build its expected
        // string with the same format. snprintf limits the text to the buffer; the longest name
        // used here, "cancelReset", fits with its address.
        char buffer[64];
        snprintf(buffer, sizeof buffer, "%s %p", what, static_cast<void*>(w));
        calls.push_back(buffer);
    }
    bool end(char const* what, KlyWidgetModel* animation)
    {
        note(what, animation);
        // With the flag cleared, a cancelled animation stays in the running list until the test
        // completes it, which imitates a command that has not been applied yet. The call reports
        // true in both cases, and also when the animation was not running.
        if (completeOnCancel)
            complete(animation);
        return true;
    }
};

// Keeps the focused widget it is given (any widget; it checks no feature).
class RecordingFocusManager : public KlyFocusManager
{
public:
    KlyWidgetModel* getFocusedWidget() override { return focused; }
    void setFocusedWidget(KlyWidgetModel* widget) override
    {
        // Null is stored like any widget and so clears the focus. The counter rises on each call,
        // even when the widget is the same as before, so a test can detect needless focus changes.
        focused = widget;
        ++setCount;
    }
    void registerPolicy(uint16_t, KlyFocusPolicy*) override {}
    bool isWidgetOnFocusPath(KlyWidgetModel*) override { return false; }
    bool isWidgetChildOfFocusedWidget(KlyWidgetModel*) override { return false; }
    void evaluateTree(KlyWidgetModel*) override {}
    void stepUpInHierarchy(KlyWidgetModel*, int32_t) override {}
    void resolveFocus(KlyWidgetModel*) override {}
    virtual ~RecordingFocusManager() {}

    KlyWidgetModel* focused = nullptr;
    unsigned setCount = 0;
};

// A touch configuration mapper over a std::map with the default {2, 40}.
class MapTouchConfigMapper : public TouchConfigMapper
{
public:
    TouchConfiguration const* get(uint32_t displayId) override
    {
        std::map<uint32_t, TouchConfiguration>::const_iterator it = configurations.find(displayId);
        // The result is never null. It points at the stored value and not at a copy: a later set()
        // for the same display changes what an earlier caller sees, and a change to
        // defaultConfiguration reaches each display that has no entry.
        return it == configurations.end() ? &defaultConfiguration : &it->second;
    }
    void set(uint32_t displayId, TouchConfiguration const* configuration) override
    {
        // Null is ignored, so an earlier configuration of that display stays in force; this call
        // cannot reset it to the default. Otherwise the value is copied and the caller's object
        // may go away.
        if (configuration != nullptr)
            configurations[displayId] = *configuration;
    }
    virtual ~MapTouchConfigMapper() {}

    TouchConfiguration defaultConfiguration = {2, 40};
    std::map<uint32_t, TouchConfiguration> configurations;
};

// --- Displays and the remote frame buffer ---------------------------------------

class NullRendererDisplay : public KlyRendererDisplay
{
public:
    bool isCreated() override { return false; }
    void requestClose() override {}
    void release() override {}
    void onFrame() override {}
    // Answers false and leaves the buffer unwritten, so a caller must look at the result before it
    // reads the value.
    bool getProperty(uint32_t, void*, uint32_t) override { return false; }
};

// Creates no displays: createDisplay() gives null, which lets a test take a caller through its
// failure path. Both usable sizes are 0.
class NullRendererDisplayFactory : public KlyRendererDisplayFactory
{
public:
    KlyRendererDisplay* createDisplay(uint32_t, KlyRendererDisplayDescription const&) override { return nullptr; }
    int32_t getUsableWidth(bool) override { return 0; }
    int32_t getUsableHeight(bool) override { return 0; }
    void setTouchConfigMapper(TouchConfigMapper*) override {}
};

// Keeps a copy of the frame descriptions it is sent.
class RecordingRemoteFramebuffer : public KlyRemoteFramebuffer
{
public:
    void sendFrame(uint32_t sceneKey, KlyRemoteFrameInfo const& frame, KlyChunkStringArray const&,
                   KlyChunkArray<uint32_t> const&) override
    {
        // Only the scene key and the frame description are kept; the strings and the array of
        // numbers passed with them are dropped. Frames are recorded whether or not `requested` is
        // set, so a test can notice one that was sent without a request.
        frames.push_back(std::make_pair(sceneKey, frame));
    }
    bool isRequested() override { return requested; }
    bool acceptsScene(uint32_t) override { return false; }

    // Set by the test to make isRequested() answer true. Sending a frame does not clear it.
    bool requested = false;
    std::vector<std::pair<uint32_t, KlyRemoteFrameInfo>> frames;
};

// --- The service port -------------------------------------------------------------

// Keeps the handlers registered with it and the sockets handed back (which
// it does not free: the test owns them). Thread-safe for release, which a
// service may call from its socket's loop.
class RecordingServiceMapper : public KlyServiceMapper
{
public:
    // Registering an id again replaces its handler, and nothing reports that the id was taken.
    void registerHandler(uint32_t id, KlyServiceHandler const& handler) override { handlers[id] = handler; }
    void unregisterHandler(uint32_t id) override
    {
        // Erasing an id that has no handler does nothing, but the id is still noted below, so a
        // test can see repeated or mistaken calls.
        handlers.erase(id);
        unregistered.push_back(id);
    }
    void release(KlySocketServicePD* socket) override
    {
        // Pairs with the lock in releasedCount(), since the socket's loop may run on another
        // thread than the test.
        std::lock_guard<std::mutex> lock(mutex);
        released.push_back(socket);
    }
    // Answers the loop that the test has put in `loop`, which is null until then.
    KlyWorkLoop* workLoop() override { return loop; }
    uint32_t allocateId() override
    {
        // Searches upwards from 255 for the first id without a handler: with 255 and 256 taken it
        // gives 257. The id is not reserved, so two calls with no registration in between return
        // the same one, and an unregistered id can be given out again.
        uint32_t id = 255;
        while (handlers.count(id) != 0)
            ++id;
        return id;
    }
    // Finds the id and stores the handler in one call, so the next search skips it. The id is not
    // returned; a test finds it as a key in `handlers`.
    void registerHandlerWithNewId(KlyServiceHandler const& handler) override { handlers[allocateId()] = handler; }

    // Lets a test poll for released sockets while a service is still running on its own loop.
    // Reading `released` directly needs the same lock, or a service that has already stopped.
    size_t releasedCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return released.size();
    }

    KlyWorkLoop* loop = nullptr;
    std::map<uint32_t, KlyServiceHandler> handlers;
    std::vector<uint32_t> unregistered;
    // Guards `released` only. `handlers` and `unregistered` are changed without it, so registering
    // and unregistering must stay on one thread at a time.
    std::mutex mutex;
    std::vector<KlySocketServicePD*> released;
};

// The task performer of a work loop of the test's own.
class LoopTaskPerformer : public KlyTaskPerformer
{
public:
    // Keeps a reference, so the loop must outlive this performer and the code it is handed to.
    explicit LoopTaskPerformer(KlyWorkLoop& loop) : m_loop(loop) {}
    // Passes the task straight on and returns the loop's own answer. Scheduling, order and what
    // happens to the task are decided by the loop, as with the delayed and cancel calls below.
    bool PerformTask(kly::Task* task, unsigned priority) override { return m_loop.PerformTask(task, priority); }
    void PerformTaskDelayed(kly::Task* task, unsigned ms, unsigned priority) override
    {
        m_loop.PerformTaskDelayed(task, ms, priority);
    }
    void Cancel(kly::Task* task) override { m_loop.Cancel(task); }
    // The wrapped loop also serves as the main loop, so code that posts to the main loop and code
    // that posts through this performer end up on the same one.
    KlyWorkLoop* GetMainWorkLoop() override { return &m_loop; }

private:
    KlyWorkLoop& m_loop;
};

} // namespace klytest

#endif
