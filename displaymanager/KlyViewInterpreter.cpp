// The creating operations of the view factory: the stream interpreter with
// its opcodes, widget and feature instances, delayed properties and link
// paths, post-initialisation, the capture of instantiator child streams and
// the stream templates made from them, and the preparing and destroying
// walks.
#include "KlyBinaryViewFactory.h"

#include <new>
#include <string.h>

#include "KlyCoreContext.h"
#include "KlyDisplayManagerTraceChannels.h"
#include "KlyPropertyContainerFactory.h"
#include "KlyPropertyRecords.h"
#include "KlyStreamTemplate.h"
#include "KlyViewFactoryTrace.h"
#include "KlyViewRecord.h"
#include "KlyWidgetModelImpl.h"
#include "container/KlyString.h"
#include "io/KlyByteReader.h"
#include "memory/KlyGrowArray.h"
#include "memory/KlyMemoryManager.h"
#include "memory/KlyMemoryObjects.h"
#include "trace/KlyProfilingScope.h"
#include "trace/KlyTraceServer.h"

using kly::container::String;
using kly::memory::GrowArray;
using kly::tracing::TraceChannel;
using kly::tracing::TraceServer;
using kly::utils::io::ByteReader;
using namespace kly::viewfactory;

namespace {

unsigned const Info = kly::tracing::TraceLevelInfo;
unsigned const Warning = kly::tracing::TraceLevelWarning;
unsigned const Error = kly::tracing::TraceLevelError;
unsigned const Debug = kly::tracing::TraceLevelDebug;
uint16_t const NoIndex = 0xFFFF;
// Class and feature defaults that add widgets or features whose defaults
// add more ... nest at most this deep; a class that adds itself would never
// end.
unsigned const MaxDefaultsDepth = 16;
// Widgets and features one creating call makes at most: defaults that add
// several instances of their own class grow without bound below the depth
// limit.
unsigned const MaxInstancesPerCall = 100000;
// Steps (opcodes, property records and the property slots of new
// instances) one creating call runs at most, per
// byte of the file and the given stream, plus a floor for small files. A
// file's own streams run once per call; class defaults run again for every
// instance, so a class that adds itself twice before inert steps would run
// its defaults 2^16 times below the depth limit.
uint64_t const StepsPerByte = 64;
uint64_t const MinStepsPerCall = 65536;

// The steps and instances a piece of creating work may spend: a creating
// call, or all lines of one created view together. It runs out once, with
// one Error trace for steps and one for instances, and stays out until a
// line leaves (destroyed, or handed to the scene to be destroyed) and gives
// its share back; a line that built nothing returns what it spent but leaves
// the run-out as it is, so that the lines after it stay empty.
//
// Lines handed to the scene still hold their memory until the scene
// destroys them a round later: their share is pending, free for new lines
// but counted against a second budget, so that everything a view's lines
// hold at once stays within two budgets.
class WorkBudget
{
public:
    struct Texts
    {
        // The steps trace: before + the step limit + after.
        char const* stepsBefore;
        char const* stepsAfter;
        char const* instances;
    };

    WorkBudget(uint64_t stepLimit, Texts const& texts)
        : m_texts(texts),
          m_stepLimit(stepLimit),
          m_steps(0),
          m_pendingSteps(0),
          m_instances(0),
          m_pendingInstances(0),
          m_stepsOut(false),
          m_instancesOut(false)
    {
    }

    bool isOut() const { return m_stepsOut || m_instancesOut; }
    bool hasSteps(uint64_t n) const
    {
        return !m_stepsOut && m_steps <= m_stepLimit && n <= m_stepLimit - m_steps &&
               m_pendingSteps <= 2 * m_stepLimit && n + m_steps <= 2 * m_stepLimit - m_pendingSteps;
    }
    bool hasInstance() const
    {
        return !m_instancesOut && m_instances < MaxInstancesPerCall &&
               m_instances + m_pendingInstances < 2 * MaxInstancesPerCall;
    }
    void spendSteps(uint64_t n) { m_steps += n; }
    void spendInstance() { ++m_instances; }
    uint64_t steps() const { return m_steps; }
    unsigned instances() const { return m_instances; }
    void allow(uint64_t more) { m_stepLimit += more; }

    // Marks the steps (or instances) run out, traced when they were not yet.
    void stepsRunOut()
    {
        if (m_stepsOut)
            return;
        m_stepsOut = true;
        if (traceOn(Error))
        {
            String s(m_texts.stepsBefore);
            s.append(static_cast<unsigned long long>(m_stepLimit));
            s.appendUTF8(m_texts.stepsAfter);
            emit(Error, s);
        }
    }
    void instancesRunOut()
    {
        if (m_instancesOut)
            return;
        m_instancesOut = true;
        emitText(Error, m_texts.instances);
    }

    // What a line that built nothing spent: spent again, the run-out kept.
    void returnUnused(uint64_t steps, unsigned instances)
    {
        m_steps -= steps < m_steps ? steps : m_steps;
        m_instances -= instances < m_instances ? instances : m_instances;
    }
    // A line handed to the scene: its share is free for new lines, and
    // pending until the line is destroyed.
    void leave(uint64_t steps, unsigned instances)
    {
        returnUnused(steps, instances);
        m_pendingSteps += steps;
        m_pendingInstances += instances;
        m_stepsOut = false;
        m_instancesOut = false;
    }
    // A destroyed line's share (pending when it was handed to the scene
    // before): spent again from now on.
    void giveBack(uint64_t steps, unsigned instances, bool pending)
    {
        if (pending)
        {
            m_pendingSteps -= steps < m_pendingSteps ? steps : m_pendingSteps;
            m_pendingInstances -= instances < m_pendingInstances ? instances : m_pendingInstances;
        }
        else
            returnUnused(steps, instances);
        m_stepsOut = false;
        m_instancesOut = false;
    }

private:
    Texts m_texts;
    uint64_t m_stepLimit;
    uint64_t m_steps;
    uint64_t m_pendingSteps;
    unsigned m_instances;
    unsigned m_pendingInstances;
    bool m_stepsOut;
    bool m_instancesOut;
};

WorkBudget::Texts const CallTexts = {"[KlyBinaryViewFactory::interpret] the call ran out of its ", " steps, stopped",
                                     "[KlyBinaryViewFactory::createNewWidget] too many widgets and features for one call"};
WorkBudget::Texts const LineTexts = {
    "[KlyStreamTemplate::instantiate] the view's lines ran out of their ", " steps, the lines after them stay empty",
    "[KlyStreamTemplate::instantiate] too many widgets and features for the view's lines, the lines after them "
    "stay empty"};

uint64_t callSteps(size_t bytes)
{
    return StepsPerByte * bytes + MinStepsPerCall;
}

// The budget of all lines of one created view: of every instantiator it
// holds, at any depth (the templates captured inside a line hold the same
// budget). Shared by the templates and every line still alive: the last of
// them frees it.
struct LineBudget
{
    explicit LineBudget(size_t fileSize) : work(callSteps(fileSize), LineTexts), holders(1) {}
    WorkBudget work;
    unsigned holders;
};

void releaseLineBudget(LineBudget* budget)
{
    if (budget != nullptr && --budget->holders == 0)
        kly::memory::destroy(budget);
}

// What one line spent of its view's budget itself (the lines made inside it
// hold their own shares), given back when its root leaves or is destroyed.
struct LineShare
{
    LineBudget* budget;
    uint64_t steps;
    unsigned instances;
    // Handed to the scene: the share is already free for new lines.
    bool pending;
};

enum Opcode
{
    OpOverwriteProperties = 0,
    OpAddWidget = 1,
    OpAddFeature = 2,
    OpGotoFeature = 3,
    OpGotoChild = 4,
    OpGotoParent = 5,
    OpAddEmptyWidget = 6,
    OpAddEmptyFeature = 7,
    OpSetWidgetId = 8,
    OpSetFeatureId = 9
};

// A profiling record around a scope, made only when the channel lets
// profiling records through.
class Profile
{
public:
    Profile(TraceChannel const& channel, unsigned value) : m_on(channel.isEnabled(kly::tracing::TraceLevelProfiling))
    {
        if (m_on)
            new (m_storage) KlyProfilingScope(channel, kly::tracing::TraceLevelProfiling, value);
    }
    ~Profile()
    {
        if (m_on)
            reinterpret_cast<KlyProfilingScope*>(m_storage)->~KlyProfilingScope();
    }
    Profile(Profile const&) = delete;
    Profile& operator=(Profile const&) = delete;

private:
    bool m_on;
    alignas(KlyProfilingScope) unsigned char m_storage[sizeof(KlyProfilingScope)];
};

TraceChannel* opcodeChannel(uint8_t op)
{
    switch (op)
    {
    case OpOverwriteProperties: return &KLYPRF_ViewFactory_Interpret_OverwriteProperties;
    case OpAddWidget: return &KLYPRF_ViewFactory_Interpret_AddWidget;
    case OpAddFeature: return &KLYPRF_ViewFactory_Interpret_AddFeature;
    case OpGotoFeature: return &KLYPRF_ViewFactory_Interpret_GotoFeature;
    case OpGotoChild: return &KLYPRF_ViewFactory_Interpret_GotoChild;
    case OpGotoParent: return &KLYPRF_ViewFactory_Interpret_GotoParent;
    case OpAddEmptyWidget: return &KLYPRF_ViewFactory_Interpret_AddEmptyWidget;
    case OpAddEmptyFeature: return &KLYPRF_ViewFactory_Interpret_AddEmptyFeature;
    default: return nullptr;
    }
}

// The fixed operands of an opcode other than OverwriteProperties, which
// counts its own.
struct Operands
{
    uint16_t index;  // class, feature class, feature or child index
    uint16_t slots;
    uint32_t id;
};

// Reads the operands of op; false (nothing consumed) when they are cut off.
bool readOperands(uint8_t op, ByteReader& in, Operands& out)
{
    out = Operands{0, 0, 0};
    ByteReader next = in;
    switch (op)
    {
    case OpAddWidget:
    case OpAddFeature:
    case OpAddEmptyWidget:
    case OpAddEmptyFeature:
        if (!next.readU16(out.index) || !next.readU16(out.slots))
            return false;
        break;
    case OpSetWidgetId:
    case OpSetFeatureId:
        if (!next.readU32(out.id))
            return false;
        break;
    case OpGotoFeature:
    case OpGotoChild:
        if (!next.readU16(out.index))
            return false;
        break;
    default:
        break;
    }
    in = next;
    return true;
}

bool opensLevel(uint8_t op)
{
    return op == OpAddWidget || op == OpAddFeature || op == OpGotoFeature || op == OpGotoChild ||
           op == OpAddEmptyWidget || op == OpAddEmptyFeature;
}

// The constant table of the view file: a 32-bit base counted from the
// file's start, then the record offsets.
KlyConstantObjectTable fileTable(unsigned char const* block, uint32_t count, unsigned char const* data, size_t size)
{
    ByteReader file(data, size);
    uint32_t base = 0;
    if (block == nullptr || block < data || !file.readU32At(static_cast<size_t>(block - data), base) || base > size)
        return KlyConstantObjectTable();
    return KlyConstantObjectTable(block + 4, data + base, count, data + size);
}

} // namespace

