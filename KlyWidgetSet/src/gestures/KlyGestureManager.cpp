/*
 * Turns raw touch events into gesture reactions on widgets. A press finds the nearest widget at or
 * above the hit one that has a gesture holder, and a contact record collects the dispatchers from
 * there up to the root. Later events for that contact go through the same dispatchers, which pass
 * their contact lists to recognisers; these call scripts through the factory. The manager's init()
 * must succeed and attachDispatchers() must have run before a touch can reach a recogniser.
 * Reactions can destroy widgets or end contacts midway, so counts of running calls delay the
 * freeing of records and recognisers.
 */
#include "gestures/KlyGestures.h"

#include "KlyCoreContext.h"
#include "KlyCoreRuntime.h"
#include "KlyCoreTimer.h"
#include "KlyInterfaceIds.h"
#include "KlyResourcer.h"
#include "KlySceneRoot.h"
#include "KlyViewFactory.h"
#include "KlyWidgetModel.h"
#include "KlyWidgetSetProps.h"
#include "KlyWidgetSetTrace.h"
#include "gestures/KlyGestureRecognizers.h"
#include "input/KlyInputManager.h"
#include "loader/KlyInterfaceToken.h"
#include "memory/KlyMemoryObjects.h"
#include "memory/KlyUniquePtr.h"

using kly::tracing::TraceLevelError;

namespace {

// Bounds the walks up the parent chain in steps and the walk down the tree in depth, so a chain of
// parents that loops still ends.
unsigned const MaxWalk = 1024;

struct RefName
{
    char const* feature;
    char const* property;
};

// The row order must match the position constants that the recognisers pass in, because row i
// becomes m_refs20[i]. Rows that share a feature name resolve to properties of one feature.
RefName const s_refNames[GesturePropertyCount] = {
    {"GestureHold", "holdDuration"},
    {"GestureHold", "onGestureHold"},
    {"GestureLongHold", "longHoldDuration"},
    {"GestureLongHold", "onGestureLongHold"},
    {"GestureFlick", "onGestureFlick"},
    {"GestureFlick", "flickMaxTime"},
    {"GestureFlick", "flickMinLength"},
    {"GesturePinch", "onGesturePinchStart"},
    {"GesturePinch", "onGesturePinchUpdate"},
    {"GesturePinch", "onGesturePinchEnd"},
    {"GesturePinch", "pinchThreshold"},
    {"GestureRotate", "onGestureRotateStart"},
    {"GestureRotate", "onGestureRotateUpdate"},
    {"GestureRotate", "onGestureRotateEnd"},
    {"GestureRotate", "rotateThreshold"},
    {"Path", "onPath"},
    {"Path", "onPathStart"},
    {"Path", "onPathNotRecognized"},
    {"Path", "pathMinXBox"},
    {"Path", "pathMinYBox"},
};

typedef KlyGestureRecognizer* (*Creator)(KlyGestureRecognizerFactory*, KlyWidgetModel*);
// The order here decides who hears of a touch first: the dispatcher walks its list from the back,
// so the path recogniser comes before the others and hold comes last.
Creator const s_creators[] = {&klyCreateHoldRecognizer,  &klyCreateLongHoldRecognizer, &klyCreateFlickRecognizer,
                              &klyCreatePinchRecognizer, &klyCreateRotateRecognizer,   &klyCreatePathRecognizer};

// Ends objects that were made with kly::makeUnique and then released from their pointer. Holders
// come from kly::memory::make and go through kly::memory::destroy instead.
template <typename T>
void destroy(T* object)
{
    KlyStdDeleter()(object);
}

} // namespace

// ---- factory -----------------------------------------------------------------

KlyGestureRecognizerFactory* KlyGestureRecognizerFactory::create(KlyCoreContext* context, KlyViewFactory* factory,
                                                                 KlyInputManager* input)
{
    // A null context or core runs on into the null timer check below, so these cases share one
    // trace and one exit.
    KlyCoreRuntime* core = context != nullptr ? context->getCoreRuntime() : nullptr;
    KlyCoreTimer* timer =
        core != nullptr ? static_cast<KlyCoreTimer*>(core->getInterface(KLY_IID_CORE_TIMER, KLY_INTERFACE_TOKEN))
                        : nullptr;
    KlyResourcer* resourcer =
        core != nullptr ? static_cast<KlyResourcer*>(core->getInterface(KLY_IID_MODEL_RESOURCER, KLY_INTERFACE_TOKEN))
                        : nullptr;
    if (timer == nullptr)
    {
        klyws::traceText(KLY_WidgetSet_Gestures, TraceLevelError, "[KlyGestureRecognizerFactory::create] core timer == NULL");
        return nullptr;
    }
    if (resourcer == nullptr)
    {
        klyws::traceText(KLY_WidgetSet_Gestures, TraceLevelError, "[KlyGestureRecognizerFactory::create] resourcer == NULL");
        return nullptr;
    }
    kly::UniquePtr<KlyGestureRecognizerFactory> f =
        kly::makeUnique<KlyGestureRecognizerFactory>(context, factory, input, timer, resourcer);
    if (!f)
        return nullptr;
    // This reference belongs to the caller, who gives it back with release().
    f->addRef();
    return f.release();
}