// A stream template of one instantiator: the child streams it captured,
// each in place in the view file (one range) or in a buffer of its own
// (several ranges), and the constant table they were read with.
class KlyViewStreamTemplate : public KlyStreamTemplate
{
public:
    struct Child
    {
        unsigned char const* bytes;
        uint32_t length;
        bool owned;
    };

    // The template holds its view's budget (one holder); lines still alive
    // keep it after the template is gone.
    KlyViewStreamTemplate(KlyBinaryViewFactory* factory, KlyConstantObjectTable const& table, LineBudget* budget)
        : m_factory(factory), m_table(table), m_budget(budget)
    {
        ++m_budget->holders;
    }
    ~KlyViewStreamTemplate() override
    {
        for (size_t i = 0; i < m_children.size(); ++i)
            if (m_children[i].owned)
                KlyMemoryManager::freeMem(const_cast<unsigned char*>(m_children[i].bytes));
        releaseLineBudget(m_budget);
    }

    KlyWidgetModel* instantiate(uint16_t childIndex, KlyWidgetModel* parent, KlyCreationRecord* record) override;
    void release(KlyWidgetModel* line, KlyCreationRecord* record) override;
    bool hasRoom() override;
    bool takeLine() override;
    void returnLines(uint32_t count) override;
    void dropLine() override;
    void destroy() override
    {
        this->~KlyViewStreamTemplate();
        KlyMemoryManager::freeMem(this);
    }

    GrowArray<Child> m_children;

private:
    KlyBinaryViewFactory* m_factory;
    KlyConstantObjectTable m_table;
    // All lines of the view together run within one call's budget.
    LineBudget* m_budget;
};

class KlyViewBuild;

namespace {

// The outermost creating call running on this thread: a line made inside it
// (an instantiator's init in its post-initialisation) counts on it too.
thread_local KlyViewBuild* t_running = nullptr;

} // namespace

// The context of one creating call and its interpretations. A call spends
// its own budget; a line of a stream template spends its view's budget and
// that of the call running on the thread, if any. The templates captured by
// a call start the budget of the view it creates; those captured inside a
// line hold the budget of the line's view.
class KlyViewBuild
{
public:
    KlyViewBuild(KlyBinaryViewFactory& factory, KlyCreationRecord* record, KlyConstantObjectTable const& table,
                 LineBudget* view = nullptr)
        : m_factory(factory),
          m_record(record),
          m_context(record->widgetContext),
          m_table(table),
          m_reader(record->widgetContext, table),
          m_depth(0),
          m_token(0),
          m_own(callSteps(factory.getFileSize()), CallTexts),
          m_view(view),
          m_primary(view != nullptr ? &view->work : &m_own),
          m_outer(nullptr),
          m_spentSteps(0),
          m_spentInstances(0),
          m_startedView(false),
          m_stopped(false)
    {
        if (view != nullptr && t_running != nullptr && t_running->m_primary != m_primary)
            m_outer = t_running->m_primary;
        if (t_running == nullptr)
            t_running = this;
    }
    ~KlyViewBuild()
    {
        release();
        if (m_startedView)
            releaseLineBudget(m_view);
        if (t_running == this)
            t_running = nullptr;
    }

    // The budget of the view's lines, which a captured template holds; a
    // call starts it with its first template. Null without memory.
    LineBudget* viewBudget()
    {
        if (m_view == nullptr)
        {
            m_view = kly::memory::make<LineBudget>(m_factory.getFileSize());
            m_startedView = m_view != nullptr;
        }
        return m_view;
    }
    // The budget the build spends first: its own, or its view's lines'.
    WorkBudget* primary() const { return m_primary; }
    // What the build spent of its primary budget itself: a line's share.
    uint64_t spentSteps() const { return m_spentSteps; }
    unsigned spentInstances() const { return m_spentInstances; }

    KlyCoreContext* context() const { return m_context; }
    KlyCreationRecord* record() const { return m_record; }

    // Interprets [stream, end) with parent and feature current; the root
    // widget (the first one added, else the parent).
    KlyWidgetModel* interpret(unsigned char const* stream, unsigned char const* end, KlyWidgetModel* parent,
                              KlyWidgetFeatureModelImpl* feature);
    KlyWidgetModelImpl* createWidget(uint16_t classIndex, uint16_t slots, KlyWidgetModel* parent, bool defaults);
    KlyWidgetFeatureModelImpl* createFeature(uint16_t featureClass, uint16_t slots, KlyWidgetModelImpl* widget,
                                             bool defaults);
    void resolveLinks();
    void postInit();
    // Sets a record read from a stream on a widget or a feature (one of
    // them not null), delaying it when it waits for links.
    void setRecord(KlyWidgetModelImpl* widget, KlyWidgetFeatureModelImpl* feature, uint16_t index,
                   KlyPropertyRecord& record);
    // A widget that could not enter its parent's children: destroyed when
    // the call ends.
    void addOrphan(KlyWidgetModelImpl* widget) { m_orphans.tryAppend(widget); }
    KlyPropertyContainerFactory& reader() { return m_reader; }
    KlyConstantObjectTable const& table() const { return m_table; }
    KlyBinaryViewFactory& factory() { return m_factory; }
    // A stream given to the call (not in the file) adds to the budget.
    void allowStream(size_t length) { m_own.allow(callSteps(length) - MinStepsPerCall); }
    // True when a budget this build spends has run out before it began.
    bool outOfBudget() const { return m_primary->isOut() || (m_outer != nullptr && m_outer->isOut()); }
    // Counts one step of the call; false (traced once) past the budget, and
    // every interpretation of the call then stops.
    bool takeStep() { return takeSteps(1); }
    // A new instance's property slots count as steps too: each is a record
    // made and initialised, and a file may ask for 65,535 of them per
    // instance. So do the steps of link paths and the links of trigger
    // lists.
    bool takeSteps(uint64_t n)
    {
        if (m_stopped)
            return false;
        bool const fits = m_primary->hasSteps(n);
        bool const outerFits = m_outer == nullptr || m_outer->hasSteps(n);
        if (fits && outerFits)
        {
            m_primary->spendSteps(n);
            m_spentSteps += n;
            if (m_outer != nullptr)
                m_outer->spendSteps(n);
            return true;
        }
        m_stopped = true;
        if (!fits)
            m_primary->stepsRunOut();
        if (!outerFits)
            m_outer->stepsRunOut();
        return false;
    }