KlyGestureRecognizerFactory::KlyGestureRecognizerFactory(KlyCoreContext* context, KlyViewFactory* factory,
                                                         KlyInputManager* input, KlyCoreTimer* timer,
                                                         KlyResourcer* resourcer)
    : m_context(context), m_factory(factory), m_input(input), m_timer(timer), m_resourcer(resourcer)
{
    // Stores names only. Looking them up needs the view factory and can fail, so that is left to
    // init().
    for (unsigned i = 0; i < GesturePropertyCount; ++i)
        m_refs20[i] = klyws::makeRef(s_refNames[i].feature, s_refNames[i].property);
}

void KlyGestureRecognizerFactory::release()
{
    if (!m_refs.decrementLocal())
        destroy(this);
}

// Resolves the references in table order and stops at the first failure. After a failure
// m_initialised stays false, and createRecognizers() then refuses to build anything.
bool KlyGestureRecognizerFactory::init()
{
    bool ok = m_factory != nullptr;
    for (unsigned i = 0; ok && i < GesturePropertyCount; ++i)
        ok = klyws::resolveFeature(m_factory, m_refs20[i]);
    if (!ok)
        klyws::traceText(KLY_WidgetSet_Gestures, TraceLevelError,
                         "[KlyGestureRecognizerFactoryImpl::init] Could not resolve feature properties");
    m_initialised = ok;
    return ok;
}

// Asks each creator in turn; null means that the widget lacks the feature or that memory ran out,
// and neither stops the others. The result is true when the list holds at least one recogniser,
// and the caller then owns the list's contents.
bool KlyGestureRecognizerFactory::createRecognizers(KlyWidgetModel* widget,
                                                    kly::memory::GrowArray<KlyGestureRecognizer*>& out)
{
    if (!m_initialised)
        return false;
    for (Creator c : s_creators)
    {
        KlyGestureRecognizer* r = c(this, widget);
        // The list owns what it holds, so a recogniser that did not fit has no other owner and
        // must go here.
        if (r != nullptr && !out.tryAppend(r))
            destroy(r);
    }
    return !out.empty();
}

// Returns null both for a widget without a usable gesture feature and when memory runs out.
// Otherwise the caller gets one reference, and the dispatcher owns the recognisers.
KlyWidgetGestureDispatcher* KlyGestureRecognizerFactory::createDispatcher(KlyWidgetModel* widget)
{
    kly::memory::GrowArray<KlyGestureRecognizer*> list;
    if (!createRecognizers(widget, list))
        return nullptr;
    kly::UniquePtr<KlyWidgetGestureDispatcher> d = kly::makeUnique<KlyWidgetGestureDispatcher>(widget, std::move(list));
    if (!d)
    {
        // The list moved only when the dispatcher was built.
        for (KlyGestureRecognizer* r : list)
            destroy(r);
        return nullptr;
    }
    d->addRef();
    return d.release();
}

// Returns the feature model itself, so a caller can both test for the feature and read from it. A
// position past the table gives null, like a feature that was not found.
KlyWidgetFeatureModel* KlyGestureRecognizerFactory::hasFeature(KlyWidgetModel* widget, unsigned position)
{
    if (position >= GesturePropertyCount)
        return nullptr;
    return klyws::featureOf(m_context, widget, m_refs20[position]);
}

// A missing feature and a failed read end the same way, with a trace and false, so the caller has
// to bring its own default.
bool KlyGestureRecognizerFactory::getPropertyValueGeneric(KlyWidgetModel* widget, unsigned position, int32_t& out)
{
    KlyWidgetFeatureModel* f = hasFeature(widget, position);
    if (f == nullptr || !klyws::readInt(m_context, f, m_refs20[position], out))
    {
        klyws::traceText(KLY_WidgetSet_Gestures, TraceLevelError,
                         "[KlyGestureRecognizerFactoryImpl::getPropertyValueGeneric] Could not read property");
        return false;
    }
    return true;
}