    // Runs a whole pipeline: interpret, resolve, post-initialise.
    KlyWidgetModel* build(unsigned char const* stream, unsigned char const* end, KlyWidgetModel* parent)
    {
        KlyWidgetModel* root = nullptr;
        {
            Profile p(KLYPRF_ViewFactory_Interpret, userId());
            root = interpret(stream, end, parent, nullptr);
        }
        finish();
        return root;
    }
    void finish()
    {
        {
            Profile p(KLYPRF_ViewFactory_ResolveLinks, userId());
            resolveLinks();
        }
        {
            Profile p(KLYPRF_ViewFactory_PostInit, userId());
            postInit();
        }
        destroyOrphans();
    }
    unsigned userId() const { return m_context != nullptr ? m_context->getUserId() : 0; }

private:
    struct Delayed
    {
        KlyPropertyRecord record;
        KlyPropertyContainerImpl* owner;
        KlyWidgetModel* widget;
        uintptr_t token;
        uint16_t index;
        bool installed;
    };

    bool resolvePath(KlyWidgetModel* start, uint32_t pathIndex, uint16_t& propertyIndex,
                     KlyPropertyContainer*& target);
    bool resolveLink(KlyWidgetModel* start, Kly_WV_LinkProperty& link);
    bool resolveEntry(Delayed& d);
    // Counts one more instance of the call; false (traced once) past the
    // limit.
    bool takeInstance()
    {
        bool const fits = m_primary->hasInstance();
        bool const outerFits = m_outer == nullptr || m_outer->hasInstance();
        if (fits && outerFits)
        {
            m_primary->spendInstance();
            ++m_spentInstances;
            if (m_outer != nullptr)
                m_outer->spendInstance();
            return true;
        }
        if (!fits)
            m_primary->instancesRunOut();
        if (!outerFits)
            m_outer->instancesRunOut();
        return false;
    }
    void destroyOrphans();
    void release();

    KlyBinaryViewFactory& m_factory;
    KlyCreationRecord* m_record;
    KlyCoreContext* m_context;
    KlyConstantObjectTable m_table;
    KlyPropertyContainerFactory m_reader;
    GrowArray<Delayed> m_delayed;
    GrowArray<KlyWidgetImplementation*> m_newWidgets;
    GrowArray<KlyWidgetImplementation*> m_newFeatures;
    GrowArray<KlyWidgetModelImpl*> m_orphans;
    // Nesting of class defaults interpretations.
    unsigned m_depth;
    uintptr_t m_token;
    WorkBudget m_own;
    // The budget of the view's lines: the template's for a line, started by
    // the first template a call captures (m_startedView) otherwise.
    LineBudget* m_view;
    // What the build spends: its own budget or its view's lines', and the
    // running call's.
    WorkBudget* m_primary;
    WorkBudget* m_outer;
    uint64_t m_spentSteps;
    unsigned m_spentInstances;
    bool m_startedView;
    bool m_stopped;
};

namespace {

// The captured child streams of the instantiators of one interpretation.
class CaptureRecorder
{
public:
    struct Captured
    {
        KlyWidgetModelImpl* widget;
        GrowArray<GrowArray<KlyStreamRange>> children;
    };

    CaptureRecorder() : m_open(-1), m_openChild(-1) {}

    bool isRegistered(KlyWidgetModel* widget) const { return find(widget) >= 0; }
    size_t childCount(KlyWidgetModel* widget) const
    {
        int i = find(widget);
        return i >= 0 ? m_captured[static_cast<size_t>(i)].children.size() : 0;
    }

    // A new child stream of the instantiator (registered once).
    bool open(KlyWidgetModelImpl* widget)
    {
        close();
        int i = find(widget);
        if (i < 0)
        {
            Captured c;
            c.widget = widget;
            if (!m_captured.tryAppend(std::move(c)))
                return false;
            i = static_cast<int>(m_captured.size() - 1);
        }
        m_open = i;
        m_openChild = -1;
        return true;
    }
    // Continues child stream d: its closing GotoParent is taken back, so
    // that what follows runs inside its root widget.
    bool reopen(KlyWidgetModel* widget, size_t d)
    {
        close();
        int i = find(widget);
        if (i < 0 || d >= m_captured[static_cast<size_t>(i)].children.size())
            return false;
        GrowArray<KlyStreamRange>& ranges = m_captured[static_cast<size_t>(i)].children[d];
        m_ranges = std::move(ranges);
        ranges = GrowArray<KlyStreamRange>();
        if (m_ranges.size() != 0)
        {
            KlyStreamRange& last = m_ranges.back();
            if (last.length != 0 && last.start[last.length - 1] == OpGotoParent)
                --last.length;
            if (last.length == 0)
                m_ranges.popBack();
        }
        m_open = i;
        m_openChild = static_cast<int>(d);
        return true;
    }
    // Records bytes of the open child stream; a range that continues the
    // last one extends it.
    bool record(unsigned char const* start, uint32_t length)
    {
        if (m_open < 0)
            return false;
        if (m_ranges.size() != 0)
        {
            KlyStreamRange& last = m_ranges.back();
            if (last.start + last.length == start)
            {
                last.length += length;
                return true;
            }
        }
        return m_ranges.tryAppend(KlyStreamRange{start, length});
    }
    // Stores the open child stream: at its re-opened index, or appended.
    void close()
    {
        if (m_open < 0)
            return;
        Captured& c = m_captured[static_cast<size_t>(m_open)];
        if (m_openChild >= 0)
            c.children[static_cast<size_t>(m_openChild)] = std::move(m_ranges);
        else if (!c.children.tryAppend(std::move(m_ranges)))
            emitText(Error, "[KlyBinaryViewFactory::CaptureRecorder] no memory for a child stream");
        m_ranges = GrowArray<KlyStreamRange>();
        m_open = -1;
        m_openChild = -1;
    }
    // Drops the open child stream (its bytes cannot be measured).
    void abandon()
    {
        if (m_open < 0)
            return;
        m_ranges.clear();
        close();
    }

    // Hands every instantiator whose implementation takes templates its
    // child streams and a template made of them.
    void finish(KlyViewBuild& build)
    {
        close();
        KlyBinaryViewFactory& factory = build.factory();
        uint16_t inst = factory.getInstantiatorClass();
        WidgetTypeDescriptor const* instDescriptor = factory.getRegisteredDescriptor(inst);
        for (size_t i = 0; i < m_captured.size(); ++i)
        {
            Captured& c = m_captured[i];
            KlyWidgetImplementation* impl = c.widget->getImplementation();
            // Only an implementation made by the instantiator's own create
            // function has the fifth operation.
            if (impl == nullptr || instDescriptor == nullptr ||
                factory.getWidgetDescriptor(c.widget->getId()) != instDescriptor)
                continue;
            handOver(build, c, static_cast<KlyInstantiatorImplementation*>(impl));
        }
        m_captured.clear();
    }

private:
    int find(KlyWidgetModel* widget) const
    {
        for (size_t i = 0; i < m_captured.size(); ++i)
            if (m_captured[i].widget == widget)
                return static_cast<int>(i);
        return -1;
    }

    void handOver(KlyViewBuild& build, Captured& c, KlyInstantiatorImplementation* impl)
    {
        void* block = KlyMemoryManager::allocMem(static_cast<unsigned>(sizeof(KlyViewStreamTemplate)));
        LineBudget* budget = build.viewBudget();
        GrowArray<KlyCapturedChildStream> streams;
        if (block == nullptr || budget == nullptr || !streams.tryReserve(c.children.size()))
        {
            KlyMemoryManager::freeMem(block);
            emitText(Error, "[KlyBinaryViewFactory::CaptureRecorder] no memory for a stream template");
            return;
        }
        KlyViewStreamTemplate* t = new (block) KlyViewStreamTemplate(&build.factory(), build.table(), budget);
        for (size_t k = 0; k < c.children.size(); ++k)
        {
            GrowArray<KlyStreamRange> const& ranges = c.children[k];
            streams.tryAppend(KlyCapturedChildStream{ranges.data(), static_cast<uint32_t>(ranges.size())});
            KlyViewStreamTemplate::Child child = {nullptr, 0, false};
            if (ranges.size() == 1)
                child = {ranges[0].start, ranges[0].length, false};
            else if (ranges.size() > 1)
            {
                uint64_t total = 0;
                for (size_t r = 0; r < ranges.size(); ++r)
                    total += ranges[r].length;
                // The copied bytes are steps of the build too (a template
                // captured inside a line copies them again for every line);
                // past the budget the child stream stays empty.
                unsigned char* buffer =
                    total <= 0x7FFFFFFFu && build.takeSteps(total)
                        ? static_cast<unsigned char*>(KlyMemoryManager::allocMem(static_cast<unsigned>(total)))
                        : nullptr;
                if (buffer != nullptr)
                {
                    size_t at = 0;
                    for (size_t r = 0; r < ranges.size(); ++r)
                    {
                        memcpy(buffer + at, ranges[r].start, ranges[r].length);
                        at += ranges[r].length;
                    }
                    child = {buffer, static_cast<uint32_t>(total), true};
                }
                else
                    emitText(Error, "[KlyBinaryViewFactory::CaptureRecorder] no memory for a child stream");
            }
            if (!t->m_children.tryAppend(child) && child.owned)
                KlyMemoryManager::freeMem(const_cast<unsigned char*>(child.bytes));
        }
        impl->setStreamTemplates(streams.data(), static_cast<uint32_t>(streams.size()), t);
    }

    GrowArray<Captured> m_captured;
    GrowArray<KlyStreamRange> m_ranges;
    int m_open;
    int m_openChild;
};

// The state of one interpretation (also of each nested defaults stream).
// The reader stands at the opcode of the step being run until the step has
// read all it needs, so a refused step is traced at its opcode's position;
// a cut property index of OverwriteProperties is traced where it starts.
class Interpreter
{
public:
    Interpreter(KlyViewBuild& build, unsigned char const* stream, size_t length, KlyWidgetModel* parent,
                KlyWidgetFeatureModelImpl* feature)
        : m_build(build),
          m_in(stream, length),
          m_root(parent),
          m_widget(static_cast<KlyWidgetModelImpl*>(parent)),
          m_feature(feature),
          m_capturing(false),
          m_captureLevel(-1),
          m_level(parent != nullptr || feature != nullptr ? 1 : 0)
    {
    }

    KlyWidgetModel* run()
    {
        bool debug = traceOn(Debug);
        do
        {
            if (!m_build.takeStep())
                break;
            if (debug)
            {
                String s("[KlyBinaryViewFactory] at pos ");
                s.append(static_cast<void const*>(m_in.current()));
                emit(Debug, s);
            }
            uint8_t op = 0;
            if (!m_in.readU8At(m_in.position(), op))
            {
                stopped("stream ends before level 0 at position ", nullptr);
                break;
            }
            if (op > OpSetFeatureId)
            {
                stopped("unknown opcode ", &op);
                break;
            }
            bool ok;
            TraceChannel* channel = opcodeChannel(op);
            if (channel != nullptr)
            {
                Profile p(*channel, m_build.userId());
                ok = m_capturing ? capture(op) : step(op);
            }
            else
                ok = m_capturing ? capture(op) : step(op);
            if (!ok)
                break;
        } while (m_level != 0);
        m_recorder.finish(m_build);
        return m_root;
    }

private:
    // Error trace of a stream that cannot be read on.
    void stopped(char const* what, uint8_t const* op)
    {
        if (!traceOn(Error))
            return;
        String s("[KlyBinaryViewFactory::interpret] malformed stream, ");
        s.appendUTF8(what);
        if (op != nullptr)
        {
            s.append(static_cast<unsigned>(*op));
            s.appendUTF8(" at position ");
        }
        s.append(static_cast<unsigned>(m_in.position()));
        emit(Error, s);
    }
    void cut(uint8_t op) { stopped("operand cut off, opcode ", &op); }

    // A reader past the opcode at the current position.
    ByteReader afterOpcode() const
    {
        ByteReader next = m_in;
        next.skip(1);
        return next;
    }

    bool step(uint8_t op)
    {
        if (op == OpOverwriteProperties)
            return overwrite();
        ByteReader next = afterOpcode();
        Operands o;
        if (!readOperands(op, next, o))
        {
            cut(op);
            return false;
        }
        switch (op)
        {
        case OpAddWidget:
        case OpAddEmptyWidget:
            return addWidget(op, o, next);
        case OpAddFeature:
        case OpAddEmptyFeature:
            m_in = next;
            addFeature(op, o);
            return true;
        case OpGotoFeature:
            m_in = next;
            gotoFeature(o);
            return true;
        case OpGotoChild:
            return gotoChild(o, next);
        case OpGotoParent:
            m_in = next;
            gotoParent();
            return true;
        case OpSetWidgetId:
            if (m_widget != nullptr)
                m_widget->setId(o.id);
            m_in = next;
            return true;
        default:
            if (m_feature != nullptr)
                m_feature->setId(o.id);
            m_in = next;
            return true;
        }
    }

    bool overwrite()
    {
        ByteReader next = afterOpcode();
        uint16_t n = 0;
        if (!next.readU16(n))
        {
            cut(OpOverwriteProperties);
            return false;
        }
        emitNumber(Debug, "[KlyBinaryViewFactory::OverwriteProperty] Setting ", n);
        size_t opStart = m_in.position();
        m_in = next;
        KlyCoreContext* context = m_build.context();
        for (unsigned k = 0; k < n; ++k)
        {
            if (!m_build.takeStep())
                return false;
            // A cut index is traced where it starts.
            uint16_t index = 0;
            if (!m_in.readU16(index))
            {
                cut(OpOverwriteProperties);
                return false;
            }
            size_t property = m_in.position();
            KlyPropertyRecord record;
            if (!m_build.reader().readPropertyFromStream(record, m_in) && m_in.position() == property)
            {
                m_in.seek(opStart);
                stopped("unreadable property in OverwriteProperties at position ", nullptr);
                return false;
            }
            // Every byte of a text or list the record copied is one more
            // step: class defaults and lines copy theirs again for every
            // instance, so that one record of a few kilobytes would
            // otherwise fill memory instance by instance.
            uint64_t const copied = m_build.reader().takeCopiedBytes();
            if (copied != 0 && !m_build.takeSteps(copied))
            {
                KlyPropertyContainerImpl::freeRecordPayload(record, context);
                return false;
            }
            if (m_feature == nullptr && m_widget == nullptr)
            {
                emitText(Error, "[KlyBinaryViewFactory::OverwriteProperty]  Failure no context");
                KlyPropertyContainerImpl::freeRecordPayload(record, context);
                continue;
            }
            m_build.setRecord(m_feature == nullptr ? m_widget : nullptr, m_feature, index, record);
        }
        return true;
    }

    bool addWidget(uint8_t op, Operands const& o, ByteReader const& next)
    {
        ++m_level;
        KlyBinaryViewFactory& f = m_build.factory();
        uint16_t inst = f.getInstantiatorClass();
        if (m_widget != nullptr && inst != NoIndex && f.isKindOf(m_widget->getId(), inst))
        {
            if (!m_recorder.open(m_widget))
            {
                emitText(Error, "[KlyBinaryViewFactory::AddWidget] no memory to capture a child stream");
                return false;
            }
            m_capturing = true;
            m_captureLevel = static_cast<int>(m_level);
            return copy(op, next.position() - m_in.position());
        }
        emitText(Debug, "[KlyBinaryViewFactory::AddWidget] Adding a widget");
        m_in = next;
        KlyWidgetModelImpl* w = m_build.createWidget(o.index, o.slots, m_widget, op == OpAddWidget);
        if (w == nullptr)
            return true;
        if (m_root == nullptr)
            m_root = w;
        else if (m_widget == nullptr)
        {
            // A second widget without a current one (after a missing child
            // or past the root) belongs to no tree: it goes with the call.
            emitText(Error, "[KlyBinaryViewFactory::AddWidget] a widget outside the tree is left out");
            m_build.addOrphan(w);
        }
        if (m_widget != nullptr && !m_widget->addChild(m_build.context(), w))
        {
            emitText(Error, "[KlyBinaryViewFactory::AddWidget] the parent's child list cannot grow");
            m_build.addOrphan(w);
        }
        m_widget = w;
        m_feature = nullptr;
        return true;
    }

    void addFeature(uint8_t op, Operands const& o)
    {
        ++m_level;
        emitText(Debug, "[KlyBinaryViewFactory::AddFeature] Adding a Widget Feature");
        m_feature = m_build.createFeature(o.index, o.slots, m_widget, op == OpAddFeature);
        if (m_feature == nullptr)
            emitNumber(Error, "[KlyBinaryViewFactory::AddFeature] Failure when creating feature ", o.index);
    }

    void gotoFeature(Operands const& o)
    {
        ++m_level;
        emitText(Debug, "[KlyBinaryViewFactory::GotoFeature] Entering a feature of the widget");
        if (m_feature != nullptr)
        {
            emitText(Warning, "[KlyBinaryViewFactory::GotoFeature] There is still a feature active - features cannot "
                         "have childs - bug in the view stream found?");
            m_feature = nullptr;
        }
        if (m_widget == nullptr)
        {
            emitText(Error, "[KlyBinaryViewFactory::GotoFeature] There is no current node");
            return;
        }
        m_feature = static_cast<KlyWidgetFeatureModelImpl*>(m_widget->getFeature(m_build.context(), o.index));
        if (m_feature != nullptr)
            emitNumber(Error, "[KlyBinaryViewFactory::GotoFeature] Going to feature ", o.index);
        else
            emitNumber(Error, "[KlyBinaryViewFactory::GotoFeature] No feature found with index ", o.index);
    }