// Sends up to three 32-bit words to the script property at the position. With floatFirst the first
// word holds the bits of a float, as when a flick passes its speed followed by two integer
// offsets. Without the feature nothing is called.
void KlyGestureRecognizerFactory::callReaction(KlyWidgetModel* widget, unsigned position, int32_t const* args,
                                               unsigned count, bool floatFirst)
{
    KlyWidgetFeatureModel* f = hasFeature(widget, position);
    if (f == nullptr)
        return;
    // There are three kinds, so count must not exceed 3.
    klyws::ScriptValue kinds[3] = {floatFirst ? klyws::ScriptFloat : klyws::ScriptInt, klyws::ScriptInt,
                                   klyws::ScriptInt};
    klyws::callScript(m_context, f, m_refs20[position].propertyIndex, kinds, args, count, klyws::ScriptVoid, nullptr);
}

// ---- dispatcher ----------------------------------------------------------------

KlyWidgetGestureDispatcher::KlyWidgetGestureDispatcher(KlyWidgetModel* widget,
                                                       kly::memory::GrowArray<KlyGestureRecognizer*>&& recognizers)
    : m_widget(widget), m_recognizers(std::move(recognizers))
{
}

KlyWidgetGestureDispatcher::~KlyWidgetGestureDispatcher()
{
    destroyRecognizers();
}

// Reached from detach(), from touch() and from the destructor. Clearing the list makes a second
// call harmless, since it finds nothing left to destroy.
void KlyWidgetGestureDispatcher::destroyRecognizers()
{
    for (KlyGestureRecognizer* r : m_recognizers)
    {
        if (r == nullptr)
            klyws::traceText(KLY_WidgetSet_Gestures, TraceLevelError,
                             "[KlyWidgetGestureDispatcher::~KlyWidgetGestureDispatcher] Null recognizer in list!");
        destroy(r);
    }
    m_recognizers.clear();
}

void KlyWidgetGestureDispatcher::release()
{
    if (!m_refs.decrementLocal())
        destroy(this);
}

// Cuts the dispatcher loose from a widget that is going away; contact records may still hold
// references to it. The null widget tells touch() to stop notifying.
void KlyWidgetGestureDispatcher::detach()
{
    m_widget = nullptr;
    m_contacts.clear();
    // During a notification one of these recognisers may be the caller further up the stack, so
    // touch() destroys them once its loop is done.
    if (m_notifying == 0)
        destroyRecognizers();
}

// Stops at the first match, which is enough because touch() removes a contact before it appends
// it. An unknown contact changes nothing.
void KlyWidgetGestureDispatcher::removeContact(GestureContact* contact)
{
    for (size_t i = 0; i < m_contacts.size(); ++i)
        if (m_contacts[i] == contact)
        {
            m_contacts.removeAt(i);
            return;
        }
}

// Drops the pointer without telling the recognisers. The manager's destructor uses it, where no
// reaction should run any more.
void KlyWidgetGestureDispatcher::forget(GestureContact* contact)
{
    removeContact(contact);
}

// Updates the contact list first and then shows it to the recognisers: status 1 adds the contact,
// 3 and 5 take it out, and other values leave the list as it is. Recognisers learn of a lifted
// finger from the shorter list.
void KlyWidgetGestureDispatcher::touch(GestureContact* contact, int32_t status, bool allowed)
{
    if (m_widget == nullptr)
    {
        removeContact(contact);
        return;
    }
    if (status == 1)
    {
        // Removing first keeps the list free of duplicates and puts a contact that is pressed
        // again at the end.
        removeContact(contact);
        m_contacts.tryAppend(contact);
    }
    else if (status == 3 || status == 5)
        removeContact(contact);
    if (!allowed)
    {
        if (m_contacts.empty())
            return;
        // The loop below now passes an empty list once; while it stays empty, further touches that
        // are not allowed return above. A move does not put a contact back, so it counts again
        // only after a new press.
        m_contacts.clear();
    }
    // A reaction may destroy this dispatcher's widget: keep it alive, and
    // keep its recognisers until the loop is done.
    addRef();
    // A count and not a flag, because a reaction can lead back into touch() while this loop runs.
    ++m_notifying;
    // The widget is tested before each step, so a detach() from within a reaction ends the loop at
    // once.
    for (size_t i = m_recognizers.size(); i > 0 && m_widget != nullptr; --i)
        if (m_recognizers[i - 1] != nullptr)
            m_recognizers[i - 1]->contactsChanged(m_contacts);
    // Does the work that detach() put off. With nested calls only the outermost one gets here with
    // a count of 0.
    if (--m_notifying == 0 && m_widget == nullptr)
        destroyRecognizers();
    // May destroy this object, so nothing may use a member after it.
    release();
}