    bool gotoChild(Operands const& o, ByteReader const& next)
    {
        ++m_level;
        uint16_t d = o.index;
        if (m_widget != nullptr && m_recorder.isRegistered(m_widget))
        {
            if (!m_recorder.reopen(m_widget, d))
            {
                stopped("GotoChild past the captured child streams at position ", nullptr);
                return false;
            }
            m_in = next;
            m_capturing = true;
            m_captureLevel = static_cast<int>(m_level);
            return true;
        }
        m_in = next;
        emitText(Debug, "[KlyBinaryViewFactory::GotoChild] Entering a child widget");
        if (m_feature != nullptr)
        {
            emitText(Warning, "[KlyBinaryViewFactory::GotoChild] There is still a feature active - features cannot have "
                         "childs - bug in the view stream found?");
            m_feature = nullptr;
        }
        if (m_widget == nullptr)
            return true;
        m_widget = static_cast<KlyWidgetModelImpl*>(m_widget->getChild(m_build.context(), d));
        if (m_widget != nullptr)
            emitNumber(Debug, "[KlyBinaryViewFactory::GotoChild] Going to child at index: ", d);
        else
            emitNumber(Error, "[KlyBinaryViewFactory::GotoChild] No child widget found with index ", d);
        return true;
    }

    void gotoParent()
    {
        emitText(Debug, "[KlyBinaryViewFactory::GotoParent] Closing a widget");
        if (m_level != 0)
            --m_level;
        if (m_feature != nullptr)
            m_feature = nullptr;
        else if (m_widget != nullptr)
            m_widget = static_cast<KlyWidgetModelImpl*>(m_widget->getParent());
    }

    // Capture mode: the step's bytes are recorded instead of run.
    bool capture(uint8_t op)
    {
        ByteReader next = afterOpcode();
        if (op == OpOverwriteProperties)
        {
            uint16_t n = 0;
            if (!next.readU16(n))
            {
                cut(op);
                return false;
            }
            for (unsigned k = 0; k < n; ++k)
            {
                uint32_t property = 0;
                if (!next.skip(2) ||
                    !KlyPropertyContainerFactory::measureProperty(next.current(), next.remaining(), property) ||
                    !next.skip(property))
                {
                    m_recorder.abandon();
                    stopped("a captured property cannot be measured at position ", nullptr);
                    return false;
                }
            }
            return copy(op, next.position() - m_in.position());
        }
        Operands o;
        if (!readOperands(op, next, o))
        {
            cut(op);
            m_recorder.abandon();
            return false;
        }
        if (opensLevel(op))
            ++m_level;
        else if (op == OpGotoParent && m_level != 0)
            --m_level;
        if (!copy(op, next.position() - m_in.position()))
            return false;
        if (op == OpGotoParent && static_cast<int>(m_level) < m_captureLevel)
        {
            m_recorder.close();
            m_capturing = false;
            m_captureLevel = -1;
        }
        return true;
    }

    // Records the next length bytes (the step of opcode op) into the open
    // child stream and moves past them.
    bool copy(uint8_t op, size_t length)
    {
        if (!m_in.fits(length, 1))
        {
            cut(op);
            m_recorder.abandon();
            return false;
        }
        if (!m_recorder.record(m_in.current(), static_cast<uint32_t>(length)))
        {
            emitText(Error, "[KlyBinaryViewFactory::interpret] no memory to capture a child stream");
            m_recorder.abandon();
            return false;
        }
        m_in.skip(length);
        return true;
    }

    KlyViewBuild& m_build;
    ByteReader m_in;
    KlyWidgetModel* m_root;
    KlyWidgetModelImpl* m_widget;
    KlyWidgetFeatureModelImpl* m_feature;
    bool m_capturing;
    int m_captureLevel;
    unsigned m_level;
    CaptureRecorder m_recorder;
};

} // namespace

// --- the build context -----------------------------------------------------------------

namespace {

// The property records of a new widget or feature; false (traced) when they
// cannot be had.
bool slotRecords(uint16_t count, KlyPropertyRecord*& records)
{
    records = nullptr;
    if (count != 0 && (records = KlyPropertyContainerImpl::allocateRecords(count)) == nullptr)
    {
        emitText(Error, "[KlyBinaryViewFactory::AllocWidget] widget model pool returned NULL");
        return false;
    }
    return true;
}

// A model object that could not be had: its records go, the failure is
// traced.
template <typename M>
M* modelOrNothing(M* model, KlyPropertyRecord* records)
{
    if (model == nullptr)
    {
        KlyMemoryManager::freeMem(records);
        emitText(Error, "[KlyBinaryViewFactory::AllocWidget] widget model pool returned NULL");
    }
    return model;
}

} // namespace

KlyWidgetModel* KlyViewBuild::interpret(unsigned char const* stream, unsigned char const* end, KlyWidgetModel* parent,
                                        KlyWidgetFeatureModelImpl* feature)
{
    if (stream == nullptr || end == nullptr || end < stream)
        return parent;
    Interpreter interpreter(*this, stream, static_cast<size_t>(end - stream), parent, feature);
    return interpreter.run();
}

KlyWidgetModelImpl* KlyViewBuild::createWidget(uint16_t classIndex, uint16_t slots, KlyWidgetModel* parent,
                                               bool defaults)
{
    KlyBinaryViewFactory& f = m_factory;
    if (classIndex >= f.getWidgetClassCount() || !takeInstance())
        return nullptr;
    emitName(Info, "[KlyBinaryViewFactory::createNewWidget] Instance of ", f.getWidgetClassName(classIndex), " requested.");
    // At least the class's properties get a slot.
    uint16_t count = slots > f.getPropertyCount(classIndex) ? slots : f.getPropertyCount(classIndex);
    KlyPropertyRecord* records = nullptr;
    if (!takeSteps(count) || !slotRecords(count, records))
        return nullptr;
    KlyWidgetModelImpl* w = modelOrNothing(KlyWidgetModelImpl::create(classIndex, records, count, parent), records);
    if (w == nullptr)
        return nullptr;
    // The chain from the class to its root; parents precede their children,
    // so it is at most the class count long.
    uint16_t chain[64];
    unsigned n = 0;
    KlyWidgetCreateFunction create = nullptr;
    for (unsigned c = classIndex; c < f.getWidgetClassCount() && n < f.getWidgetClassCount(); c = f.getParentClass(static_cast<uint16_t>(c)))
    {
        if (n < 64)
            chain[n] = static_cast<uint16_t>(c);
        ++n;
        if (c != classIndex)
            emitName(Info, "[KlyBinaryViewFactory::createNewWidget]  +- base class is: ", f.getWidgetClassName(static_cast<uint16_t>(c)), ".");
        WidgetTypeDescriptor const* d = f.getRegisteredDescriptor(static_cast<uint16_t>(c));
        if (create == nullptr && d != nullptr && d->create != nullptr)
            create = d->create;
    }
    if (defaults)
    {
        if (m_depth >= MaxDefaultsDepth)
            emitName(Error, "[KlyBinaryViewFactory::createNewWidget] class defaults nest too deep, not applied for ",
                    f.getWidgetClassName(classIndex), nullptr);
        else
        {
            ++m_depth;
            unsigned levels = n < 64 ? n : 64;
            for (unsigned i = levels; i-- > 0;)
            {
                emitName(Info, "[KlyBinaryViewFactory::createNewWidget] Setting Properties of ",
                        f.getWidgetClassName(chain[i]), nullptr);
                interpret(f.getClassDefaults(chain[i]), f.getFileData() + f.getFileSize(), w, nullptr);
            }
            --m_depth;
        }
    }
    if (create != nullptr)
    {
        KlyWidgetImplementation* impl = create(m_record, w);
        w->setImplementation(impl);
        if (impl != nullptr && !m_newWidgets.tryAppend(impl))
            emitText(Error, "[KlyBinaryViewFactory::createNewWidget] no memory to note the new implementation");
    }
    return w;
}

KlyWidgetFeatureModelImpl* KlyViewBuild::createFeature(uint16_t featureClass, uint16_t slots,
                                                       KlyWidgetModelImpl* widget, bool defaults)
{
    KlyBinaryViewFactory& f = m_factory;
    if (featureClass >= f.getFeatureClassCount() || widget == nullptr || !takeInstance())
        return nullptr;
    uint16_t own = f.getFeaturePropertyCount(featureClass);
    uint16_t count = slots > own ? slots : own;
    KlyPropertyRecord* records = nullptr;
    if (!takeSteps(count) || !slotRecords(count, records))
        return nullptr;
    KlyWidgetFeatureModelImpl* feature =
        modelOrNothing(KlyWidgetFeatureModelImpl::create(featureClass, records, count, widget), records);
    if (feature == nullptr)
        return nullptr;
    emitName(Info, "[KlyBinaryViewFactory::createNewFeature] Instance of ", f.getFeatureClassName(featureClass), " requested.");
    FeatureDescriptor const* d = f.getFeatureDescriptor(featureClass);
    if (d != nullptr && d->create != nullptr)
    {
        KlyWidgetImplementation* impl = d->create(feature, m_record);
        feature->setImplementation(impl);
        if (impl != nullptr && !m_newFeatures.tryAppend(impl))
            emitText(Error, "[KlyBinaryViewFactory::createNewFeature] no memory to note the new implementation");
    }
    if (defaults && m_depth >= MaxDefaultsDepth)
        emitName(Error, "[KlyBinaryViewFactory::createNewFeature] feature defaults nest too deep, not applied for ",
                 f.getFeatureClassName(featureClass));
    else if (defaults)
    {
        emitName(Info, "[KlyBinaryViewFactory::createNewFeature] Setting Properties of ", f.getFeatureClassName(featureClass), nullptr);
        ++m_depth;
        interpret(f.getFeatureClassDefaults(featureClass), f.getFileData() + f.getFileSize(), widget, feature);
        --m_depth;
    }
    if (!widget->addFeature(m_context, feature))
    {
        // Not reachable through the widget: released with the call.
        emitText(Error, "[KlyBinaryViewFactory::createNewFeature] the widget's feature list cannot grow");
        KlyWidgetImplementation* impl = feature->getImplementation();
        for (size_t i = 0; impl != nullptr && i < m_newFeatures.size(); ++i)
            if (m_newFeatures[i] == impl)
                m_newFeatures[i] = nullptr;
        for (size_t i = 0; i < m_delayed.size(); ++i)
            if (m_delayed[i].owner == feature)
                m_delayed[i].owner = nullptr;
        if (impl != nullptr && d != nullptr && d->destroy != nullptr)
            d->destroy(impl);
        KlyWidgetFeatureModelImpl::destroyModel(feature, m_context);
        return nullptr;
    }
    return feature;
}

void KlyViewBuild::setRecord(KlyWidgetModelImpl* widget, KlyWidgetFeatureModelImpl* feature, uint16_t index,
                             KlyPropertyRecord& record)
{
    KlyPropertyContainerImpl* owner = feature != nullptr ? static_cast<KlyPropertyContainerImpl*>(feature)
                                                         : static_cast<KlyPropertyContainerImpl*>(widget);
    char const* failure = feature != nullptr ? "[KlyBinaryViewFactory::OverwriteProperty]  Failure"
                                             : "[KlyBinaryViewFactory::OverwriteProperty]  Failure ";
    if (owner->record(index) == nullptr)
    {
        // Past the slots: nothing of the record is kept.
        emitText(Error, failure);
        KlyPropertyContainerImpl::freeRecordPayload(record, m_context);
        return;
    }
    if (KlyPropertyContainerFactory::isDeferred(record))
    {
        emitText(Debug, "[KlyBinaryViewFactory::addAsDelayedProperty] adding delayed property");
        Delayed d;
        d.record = record;
        d.record.observers = nullptr;
        d.owner = owner;
        d.widget = feature != nullptr ? feature->getWidget() : widget;
        d.token = ++m_token;
        d.index = index;
        d.installed = false;
        bool kept = m_delayed.tryAppend(d);
        if (!kept)
            KlyPropertyContainerImpl::freeRecordPayload(record, m_context);
        // The owner holds a placeholder until the links are resolved; its
        // value tells this entry's placeholder from a later one.
        record.header = KlyPropertyRecord::withImplementation(record.header, KlyPropertyImpl_Unresolved);
        record.value = kept ? d.token : 0;
    }
    if (owner->setProperty(m_context, index, record))
        emitText(Debug, feature != nullptr ? "[KlyBinaryViewFactory::OverwriteProperty]     assigned to feature"
                                      : "[KlyBinaryViewFactory::OverwriteProperty]     assigned to widget");
    else
        emitText(Error, failure);
}

bool KlyViewBuild::resolvePath(KlyWidgetModel* start, uint32_t pathIndex, uint16_t& propertyIndex,
                               KlyPropertyContainer*& target)
{
    uint8_t const* object = m_table.path(pathIndex);
    if (object == nullptr)
    {
        emitNumber(Error, "[KlyBinaryViewFactory::resolveLink] error in binary file, could not resolve constant object ",
                  pathIndex);
        return false;
    }
    KlyPathView path(object);
    KlyWidgetModel* w = start;
    for (uint32_t i = 0; i < path.stepCount() && w != nullptr; ++i)
    {
        // Each step is paid from the call's budget: a link it cannot pay
        // stays a placeholder.
        if (!takeStep())
            return false;
        uint16_t step = path.step(i);
        KlyWidgetModel* next = step == NoIndex ? w->getParent() : w->getChild(m_context, step);
        if (next == nullptr && traceOn(Error))
        {
            String s(step == NoIndex ? "[KlyBinaryViewFactory::resolveLink] failed to access parent "
                                     : "[KlyBinaryViewFactory::resolveLink] failed to access child ");
            s.append(static_cast<unsigned>(step));
            s.appendUTF8(" path instruction ");
            s.append(static_cast<unsigned>(i));
            emit(Error, s);
        }
        w = next;
    }
    if (w == nullptr)
        return false;
    uint16_t final = path.feature();
    if (final == NoIndex)
        target = w;
    else
    {
        KlyWidgetFeatureModel* feature = w->hasFeature(m_context, final);
        if (feature == nullptr)
        {
            emitNumber(Error, "[KlyBinaryViewFactory::resolveLink] failed to access feature ", final);
            return false;
        }
        target = feature;
    }
    propertyIndex = path.propertyIndex();
    return true;
}

bool KlyViewBuild::resolveLink(KlyWidgetModel* start, Kly_WV_LinkProperty& link)
{
    uint16_t index = 0;
    KlyPropertyContainer* target = nullptr;
    if (!resolvePath(start, link.pathIndex, index, target))
        return false;
    link.target = target;
    link.propertyIndex = index;
    return true;
}

bool KlyViewBuild::resolveEntry(Delayed& d)
{
    uintptr_t value = d.record.value;
    if (value == 0 || d.widget == nullptr)
        return false;
    uint32_t type = d.record.implementationType();
    switch (type)
    {
    case KlyPropertyImpl_Virtual:
    case KlyPropertyImpl_VirtualList:
    {
        KlyVirtualProperty* v = reinterpret_cast<KlyVirtualProperty*>(value);
        if (v->triggerList == nullptr)
            return true;
        KlyTriggerListView list(v->triggerList);
        uint32_t n = list.linkCount();
        if (n == 0)
            return true;
        if (kly_resolvedLinks(*v, n) == nullptr)
            return false;
        bool all = true;
        for (uint32_t i = 0; i < n; ++i)
        {
            uint16_t index = 0;
            KlyPropertyContainer* target = nullptr;
            if (!takeStep())
                return false;
            if (!resolvePath(d.widget, list.pathIndex(i), index, target))
            {
                all = false;
                continue;
            }
            v->links[v->linkCount].propertyIndex = index;
            v->links[v->linkCount].target = target;
            ++v->linkCount;
        }
        return all;
    }
    default:
        return kly_visitRecordLinks(type, value,
                                    [&](Kly_WV_LinkProperty& link) { return resolveLink(d.widget, link); });
    }
}

void KlyViewBuild::resolveLinks()
{
    for (size_t i = 0; i < m_delayed.size(); ++i)
    {
        Delayed& d = m_delayed[i];
        KlyPropertyRecord* r = d.owner != nullptr ? d.owner->record(d.index) : nullptr;
        // A later record of the stream may have replaced the placeholder.
        bool waiting = r != nullptr && r->implementationType() == KlyPropertyImpl_Unresolved && r->value == d.token;
        if (waiting && resolveEntry(d))
        {
            KlyPropertyRecord copy = d.record;
            copy.observers = nullptr;
            d.installed = d.owner->replaceProperty(m_context, d.index, copy);
        }
        else if (waiting)
        {
            // Stays a placeholder that owns nothing.
            r->value = 0;
        }
        if (!d.installed)
            KlyPropertyContainerImpl::freeRecordPayload(d.record, m_context);
    }
    // Virtual properties with a trigger script are wired to their trigger
    // lists now that their links are known.
    for (size_t i = 0; i < m_delayed.size(); ++i)
    {
        Delayed& d = m_delayed[i];
        uint32_t type = d.record.implementationType();
        if (!d.installed || (type != KlyPropertyImpl_Virtual && type != KlyPropertyImpl_VirtualList))
            continue;
        KlyPropertyRecord* r = d.owner->record(d.index);
        if (r != nullptr && r->value == d.record.value &&
            reinterpret_cast<KlyVirtualProperty*>(r->value)->triggerScript != nullptr)
            d.owner->subscribeVirtualProperty(*r, m_context, true);
    }
}