// ---- holder --------------------------------------------------------------------

// Every holder that KlyGestureHolder::make made and that is alive, hashed
// by address into chains that run through the holders themselves, so that
// noting and forgetting one costs the same however many there are (a view
// destroys its gesture widgets in one go). Holders of several cores come
// and go on their cores' threads: the lock guards the table; it is freed
// when it empties.
struct KlyGestureHolder::Registry
{
    static KlyUserspaceMutex s_lock;
    // Chain heads: none, or a power of two of them, at least one per holder
    // while memory lasts (a table that cannot grow takes longer chains).
    static kly::memory::GrowArray<KlyGestureHolder*> s_buckets;
    static size_t s_count;
    // Holders put into another chain when the table grew.
    static uint64_t s_moves;

    // Blocks of the memory manager are 16-byte aligned: the low bits carry
    // nothing. The product's high half mixes every address bit.
    static size_t bucketOf(uintptr_t address, size_t bucketCount)
    {
        uint64_t const mixed = static_cast<uint64_t>(address >> 4) * 0x9E3779B97F4A7C15ull;
        // The mask works only for a power of two: 16 chains give a mask of 15 and indices 0 to 15.
        // A count of 0 would turn it into all ones, so callers must first make sure that there is
        // a table.
        return static_cast<size_t>(mixed >> 32) & (bucketCount - 1);
    }

    // Puts the holder at the head of its chain and overwrites both links without reading them.
    // That suits a new holder as well as one that grow() is moving. The caller must hold the lock.
    static void link(KlyGestureHolder* holder, kly::memory::GrowArray<KlyGestureHolder*>& buckets)
    {
        KlyGestureHolder*& head = buckets[bucketOf(addressOf(holder), buckets.size())];
        holder->m_notedPrev = nullptr;
        holder->m_notedNext = head;
        if (head != nullptr)
            head->m_notedPrev = holder;
        head = holder;
    }

    // Twice the chains, every holder moved over; false (the table as it
    // was) when memory runs out.
    static bool grow()
    {
        // The table goes 16, 32, 64 and so on, which keeps the count a power of two as bucketOf()
        // needs.
        size_t const wanted = s_buckets.empty() ? 16 : s_buckets.size() * 2;
        kly::memory::GrowArray<KlyGestureHolder*> buckets;
        // The first test catches a doubling that wrapped around. Reserving up front means that a
        // shortage of memory shows here, before any holder has been moved.
        if (wanted < s_buckets.size() || !buckets.tryReserve(wanted))
            return false;
        for (size_t i = 0; i < wanted; ++i)
            buckets.tryAppend(nullptr);
        for (KlyGestureHolder* chain : s_buckets)
        {
            while (chain != nullptr)
            {
                // link() overwrites m_notedNext, so the rest of the old chain must be remembered
                // first.
                KlyGestureHolder* next = chain->m_notedNext;
                link(chain, buckets);
                ++s_moves;
                chain = next;
            }
        }
        s_buckets = std::move(buckets);
        return true;
    }

    // Grows when there are as many holders as chains: with 16 chains, the 17th holder brings the
    // table to 32. False means that the holder is not in the table and find() will not see it.
    static bool note(KlyGestureHolder* holder)
    {
        KlyUserspaceMutexLock lock(s_lock);
        // A table that cannot grow takes longer chains while it has any.
        if (s_count >= s_buckets.size() && !grow() && s_buckets.empty())
            return false;
        link(holder, s_buckets);
        ++s_count;
        return true;
    }

    // Also runs for a holder that note() turned down, because make() destroys it and the
    // destructor comes here. Such a holder must leave the count and the chains alone.
    static void forget(KlyGestureHolder* holder)
    {
        KlyUserspaceMutexLock lock(s_lock);
        // Without a previous link the holder is either the head of its chain or was not noted at
        // all; the comparison with the head below tells the two apart.
        if (holder->m_notedPrev != nullptr)
            holder->m_notedPrev->m_notedNext = holder->m_notedNext;
        else if (!s_buckets.empty())
        {
            KlyGestureHolder*& head = s_buckets[bucketOf(addressOf(holder), s_buckets.size())];
            if (head != holder)
                return; // never noted
            head = holder->m_notedNext;
        }
        else
            return;
        if (holder->m_notedNext != nullptr)
            holder->m_notedNext->m_notedPrev = holder->m_notedPrev;
        holder->m_notedPrev = holder->m_notedNext = nullptr;
        // Assigning an empty array gives the memory back. The next holder starts again with 16
        // chains.
        if (--s_count == 0)
            s_buckets = kly::memory::GrowArray<KlyGestureHolder*>();
    }