void KlyViewBuild::postInit()
{
    for (size_t i = 0; i < m_newWidgets.size(); ++i)
    {
        m_newWidgets[i]->init(m_record);
        emitText(Debug, "[KlyBinaryViewFactory::FactoryContext::execPostInit] init widget");
    }
    for (size_t i = 0; i < m_newFeatures.size(); ++i)
    {
        if (m_newFeatures[i] == nullptr)
            continue;
        m_newFeatures[i]->init(m_record);
        emitText(Debug, "[KlyBinaryViewFactory::FactoryContext::execPostInit] init feature");
    }
    emitText(Debug, "[KlyBinaryViewFactory::execPostInit] executing init properties");
    for (size_t i = 0; i < m_delayed.size(); ++i)
    {
        Delayed& d = m_delayed[i];
        uint32_t type = d.record.implementationType();
        if (!d.installed || (type != KlyPropertyImpl_Virtual && type != KlyPropertyImpl_VirtualList))
            continue;
        KlyPropertyRecord* r = d.owner->record(d.index);
        if (r == nullptr || r->value != d.record.value)
            continue;
        d.owner->observe(m_context, d.index, 0);
        d.owner->executeOnTriggerWV(*r, m_context, true);
    }
    m_delayed.clear();
    for (size_t i = 0; i < m_newWidgets.size(); ++i)
    {
        m_newWidgets[i]->prepare(m_record);
        emitText(Debug, "[KlyBinaryViewFactory::FactoryContext::execPostInit] prepare widget");
    }
    m_newWidgets.clear();
    for (size_t i = 0; i < m_newFeatures.size(); ++i)
    {
        if (m_newFeatures[i] == nullptr)
            continue;
        m_newFeatures[i]->prepare(m_record);
        emitText(Debug, "[KlyBinaryViewFactory::FactoryContext::execPostInit] prepare feature");
    }
    m_newFeatures.clear();
}

void KlyViewBuild::destroyOrphans()
{
    for (size_t i = 0; i < m_orphans.size(); ++i)
    {
        m_factory.prepareWidgetForDeletion(m_orphans[i], m_record);
        m_factory.destroyView(m_orphans[i], m_record);
    }
    m_orphans.clear();
}

void KlyViewBuild::release()
{
    // Entries never resolved (the call ended early) free what they hold.
    for (size_t i = 0; i < m_delayed.size(); ++i)
        if (!m_delayed[i].installed)
            KlyPropertyContainerImpl::freeRecordPayload(m_delayed[i].record, m_context);
    m_delayed.clear();
}

// --- stream templates -----------------------------------------------------------------

KlyWidgetModel* KlyViewStreamTemplate::instantiate(uint16_t childIndex, KlyWidgetModel* parent,
                                                   KlyCreationRecord* record)
{
    if (record == nullptr || record->widgetContext == nullptr || childIndex >= m_children.size() ||
        m_children[childIndex].bytes == nullptr)
        return nullptr;
    // Past the budget of the view's lines (or of the call running on the
    // thread) the lines stay empty, and nothing is set up for them.
    if (!hasRoom())
        return nullptr;
    Child const& child = m_children[childIndex];
    KlyViewBuild build(*m_factory, record, m_table, m_budget);
    if (build.outOfBudget())
        return nullptr;
    KlyWidgetModel* root = nullptr;
    {
        Profile p(KLYPRF_ViewFactory_Interpret, build.userId());
        root = build.interpret(child.bytes, child.bytes + child.length, nullptr, nullptr);
    }
    // The root enters the parent before its links are resolved, so that
    // paths through the parent find it.
    if (root != nullptr && parent != nullptr && !parent->addChild(record->widgetContext, root))
    {
        root->setParent(parent);
        emitText(Error, "[KlyStreamTemplate::instantiate] the parent's child list cannot grow");
        build.addOrphan(static_cast<KlyWidgetModelImpl*>(root));
        root = nullptr;
    }
    build.finish();
    // The line keeps what it spent itself until its root leaves; the lines
    // made inside it keep their own shares. A line that built nothing
    // returns what it spent at once, and a run-out stays.
    uint64_t const spent = build.spentSteps();
    unsigned const made = build.spentInstances();
    if (root == nullptr)
    {
        m_budget->work.returnUnused(spent, made);
        return nullptr;
    }
    LineShare* share = kly::memory::make<LineShare>(LineShare{m_budget, spent, made, false});
    if (share == nullptr)
        emitText(Error, "[KlyStreamTemplate::instantiate] no memory to note the line's share, it is kept spent");
    else
    {
        ++m_budget->holders;
        static_cast<KlyWidgetModelImpl*>(root)->setLineShare(share);
    }
    return root;
}

namespace {

// The budget of the creating call running on this thread when it is not
// the view's own: a line made inside it counts on it too.
WorkBudget* runningCall(LineBudget* view)
{
    WorkBudget* running = t_running != nullptr ? t_running->primary() : nullptr;
    return running != &view->work ? running : nullptr;
}

bool roomForLine(WorkBudget const& work)
{
    return work.hasSteps(1) && work.hasInstance();
}

} // namespace

bool KlyViewStreamTemplate::hasRoom()
{
    WorkBudget const* outer = runningCall(m_budget);
    return roomForLine(m_budget->work) && (outer == nullptr || roomForLine(*outer));
}

bool KlyViewStreamTemplate::takeLine()
{
    WorkBudget* outer = runningCall(m_budget);
    for (WorkBudget* work : {&m_budget->work, outer})
    {
        if (work == nullptr || roomForLine(*work))
            continue;
        if (!work->hasSteps(1))
            work->stepsRunOut();
        else
            work->instancesRunOut();
        return false;
    }
    // The slot lives as long as the list keeps the line: only the view's
    // budget holds it.
    m_budget->work.spendSteps(1);
    return true;
}

void KlyViewStreamTemplate::returnLines(uint32_t count)
{
    if (count != 0)
        m_budget->work.giveBack(count, 0, false);
}

void KlyViewStreamTemplate::dropLine()
{
    m_budget->work.returnUnused(1, 0);
}

namespace {

// Moves the share of every line in a subtree that leaves for the scene to
// its budget's pending part.
struct LeavingLines
{
    void visit(KlyWidgetModel* w, KlyCreationRecord*)
    {
        LineShare* share = static_cast<LineShare*>(static_cast<KlyWidgetModelImpl*>(w)->getLineShare());
        if (share == nullptr || share->pending)
            return;
        share->pending = true;
        share->budget->work.leave(share->steps, share->instances);
    }
};

} // namespace

void KlyViewStreamTemplate::release(KlyWidgetModel* line, KlyCreationRecord* record)
{
    if (line == nullptr || record == nullptr || record->widgetContext == nullptr)
        return;
    LeavingLines leaving;
    kly_dfsWidgetModelIter(KlyWidgetVisitor(&leaving, &LeavingLines::visit), line, record,
                           KlyWidgetWalkOrder::ChildrenFirst);
}

// --- the creating operations ------------------------------------------------------------

namespace {

bool usable(KlyCreationRecord* record)
{
    return record != nullptr && record->widgetContext != nullptr;
}

} // namespace

KlyWidgetModel* KlyBinaryViewFactory::createView(uint16_t viewId, KlyCreationRecord* record)
{
    unsigned user = usable(record) ? record->widgetContext->getUserId() : 0;
    Profile p(KLYPRF_ViewFactory_Create, user);
    emitNumber(Info, "[KlyBinaryViewFactory::createView] viewId: ", viewId);
    KlyWidgetModel* root = nullptr;
    KlyViewRecord view;
    if (usable(record) && getViewRecord(viewId, view))
    {
        KlyViewBuild build(*this, record, fileTable(m_constants, m_constantCount, m_data, m_size));
        root = build.build(view.stream(), view.stream() + view.streamLength(), nullptr);
    }
    if (traceOn(Info))
    {
        String s("[KlyBinaryViewFactory::createView] viewId: ");
        s.append(static_cast<unsigned>(viewId));
        s.appendUTF8(" done.");
        emit(Info, s);
    }
    return root;
}

KlyWidgetModel* KlyBinaryViewFactory::createWidget(uint16_t classIndex, KlyWidgetModel* parent, KlyCreationRecord* record)
{
    if (!usable(record) || classIndex == NoIndex || classIndex >= m_classCount)
        return nullptr;
    KlyViewBuild build(*this, record, fileTable(m_constants, m_constantCount, m_data, m_size));
    KlyWidgetModelImpl* w = build.createWidget(classIndex, getPropertyCount(classIndex), parent, true);
    build.finish();
    return w;
}

KlyWidgetModel* KlyBinaryViewFactory::createWidgetAgain(uint16_t classIndex, KlyWidgetModel* parent, KlyCreationRecord* record)
{
    return createWidget(classIndex, parent, record);
}

KlyWidgetFeatureModel* KlyBinaryViewFactory::createFeature(uint16_t featureClassIndex, KlyWidgetModel* widget, KlyCreationRecord* record)
{
    if (!usable(record) || widget == nullptr)
        return nullptr;
    KlyWidgetFeatureModel* existing = widget->hasFeature(record->widgetContext, featureClassIndex);
    if (existing != nullptr)
        return existing;
    if (featureClassIndex >= m_featureCount)
        return nullptr;
    KlyViewBuild build(*this, record, fileTable(m_constants, m_constantCount, m_data, m_size));
    KlyWidgetFeatureModelImpl* f = build.createFeature(featureClassIndex, getFeaturePropertyCount(featureClassIndex),
                                                       static_cast<KlyWidgetModelImpl*>(widget), true);
    build.finish();
    return f;
}