    // Compares addresses only: the object is read when it is a holder.
    static KlyGestureHolder* find(KlyWidgetImplementation const* object)
    {
        // The lock covers the search and no more. The pointer returned is good for as long as the
        // holder lives, which the caller has to know by other means.
        KlyUserspaceMutexLock lock(s_lock);
        if (s_buckets.empty())
            return nullptr;
        uintptr_t const address = addressOf(object);
        for (KlyGestureHolder* h = s_buckets[bucketOf(address, s_buckets.size())]; h != nullptr; h = h->m_notedNext)
        {
            if (addressOf(h) == address)
                return h;
        }
        return nullptr;
    }

    // A holder converts to its base class on the way in, so a holder and a plain implementation
    // pointer to the same object give the same number wherever the base lies within it.
    static uintptr_t addressOf(KlyWidgetImplementation const* object)
    {
        return reinterpret_cast<uintptr_t>(object);
    }
};

KlyUserspaceMutex KlyGestureHolder::Registry::s_lock;
kly::memory::GrowArray<KlyGestureHolder*> KlyGestureHolder::Registry::s_buckets;
size_t KlyGestureHolder::Registry::s_count = 0;
uint64_t KlyGestureHolder::Registry::s_moves = 0;

// Holders must be made here and not directly: one that is not noted could not be found by of(), so
// it is destroyed again and the caller gets null.
KlyGestureHolder* KlyGestureHolder::make(KlyWidgetFeatureModel* feature, KlyCreationRecord* record)
{
    KlyGestureHolder* holder = kly::memory::make<KlyGestureHolder>(feature, record);
    if (holder != nullptr && !Registry::note(holder))
    {
        kly::memory::destroy(holder);
        return nullptr;
    }
    return holder;
}

// Serves as a checked downcast. An implementation of some other class is simply not in the table
// and gives null.
KlyGestureHolder* KlyGestureHolder::of(KlyWidgetImplementation* object)
{
    return object != nullptr ? Registry::find(object) : nullptr;
}

uint64_t KlyGestureHolder::registryMoves()
{
    // Holders on other threads may be raising the count, so it is read under the lock.
    KlyUserspaceMutexLock lock(Registry::s_lock);
    return Registry::s_moves;
}

// Noting the holder can fail, which a constructor could not report, so make() does it afterwards.
KlyGestureHolder::KlyGestureHolder(KlyWidgetFeatureModel* feature, KlyCreationRecord*) : m_feature(feature) {}

KlyGestureHolder::~KlyGestureHolder()
{
    // Taken out of the table first, so that a lookup cannot return a holder whose dispatcher is
    // already on its way out.
    Registry::forget(this);
    if (m_dispatcher != nullptr)
    {
        // Contact records may keep the dispatcher alive beyond release(), so it has to lose its
        // widget before this reference goes.
        m_dispatcher->detach();
        m_dispatcher->release();
    }
    m_dispatcher = nullptr;
}

// Can be called again and again: once there is a dispatcher nothing happens, and while there is
// none, because creation failed or found no recogniser, the next call tries again.
void KlyGestureHolder::attach(KlyGestureRecognizerFactory* factory)
{
    if (m_dispatcher != nullptr || factory == nullptr || m_feature == nullptr)
        return;
    m_dispatcher = factory->createDispatcher(m_feature->getWidget());
}

void KlyGestureHolder::touch(GestureContact* contact, int32_t status, bool allowed)
{
    if (m_dispatcher != nullptr)
        m_dispatcher->touch(contact, status, allowed);
}

void KlyGestureHolder::forget(GestureContact* contact)
{
    if (m_dispatcher != nullptr)
        m_dispatcher->forget(contact);
}

// ---- manager -------------------------------------------------------------------

KlyGestureManager::KlyGestureManager(KlyInputManager* input, KlyCoreContext* context, KlySceneRoot* scene,
                                     KlyViewFactory* factory)
    : m_input(input), m_context(context), m_scene(scene), m_viewFactory(factory),
      m_enabled(klyws::makeRef("StateEnabled", "enabled")), m_touchable(klyws::makeRef("StateTouched", "touchable"))
{
    // Must come before init(), which sets the factory up and does its work only once. With a null
    // factory, attach() leaves holders without dispatchers.
    m_factory = KlyGestureRecognizerFactory::create(context, factory, input);
    if (m_scene != nullptr)
        m_scene->addSceneListener(this);
    init();
}

KlyGestureManager::~KlyGestureManager()
{
    // The scene must not call back into a manager that is being torn down, so the listener goes
    // first.
    if (m_scene != nullptr)
        m_scene->removeSceneListener(this);
    // The dispatchers must not keep records that go now.
    for (GestureContact* c : m_contacts)
    {
        for (KlyWidgetGestureDispatcher* d : c->dispatchers)
            d->forget(c);
        freeContact(c);
    }
    m_contacts.clear();
    for (Reference* r : m_references)
    {
        // The scene knows the entry by its address, so it is unsubscribed before the entry is
        // destroyed.
        if (m_scene != nullptr)
            m_scene->unsubscribeLifetime(r->widget, r);
        destroy(r);
    }
    m_references.clear();
    if (m_factory != nullptr)
        m_factory->release();
    m_factory = nullptr;
}

// Runs once; later calls return the outcome of the first. A failure is kept as well, since
// m_initTried is set before the work starts.
bool KlyGestureManager::init()
{
    if (m_initTried)
        return m_initialised;
    m_initTried = true;
    if (m_viewFactory == nullptr || !klyws::resolveFeature(m_viewFactory, m_enabled) ||
        !klyws::resolveFeature(m_viewFactory, m_touchable))
    {
        klyws::traceText(KLY_WidgetSet_Gestures, TraceLevelError,
                         "[KlyGestureManager::init] Could not resolve feature properties");
        return false;
    }
    m_gesturesType = m_viewFactory->getFeatureClassIndex("Gestures");
    // The lookup gives 0xFFFF when there is no such feature class; holderOf() tests for the same
    // value.
    if (m_gesturesType == 0xFFFFu)
    {
        klyws::traceText(KLY_WidgetSet_Gestures, TraceLevelError,
                         "[KlyGestureManager::init] Could not resolve feature Gestures");
        return false;
    }
    // The result is left aside: a factory that failed stays uninitialised and hands out no
    // dispatchers, while the manager itself goes on.
    if (m_factory != nullptr)
        m_factory->init();
    m_initialised = true;
    return true;
}

// Having the feature is not enough: its implementation must also be a holder made by
// KlyGestureHolder::make, which the table lookup decides.
KlyGestureHolder* KlyGestureManager::holderOf(KlyWidgetModel* widget)
{
    if (widget == nullptr || m_gesturesType == 0xFFFFu)
        return nullptr;
    KlyWidgetFeatureModel* f = widget->hasFeature(m_context, m_gesturesType);
    return f != nullptr ? KlyGestureHolder::of(f->getImplementation()) : nullptr;
}

// Gives dispatchers to the holders in the tree under the widget, itself included. Widgets that
// have one already keep it, so a tree can be walked again after it has grown. Before a successful
// init() it does nothing.
void KlyGestureManager::attachDispatchers(KlyWidgetModel* widget)
{
    if (widget == nullptr || !m_initialised)
        return;
    // Iterative depth-first walk in child order.
    struct Frame
    {
        KlyWidgetModel* widget;
        // Index of the child to visit next, so that the walk picks up where it left off once a
        // subtree is done.
        uint32_t next;
    };
    kly::memory::GrowArray<Frame> stack;
    if (KlyGestureHolder* h = holderOf(widget))
        h->attach(m_factory);
    Frame first = {widget, 0};
    if (!stack.tryAppend(first))
        return;
    while (!stack.empty())
    {
        Frame& top = stack.back();
        KlyWidgetModel* child = top.next < top.widget->getChildCount(m_context) ? top.widget->getChild(m_context, top.next) : nullptr;
        // The count decides when a widget is done, not the null child: a null child in the middle
        // is skipped and its siblings are still visited.
        if (top.next >= top.widget->getChildCount(m_context))
        {
            stack.popBack();
            continue;
        }
        // Must come before the append below, which may move the frames and leave top pointing at
        // old memory.
        ++top.next;
        if (child == nullptr)
            continue;
        if (KlyGestureHolder* h = holderOf(child))
            h->attach(m_factory);
        Frame f = {child, 0};
        // At the limit, or when the append fails, the child has already had its own dispatcher
        // attached; only what lies under it is left out.
        if (stack.size() < MaxWalk)
            stack.tryAppend(f);
    }
}