KlyWidgetModel* KlyBinaryViewFactory::instantiate(void const* entry, KlyWidgetModel* parent, KlyCreationRecord* record)
{
    if (entry == nullptr || parent == nullptr || !usable(record))
        return nullptr;
    unsigned char const* e = static_cast<unsigned char const*>(entry);
    // The entry must be one of this file's: 12 bytes, its condition and the
    // animation stream behind it inside the file.
    ByteReader file(m_data, m_size);
    size_t at = e >= m_data ? static_cast<size_t>(e - m_data) : 0;
    uint16_t conditionLength = 0;
    uint32_t conditionOffset = 0;
    if (e < m_data || !file.contains(at, 12) || !file.readU16At(at + 4, conditionLength) ||
        !file.readU32At(at + 8, conditionOffset))
    {
        emitText(Error, "[KlyBinaryViewFactory::instantiate] the animation entry is not inside the view file");
        return nullptr;
    }
    // The stream starts right behind the condition.
    uint64_t stream = static_cast<uint64_t>(at) + conditionOffset + conditionLength;
    if (!file.contains(stream, 0))
    {
        emitText(Error, "[KlyBinaryViewFactory::instantiate] the animation stream lies past the end of the view file");
        return nullptr;
    }
    uint32_t before = parent->getChildCount(record->widgetContext);
    KlyViewBuild build(*this, record, fileTable(m_constants, m_constantCount, m_data, m_size));
    build.build(m_data + stream, m_data + m_size, parent);
    return parent->getChild(record->widgetContext, before);
}

KlyWidgetModel* KlyBinaryViewFactory::createScene(char const* sceneName, KlyCreationRecord* record)
{
    if (sceneName == nullptr)
        return nullptr;
    for (unsigned i = 0; i < m_scenes.count; ++i)
    {
        char const* name = getSceneName(i);
        if (name == nullptr || strcmp(name, sceneName) != 0)
            continue;
        if (!usable(record))
            return nullptr;
        KlyViewBuild build(*this, record, fileTable(m_constants, m_constantCount, m_data, m_size));
        KlyWidgetModel* root = build.build(getSceneStream(i), m_data + m_size, nullptr);
        m_sceneCallback(root);
        return root;
    }
    emitName(Info, "[KlyBinaryViewFactory::createScene] no scene ", sceneName, " found");
    return nullptr;
}

KlyWidgetModel* KlyBinaryViewFactory::interpretBuffer(unsigned char const* stream, uint32_t length, void const* table,
                                                      unsigned count, uint32_t tableSize, KlyCreationRecord* record)
{
    if (stream == nullptr || table == nullptr || !usable(record))
        return nullptr;
    unsigned char const* t = static_cast<unsigned char const*>(table);
    ByteReader tableBytes(t, tableSize);
    uint32_t base = 0;
    KlyConstantObjectTable constants;
    if (tableBytes.readU32At(0, base) && base <= tableSize)
        constants = KlyConstantObjectTable(t + 4, t + base, count, t + tableSize);
    KlyViewBuild build(*this, record, constants);
    build.allowStream(length);
    return build.build(stream, stream + length, nullptr);
}

KlyWidgetModel* KlyBinaryViewFactory::interpretStream(unsigned char const* stream, uint32_t length, KlyCreationRecord* record)
{
    if (stream == nullptr || !usable(record))
        return nullptr;
    KlyViewBuild build(*this, record, fileTable(m_constants, m_constantCount, m_data, m_size));
    build.allowStream(length);
    return build.build(stream, stream + length, nullptr);
}

// --- preparing and destroying ------------------------------------------------------------

namespace {

// Takes the widget out of its parent's child list; nothing when it never
// entered it.
void leaveParent(KlyWidgetModel* widget, KlyCoreContext* context)
{
    KlyWidgetModel* parent = widget->getParent();
    uint32_t position = 0;
    if (parent != nullptr && static_cast<KlyWidgetModelImpl*>(parent)->findChild(widget, position))
        parent->removeChild(context, position);
}

struct Teardown
{
    KlyBinaryViewFactory* factory;
    // The root of the walk: the only widget whose parent outlives it.
    KlyWidgetModel* root;

    void notify(KlyWidgetModel* w, KlyCreationRecord* record)
    {
        KlyCoreContext* context = record->widgetContext;
        uint32_t n = w->getFeatureCount(context);
        for (uint32_t i = 0; i < n; ++i)
        {
            KlyWidgetFeatureModel* f = w->getFeature(context, i);
            if (f != nullptr && f->getImplementation() != nullptr)
                f->getImplementation()->prepareForDeletion(record);
        }
        if (w->getImplementation() != nullptr)
            w->getImplementation()->prepareForDeletion(record);
    }

    void unlink(KlyWidgetModel* w, KlyCreationRecord* record)
    {
        KlyCoreContext* context = record->widgetContext;
        uint32_t n = w->getFeatureCount(context);
        for (uint32_t i = 0; i < n; ++i)
        {
            KlyWidgetFeatureModel* f = w->getFeature(context, i);
            if (f != nullptr)
                static_cast<KlyWidgetFeatureModelImpl*>(f)->unlinkAll(context);
        }
        static_cast<KlyWidgetModelImpl*>(w)->unlinkAll(context);
    }

    void destroy(KlyWidgetModel* model, KlyCreationRecord* record)
    {
        KlyCoreContext* context = record->widgetContext;
        KlyWidgetModelImpl* w = static_cast<KlyWidgetModelImpl*>(model);
        // Its children went before it: its child list is dropped first, so
        // that nothing reads freed children.
        w->forgetChildren();
        if (w->getImplementation() != nullptr)
        {
            WidgetTypeDescriptor const* d = nullptr;
            for (unsigned c = w->getId(), steps = 0; c < factory->getWidgetClassCount() && steps <= factory->getWidgetClassCount();
                 c = factory->getParentClass(static_cast<uint16_t>(c)), ++steps)
            {
                WidgetTypeDescriptor const* own = factory->getRegisteredDescriptor(static_cast<uint16_t>(c));
                if (own != nullptr && own->destroy != nullptr)
                {
                    d = own;
                    break;
                }
            }
            if (d != nullptr)
                d->destroy(w->getImplementation());
            else
                emitText(Warning, "[KlyBinaryViewFactory::destroyWidgetPost] widget destruction function not found");
            w->setImplementation(nullptr);
        }
        uint32_t n = w->getFeatureCount(context);
        for (uint32_t i = 0; i < n; ++i)
        {
            KlyWidgetFeatureModelImpl* f = static_cast<KlyWidgetFeatureModelImpl*>(w->getFeature(context, i));
            if (f == nullptr)
                continue;
            f->destroyProperties(context);
            if (f->getImplementation() != nullptr)
            {
                FeatureDescriptor const* d = factory->getFeatureDescriptor(f->getId());
                if (d == nullptr)
                    emitText(Error, "[KlyBinaryViewFactory::destroyWidgetPost] Error destroying widget feature instance - "
                               "no descriptor");
                else if (d->destroy == nullptr)
                    emitName(Error, "[KlyBinaryViewFactory::destroyWidgetPost] Error destroying widget feature instance "
                                   "- no release in descriptor ",
                            d->name, nullptr);
                else
                    d->destroy(f->getImplementation());
            }
            f->~KlyWidgetFeatureModelImpl();
            KlyMemoryManager::freeMem(f);
        }
        // A line's root gives its template the share of the budget back.
        if (LineShare* share = static_cast<LineShare*>(w->getLineShare()))
        {
            w->setLineShare(nullptr);
            share->budget->work.giveBack(share->steps, share->instances, share->pending);
            releaseLineBudget(share->budget);
            kly::memory::destroy(share);
        }
        // Below the root, the parent goes next and drops its whole list.
        if (w == root)
            leaveParent(w, context);
        KlyWidgetModelImpl::destroyModel(w, context);
    }
};

} // namespace

void KlyBinaryViewFactory::prepareWidgetForDeletion(KlyWidgetModel* widget, KlyCreationRecord* record)
{
    if (widget == nullptr || !usable(record))
        return;
    Profile p(KLYPRF_ViewFactory_PrepareForDelete, record->widgetContext->getUserId());
    emitText(Debug, "[KlyBinaryViewFactory::prepareWidgetForDeletion]");
    Teardown t{this, widget};
    kly_dfsWidgetModelIter(KlyWidgetVisitor(&t, &Teardown::notify), widget, record, KlyWidgetWalkOrder::ChildrenFirst);
    leaveParent(widget, record->widgetContext);
    emitText(Debug, "[KlyBinaryViewFactory::unlink]");
    kly_dfsWidgetModelIter(KlyWidgetVisitor(&t, &Teardown::unlink), widget, record, KlyWidgetWalkOrder::ChildrenFirst);
}

void KlyBinaryViewFactory::destroyView(KlyWidgetModel* widget, KlyCreationRecord* record)
{
    if (widget == nullptr || !usable(record))
        return;
    Profile p(KLYPRF_ViewFactory_Delete, record->widgetContext->getUserId());
    emitText(Debug, "[KlyBinaryViewFactory::destroyView]");
    Teardown t{this, widget};
    kly_dfsWidgetModelIter(KlyWidgetVisitor(&t, &Teardown::destroy), widget, record, KlyWidgetWalkOrder::ChildrenFirst);
}