// Starts with the widget itself and climbs. Having a holder is what counts, even if that holder
// has no dispatcher yet.
KlyWidgetModel* KlyGestureManager::gestureWidgetFrom(KlyWidgetModel* widget)
{
    for (unsigned steps = 0; widget != nullptr && steps < MaxWalk; ++steps, widget = widget->getParent())
        if (holderOf(widget) != nullptr)
            return widget;
    return nullptr;
}

// The two properties default in opposite ways. A widget whose enabled state is absent or cannot be
// read counts as enabled, but touchable must be read and be true, so a widget without it is
// refused.
bool KlyGestureManager::allowed(KlyWidgetModel* widget)
{
    bool enabled = true;
    KlyWidgetFeatureModel* e = klyws::featureOf(m_context, widget, m_enabled);
    if (e != nullptr && klyws::readBool(m_context, e, m_enabled, enabled) && !enabled)
        return false;
    bool touchable = false;
    return klyws::readBool(m_context, klyws::featureOf(m_context, widget, m_touchable), m_touchable, touchable) &&
           touchable;
}

// Runs at the press and fixes the audience for the life of the contact, the innermost widget
// first. Moving a widget to another parent later does not change who is told.
void KlyGestureManager::collectDispatchers(GestureContact* contact)
{
    KlyWidgetModel* w = contact->widget;
    for (unsigned steps = 0; w != nullptr && steps < MaxWalk; ++steps, w = w->getParent())
    {
        KlyGestureHolder* h = holderOf(w);
        KlyWidgetGestureDispatcher* d = h != nullptr ? h->dispatcher() : nullptr;
        // A dispatcher the record cannot keep is not told at all.
        if (d != nullptr && contact->dispatchers.tryAppend(d))
            d->addRef();
    }
}

// Tells the dispatchers about a press or a move. Permission is asked anew for each one, so a
// widget that a reaction has just disabled is treated so at once.
void KlyGestureManager::dispatch(GestureContact* contact, int32_t status)
{
    ++contact->busy;
    // A reaction may end this very contact. endContact() then tells the dispatchers itself, so the
    // loop stops.
    for (size_t i = 0; !contact->ended && i < contact->dispatchers.size(); ++i)
    {
        KlyWidgetGestureDispatcher* d = contact->dispatchers[i];
        KlyWidgetModel* w = d->widget();
        d->touch(contact, status, w != nullptr && allowed(w));
    }
    // While busy was above 0, endContact() left the record alone; the last call to leave frees it.
    if (--contact->busy == 0 && contact->ended)
        freeContact(contact);
}

// Ends a contact exactly once: takes it off the list, tells its dispatchers, gives back the widget
// reference and frees the record unless a call further up still uses it. The caller must not touch
// the contact afterwards.
void KlyGestureManager::endContact(GestureContact* contact)
{
    if (contact->ended)
        return;
    // Set before any reaction can run, so a nested call for the same contact returns at once.
    contact->ended = true;
    for (size_t i = 0; i < m_contacts.size(); ++i)
        if (m_contacts[i] == contact)
        {
            m_contacts.removeAt(i);
            break;
        }
    ++contact->busy;
    for (size_t i = 0; i < contact->dispatchers.size(); ++i)
    {
        KlyWidgetGestureDispatcher* d = contact->dispatchers[i];
        KlyWidgetModel* w = d->widget();
        // Dispatchers hear 3 even if the event said 5; touch() handles both alike.
        d->touch(contact, 3, w != nullptr && allowed(w));
    }
    // widgetGone() clears the flag when it has already destroyed the entry, which keeps the count
    // from being given back twice.
    if (contact->referenced)
    {
        contact->referenced = false;
        releaseReference(contact->widget);
    }
    if (--contact->busy == 0)
        freeContact(contact);
}

// Gives back the references that collectDispatchers() took. Apart from the destructor, which
// clears the list itself, callers have taken the record off m_contacts before.
void KlyGestureManager::freeContact(GestureContact* contact)
{
    for (KlyWidgetGestureDispatcher* d : contact->dispatchers)
        d->release();
    contact->dispatchers.clear();
    destroy(contact);
}

void KlyGestureManager::Reference::onGone(KlyEventHandle)
{
    // Destroys this entry, so nothing may follow the call.
    owner->widgetGone(this);
}

// Keeps one entry per widget with a count, so the scene is subscribed once however many contacts
// share it: two fingers on one widget give a single entry with count 2.
bool KlyGestureManager::takeReference(KlyWidgetModel* widget)
{
    for (Reference* r : m_references)
        if (r->widget == widget)
        {
            ++r->count;
            return true;
        }
    kly::UniquePtr<Reference> r = kly::makeUnique<Reference>();
    if (!r)
        return false;
    r->owner = this;
    r->widget = widget;
    r->count = 1;
    // The list stores a plain pointer while r still owns the entry, so a failed append frees it on
    // return. Ownership is given up at the end, when nothing more can fail.
    if (!m_references.tryAppend(r.get()))
        return false;
    if (m_scene != nullptr)
        m_scene->subscribeLifetime(widget, r.get(), KlyFunctor1<void, KlyEventHandle>(r.get(), &Reference::onGone));
    r.release();
    return true;
}

// The entry lasts until the last contact on the widget lets go; with count 2, the first call
// leaves 1 and the subscription stays.
void KlyGestureManager::releaseReference(KlyWidgetModel* widget)
{
    for (size_t i = 0; i < m_references.size(); ++i)
    {
        Reference* r = m_references[i];
        if (r->widget != widget)
            continue;
        if (--r->count == 0)
        {
            m_references.removeAt(i);
            if (m_scene != nullptr)
                m_scene->unsubscribeLifetime(widget, r);
            destroy(r);
        }
        return;
    }
}

// Ends the contacts of a widget that is being destroyed. The entry goes first, then the flags are
// cleared, so that endContact() does not look for an entry that no longer exists.
void KlyGestureManager::widgetGone(Reference* reference)
{
    // Copied because the entry is destroyed before the loops below compare against the widget.
    KlyWidgetModel* widget = reference->widget;
    for (size_t i = 0; i < m_references.size(); ++i)
        if (m_references[i] == reference)
        {
            m_references.removeAt(i);
            break;
        }
    if (m_scene != nullptr)
        m_scene->unsubscribeLifetime(widget, reference);
    destroy(reference);
    // The entry is gone whatever its count: the records of the widget no
    // longer hold one.
    for (GestureContact* c : m_contacts)
        if (c->widget == widget)
            c->referenced = false;
    // Each end leaves the list; reactions may change it: search again.
    for (;;)
    {
        GestureContact* found = nullptr;
        for (GestureContact* c : m_contacts)
            if (c->widget == widget)
            {
                found = c;
                break;
            }
        if (found == nullptr)
            return;
        endContact(found);
    }
}

// Entry point for touch events: status 1 starts a record, 3 and 5 end it, and other values count
// as moves. After the press the record decides where events go and hitWidget is ignored, so a
// finger that slides off its widget still reports to it.
void KlyGestureManager::handleTouch(uint32_t contactId, int32_t fingerId, int32_t x, int32_t y, int32_t status,
                                    KlyWidgetModel* hitWidget)
{
    if (!m_initialised || (status == 1 && hitWidget == nullptr))
        return;
    GestureContact* contact = nullptr;
    for (GestureContact* c : m_contacts)
        if (c->contactId == contactId)
        {
            contact = c;
            break;
        }
    if (status == 1)
    {
        KlyWidgetModel* widget = gestureWidgetFrom(hitWidget);
        if (widget == nullptr)
            return;
        // A repeated press replaces the record of the same contact.
        if (contact != nullptr)
            endContact(contact);
        kly::UniquePtr<GestureContact> made = kly::makeUnique<GestureContact>();
        // The newest contact goes to the front. The reference is taken last, so a failure leaves
        // at most the inserted pointer to undo.
        if (!made || !m_contacts.tryInsert(0, made.get()) || !takeReference(widget))
        {
            // The first slot may hold another contact if the insertion was what failed, hence the
            // comparison.
            if (made && !m_contacts.empty() && m_contacts[0] == made.get())
                m_contacts.removeAt(0);
            klyws::traceText(KLY_WidgetSet_Gestures, TraceLevelError,
                             "[KlyGestureManager::ContactMap::insert] Failed to allocate structure");
            return;
        }
        contact = made.release();
        contact->widget = widget;
        contact->referenced = true;
        contact->contactId = contactId;
        contact->fingerId = fingerId;
        contact->startX = contact->currentX = x;
        contact->startY = contact->currentY = y;
        collectDispatchers(contact);
    }
    else
    {
        if (contact == nullptr)
            return;
        // Stored before the dispatchers are told, because recognisers read the position from the
        // record.
        contact->currentX = x;
        contact->currentY = y;
    }
    if (status == 3 || status == 5)
        endContact(contact);
    else
        dispatch(contact, status);
}
