/*
 * Brings up the display manager's five sub-plug-ins: widget library with scene configuration,
 * binary view files, renderer display factory, text engine and input devices. They share a base
 * that subscribes messages and publishes interfaces, and they reach one another through the
 * messenger, not by direct calls. A published widget library is collected by the view file part
 * and registered into the factories it loads afterwards. Scenes made by those factories are
 * published in turn, and the input part records them to match devices with core runtimes. Run
 * levels order the work, so devices are bound at 751 before they start at 1000.
 */
#include "KlyDisplayManagerOBXInit.h"

#include <stdio.h>

#include "KlyBinaryViewFactory.h"
#include "KlyCoreContext.h"
#include "KlyCoreRuntime.h"
#include "KlyDisplayManagerTrace.h"
#include "KlyInterfaceIds.h"
#include "KlyModelContext.h"
#include "KlyResourcer.h"
#include "KlySceneConfigurationStore.h"
#include "KlySceneRoot.h"
#include "KlySceneWidget.h"
#include "KlyTextEngineImpl.h"
#include "KlyTextEngineTrace.h"
#include "KlyWidgetLibrary.h"
#include "KlyWidgetModel.h"
#include "io/KlyRomMappedFile.h"
#include "loader/KlyPluginLoader.h"
#include "path/KlyPath.h"
#if defined(_WIN32)
#include "KlyWindowsDisplay.h"
#else
#include "KlyDeviceDisplay.h"
#include "KlyEvdevDevices.h"
#endif

using kly::tracing::TraceLevelDebug;
using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelWarning;

// --- shared contract --------------------------------------------------------------

KlyDisplayManagerSubPlugin::KlyDisplayManagerSubPlugin(uint32_t const* messages, unsigned messageCount)
    : m_loader(nullptr), m_messenger(nullptr), m_messages(messages), m_messageCount(messageCount)
{
}

// The first loader offered wins: a later one is ignored until shutdown has cleared m_loader. The
// token must match as well, because the object arrives as a bare void pointer and the cast trusts
// the id alone.
void KlyDisplayManagerSubPlugin::setInterface(uint32_t id, uint32_t token, void* object)
{
    if (id == KLY_IID_PLUGIN_LOADER && token == KLY_INTERFACE_TOKEN && m_loader == nullptr)
        m_loader = static_cast<KlyPluginLoader*>(object);
}

// Needs the loader from setInterface first, otherwise it fails. A missing messenger is not a
// failure: m_messenger stays null, which publish and shutdown both test for.
bool KlyDisplayManagerSubPlugin::initialize()
{
    if (m_loader == nullptr)
        return false;
    m_messenger = static_cast<KlyMessenger*>(m_loader->getInterface(KLY_IID_MESSENGER, KLY_INTERFACE_TOKEN));
    if (m_messenger == nullptr)
        return true;
    m_messenger->SubscribeSysMsg(this);
    for (unsigned i = 0; i < m_messageCount; ++i)
        m_messenger->SubscribeMsg(m_messages[i], this);
    return true;
}

// Mirrors initialize, with the same message table and the same receiver. The messenger test lets
// it run after an initialize that failed or found no messenger. Clearing both pointers turns a
// second call into a no-op, makes publish return false from then on, and means setInterface has to
// supply a loader again before the next initialize.
void KlyDisplayManagerSubPlugin::shutdown()
{
    if (m_messenger != nullptr)
    {
        m_messenger->UnsubscribeSysMsg(this);
        for (unsigned i = 0; i < m_messageCount; ++i)
            m_messenger->UnsubscribeMsg(m_messages[i], this);
    }
    m_messenger = nullptr;
    m_loader = nullptr;
}

// Returns false both when there is no messenger and when the messenger refuses the interface. The
// object travels as a void pointer, so callers first convert it to the exact interface type the
// receiver will cast back to.
bool KlyDisplayManagerSubPlugin::publish(uint32_t id, uint16_t version, void* object)
{
    return m_messenger != nullptr && m_messenger->PublishInterface(id, KLY_INTERFACE_TOKEN, version, object);
}

// --- 1: widget library and scene configuration ------------------------------------

namespace {

// The base class keeps only a pointer to its message table, so these tables need static storage; a
// table local to a constructor would dangle by the time initialize reads it.
uint32_t const g_configurationMessages[] = {KLY_MID_KLY_SCENE_CONFIGURATION_TEXT, KLY_MID_KLY_SCENE_CONFIGURATION_INT32,
                                            KLY_MID_KLY_SCENE_CONFIGURATION_BOOL};
uint32_t const g_viewFileMessages[] = {KLY_MID_KLY_VIEWFACTORY_BINARY};
uint32_t const g_textEngineMessages[] = {KLY_MID_KLY_FREETYPE_STREAM_TYPE, KLY_MID_KLY_FREETYPE_REPLACEMENT_GLYPH,
                                         KLY_MID_KLY_FREETYPE_CACHE_CONFIGURATION};
uint32_t const g_inputMessages[] = {KLY_MID_KLY_TOUCH_SCREEN, KLY_MID_KLY_EVDEV_DEBUG};

// Takes the array by reference so that N is deduced from its type: g_configurationMessages gives 3
// and g_viewFileMessages gives 1. Passing a plain pointer does not compile, so a count cannot
// drift away from its table.
template <unsigned N>
unsigned countOf(uint32_t const (&)[N])
{
    return N;
}

} // namespace

KlyDisplayManagerOBXInit::KlyDisplayManagerOBXInit()
    : KlyDisplayManagerSubPlugin(g_configurationMessages, countOf(g_configurationMessages))
{
}

KlyPlugin* KlyDisplayManagerOBXInit::create(unsigned, char const* const*)
{
    return kly_newPluginObject<KlyDisplayManagerOBXInit>();
}

void KlyDisplayManagerOBXInit::HandleMessage(KlyMsgHandle message)
{
    KlyMessenger* m = messenger();
    if (m != nullptr)
        klyStoreSceneConfiguration(m_configuration, *m, message, m->GetMsgId(message));
}

// Going up, level 0 is answered with 1, and the call at level 1 publishes both interfaces and
// answers 1 again. Any other level, and any call that is not going up, gets its own level back
// with nothing done.
uint16_t KlyDisplayManagerOBXInit::HandleRunlevel(uint16_t level, int8_t direction)
{
    if (direction <= 0)
        return level;
    if (level == 0)
        return 1;
    if (level == 1)
    {
        // The cast fixes which base address goes into the void pointer.
        // KlyViewFactoryOBXInit::HandleInterface casts it back to KlyWidgetLibrary, and the two
        // must agree even if the library class has several bases.
        publish(KLY_IID_WIDGET_LIBRARY, 0, static_cast<KlyWidgetLibrary*>(&m_library));
        publish(KLY_IID_SCENE_CONFIGURATION_MAP, 0, &m_configuration);
        return 1;
    }
    return level;
}

// Only the type manager matters here. A library whose property types do not all resolve is
// reported but stays in use; nothing is withdrawn.
void KlyDisplayManagerOBXInit::HandleInterface(uint32_t id, uint32_t token, uint16_t, void* object)
{
    if (token != KLY_INTERFACE_TOKEN || object == nullptr || id != KLY_IID_TYPE_MANAGER)
        return;
    if (!m_library.ResolveTypes(static_cast<KlyTypeManager*>(object)))
        klyres::trace(KLY_DisplayManager_OBXInit, TraceLevelError,
                      "[KlyDisplayManagerOBXInit::HandleInterface] not every property type of the library resolved");
}

// --- 2: view files ----------------------------------------------------------------

KlyViewFactoryOBXInit::KlyViewFactoryOBXInit()
    : KlyDisplayManagerSubPlugin(g_viewFileMessages, countOf(g_viewFileMessages))
{
}

// The entries are owned and destroyed one by one, whereas the libraries are only borrowed pointers
// and are merely dropped.
KlyViewFactoryOBXInit::~KlyViewFactoryOBXInit()
{
    for (ViewFactory* entry : m_factories)
        destroyEntry(entry);
    m_factories.clear();
    m_libraries.clear();
}

KlyPlugin* KlyViewFactoryOBXInit::create(unsigned, char const* const*)
{
    return kly_newPluginObject<KlyViewFactoryOBXInit>();
}

KlyBinaryViewFactory* KlyViewFactoryOBXInit::getViewFactory(unsigned i) const
{
    return i < m_factories.size() ? m_factories[i]->factory : nullptr;
}

// Accepts null and half-built entries, which is what load hands over when it fails at different
// stages. The factory goes before the file because it was constructed over the file's mapped
// bytes; the entry goes last because the factory's scene callback holds its address. Both objects
// were made by placement new in allocMem blocks, so each needs an explicit destructor call
// followed by freeMem, not delete.
void KlyViewFactoryOBXInit::destroyEntry(ViewFactory* entry)
{
    if (entry == nullptr)
        return;
    if (entry->factory != nullptr)
    {
        entry->factory->~KlyBinaryViewFactory();
        KlyMemoryManager::freeMem(entry->factory);
    }
    if (entry->file != nullptr)
    {
        entry->file->~KlyRomMappedFile();
        KlyMemoryManager::freeMem(entry->file);
    }
    KlyMemoryManager::freeMem(entry);
}

void KlyViewFactoryOBXInit::onScene(ViewFactory* entry, KlyWidgetModel* sceneWidget)
{
    // Both publications need a scene root: only a scene widget made by the
    // KlyVisualScene descriptor has one; any other root's object is not.
    KlySceneRoot* scene = klySceneRootOf(entry->factory, sceneWidget);
    if (scene == nullptr || entry->messenger == nullptr)
        return;
    // Every scene root is announced as a scene; only a widget whose class is, or derives from, the
    // file's KlyVisualScene class is announced a second time as a visual scene. That second
    // publication is the one KlyInputDeviceOBXInit records for binding devices.
    entry->messenger->PublishInterface(KLY_IID_SCENE, KLY_INTERFACE_TOKEN, KLY_IVERSION_SCENE, scene);
    if (entry->factory->isKindOf(sceneWidget->getId(), entry->visualSceneClass))
        entry->messenger->PublishInterface(KLY_IID_VISUAL_SCENE, KLY_INTERFACE_TOKEN, KLY_IVERSION_SCENE, scene);
}

void KlyViewFactoryOBXInit::announceScene(unsigned i, KlyWidgetModel* sceneWidget)
{
    if (i < m_factories.size())
        onScene(m_factories[i], sceneWidget);
}

void KlyViewFactoryOBXInit::HandleMessage(KlyMsgHandle message)
{
    KlyMessenger* m = messenger();
    uint32_t id = m->GetMsgId(message);
    if (id != KLY_MID_KLY_VIEWFACTORY_BINARY)
    {
        klyres::trace(KLY_ViewFactory_OBXInit, TraceLevelWarning, "[KlyViewFactoryOBXInit::HandleMessage] unknown message ",
                      id);
        return;
    }
    // Parameter 0 is the model id and parameter 1 a pointer to the path text. A null path is
    // rejected together with a missing one, since the text is traced and turned into a KlyPath
    // next.
    uint32_t modelId = 0;
    void* path = nullptr;
    if (!m->GetMsgParamUInt32(message, 0, modelId) || !m->GetMsgParamPtr(message, 1, path) || path == nullptr)
    {
        klyres::trace(KLY_ViewFactory_OBXInit, TraceLevelError,
                      "[KlyViewFactoryOBXInit::HandleMessage] failed to parse params of message "
                      "KLY_MID_KLY_VIEWFACTORY_BINARY");
        return;
    }
    char const* text = static_cast<char const*>(path);
    klyres::trace(KLY_ViewFactory_OBXInit, TraceLevelDebug,
                  "[KlyViewFactoryOBXInit::HandleMessage] KLY_MID_KLY_VIEWFACTORY_BINARY Binary: ", text,
                  " modelID: ", modelId);
    load(text, modelId);
}

// Builds an entry in stages and keeps it only if all of them succeed: the path is a file, the
// mapping is ready, the factory is valid and the array has taken the entry. Every other outcome
// leaves loaded false and ends in the common cleanup. Only the early out-of-memory exit does its
// own freeing.
void KlyViewFactoryOBXInit::load(char const* text, uint32_t modelId)
{
    KlyPath path(text);
    ViewFactory* entry = nullptr;
    bool loaded = false;
    if (path.isFile())
    {
        entry = static_cast<ViewFactory*>(KlyMemoryManager::allocMem(sizeof(ViewFactory)));
        void* fileBlock = entry != nullptr ? KlyMemoryManager::allocMem(sizeof(KlyRomMappedFile)) : nullptr;
        // The file block is requested only when the entry exists, so a failure here leaves at most
        // the entry to free. It goes back as raw memory and not through destroyEntry, which would
        // read fields that have not been set yet.
        if (entry == nullptr || fileBlock == nullptr)
        {
            KlyMemoryManager::freeMem(entry);
            klyres::trace(KLY_ViewFactory_OBXInit, TraceLevelError,
                          "[KlyViewFactoryOBXInit::HandleMessage] no memory for viewfactory received.");
            return;
        }
        // Nulled before anything can fail, so that destroyEntry can tell that no factory was
        // built.
        entry->factory = nullptr;
        entry->file = new (fileBlock) KlyRomMappedFile(path);
        entry->modelId = modelId;
        entry->visualSceneClass = KlyBinaryViewFactory::NoIndex;
        entry->messenger = messenger();
        if (entry->file->isReady())
        {
            void* block = KlyMemoryManager::allocMem(sizeof(KlyBinaryViewFactory));
            if (block == nullptr)
                klyres::trace(KLY_ViewFactory_OBXInit, TraceLevelError,
                              "[KlyViewFactoryOBXInit::ViewFactory::load] no memory for viewfactory received");
            else
            {
                // The callback captures the entry's own heap address, not a slot of m_factories.
                // That address stays valid when the array grows, and for as long as the factory
                // lives, because destroyEntry frees the entry after the factory.
                ViewFactory* e = entry;
                entry->factory = new (block) KlyBinaryViewFactory(
                    entry->file->data(), entry->file->size(), modelId,
                    KlyBinaryViewFactory::SceneCallback::fromCallable([e](KlyWidgetModel* w) { onScene(e, w); }));
                if (entry->factory->isValid())
                {
                    entry->visualSceneClass = entry->factory->getWidgetClassIndex("KlyVisualScene");
                    // Appending comes last on purpose: an entry that reaches the array has nothing
                    // left to fail, so the cleanup below never destroys one that m_factories still
                    // holds.
                    loaded = m_factories.tryAppend(entry);
                }
            }
        }
    }
    if (!loaded)
    {
        // The entry is still null here when the path was not a file, and has no factory when the
        // mapping was not ready or its block could not be allocated.
        destroyEntry(entry);
        klyres::trace(KLY_ViewFactory_OBXInit, TraceLevelError,
                      "[KlyViewFactoryOBXInit::HandleMessage] failed to read binary view file ", text);
        return;
    }
    // Registration comes before publication, so receivers get a factory that already knows these
    // widgets and features. Only libraries received up to now take part; one that arrives later
    // serves the files loaded after it. The count is an output, rewritten by each descriptor call,
    // so each register call must directly follow its own query.
    for (KlyWidgetLibrary* library : m_libraries)
    {
        uint32_t count = 0;
        WidgetTypeDescriptor const* widgets = library->getWidgetTypeDescriptors(count);
        entry->factory->registerWidgets(widgets, count);
        FeatureDescriptor const* features = library->getFeatureDescriptors(count);
        entry->factory->registerWidgetFeatures(features, count);
    }
    publish(KLY_IID_VIEW_FACTORY, KLY_IVERSION_VIEW_FACTORY, static_cast<KlyViewFactory*>(entry->factory));
}

void KlyViewFactoryOBXInit::HandleInterface(uint32_t id, uint32_t token, uint16_t version, void* object)
{
    klyres::trace(KLY_ViewFactory_OBXInit, TraceLevelDebug, "[HandleInterface] id:", id, " version:",
                  static_cast<unsigned>(version));
    if (token != KLY_INTERFACE_TOKEN)
        return;
    if (id == KLY_IID_CORE_RUNTIME)
        klyres::trace(KLY_ViewFactory_OBXInit, TraceLevelDebug, "[HandleInterface] KlyCoreRuntime interface received");
    else if (id == KLY_IID_VIEW_FACTORY)
        klyres::trace(KLY_ViewFactory_OBXInit, TraceLevelDebug, "[HandleInterface] KlyViewFactory interface received");
    else if (id == KLY_IID_WIDGET_LIBRARY && object != nullptr)
    {
        // Inserting at index 0 keeps the newest library first, and that is the order in which load
        // registers them. Duplicates are not filtered out.
        if (!m_libraries.tryInsert(0, static_cast<KlyWidgetLibrary*>(object)))
            klyres::trace(KLY_ViewFactory_OBXInit, TraceLevelError,
                          "[HandleInterface] no memory for the widget library received");
    }
}

// --- 3: renderer display factory --------------------------------------------------

KlyRendererDisplayFactoryOBXInit::KlyRendererDisplayFactoryOBXInit()
    : KlyDisplayManagerSubPlugin(nullptr, 0), m_factory(nullptr)
{
#if defined(_WIN32)
    // The factory looks the touch functions of "user32.dll" up as it is made.
    void* block = KlyMemoryManager::allocMem(sizeof(KlyWindowsDisplayFactory));
    // A constructor cannot report a failed allocation, so m_factory stays null and create turns
    // that into a null plug-in.
    if (block != nullptr)
        m_factory = new (block) KlyWindowsDisplayFactory();
#else
    void* block = KlyMemoryManager::allocMem(sizeof(KlyRendererDisplayFactoryImpl));
    if (block != nullptr)
        m_factory = new (block) KlyRendererDisplayFactoryImpl();
#endif
}

// The object was constructed as a derived class but is destroyed and freed through its base
// pointer. That depends on a virtual destructor and on the base lying at the very start of the
// allocated block; keep both true when changing the factory classes.
KlyRendererDisplayFactoryOBXInit::~KlyRendererDisplayFactoryOBXInit()
{
    if (m_factory != nullptr)
    {
        m_factory->~KlyRendererDisplayFactory();
        KlyMemoryManager::freeMem(m_factory);
    }
}

KlyPlugin* KlyRendererDisplayFactoryOBXInit::create(unsigned, char const* const*)
{
    KlyRendererDisplayFactoryOBXInit* p = kly_newPluginObject<KlyRendererDisplayFactoryOBXInit>();
    if (p != nullptr && p->m_factory == nullptr)
    {
        kly_deletePluginObject<KlyRendererDisplayFactoryOBXInit>(p);
        return nullptr;
    }
    return p;
}

KlyRendererDisplayFactory* KlyRendererDisplayFactoryOBXInit::getFactory() const
{
    return m_factory;
}

uint16_t KlyRendererDisplayFactoryOBXInit::HandleRunlevel(uint16_t level, int8_t direction)
{
    if (direction > 0 && level == 0)
    {
        publish(KLY_IID_RENDERER_DISPLAY_FACTORY, 0, getFactory());
        return 0;
    }
    return level;
}

// The Windows build filters here and accepts only the touch configuration mapper. The device build
// passes id and token on unfiltered and leaves the choice to its factory; note that the object
// sits between them in that call.
void KlyRendererDisplayFactoryOBXInit::HandleInterface(uint32_t id, uint32_t token, uint16_t, void* object)
{
    if (m_factory == nullptr)
        return;
#if defined(_WIN32)
    if (token == KLY_INTERFACE_TOKEN && id == KLY_IID_TOUCH_CONFIGURATION_MAPPER)
        m_factory->setTouchConfigMapper(static_cast<TouchConfigMapper*>(object));
#else
    static_cast<KlyRendererDisplayFactoryImpl*>(m_factory)->HandleInterface(id, object, token);
#endif
}

// --- 4: text engine ---------------------------------------------------------------

TextEngineOBXInit::TextEngineOBXInit(KlyTextEngineImpl* engine)
    : KlyDisplayManagerSubPlugin(g_textEngineMessages, countOf(g_textEngineMessages)), m_engine(engine), m_owned(engine)
{
}

// Uses m_owned because m_engine may already have been cleared. The two start out equal: m_engine
// says whether the engine may still be used, m_owned who has to destroy it.
TextEngineOBXInit::~TextEngineOBXInit()
{
    // Forgotten at 501 or not, the engine goes with the sub-plug-in.
    KlyTextEngineImpl::destroy(m_owned);
}

// The engine is made first and belongs to this function until the plug-in object exists. If that
// object cannot be made, no destructor will run for the engine, so it is destroyed here.
KlyPlugin* TextEngineOBXInit::create(unsigned, char const* const*)
{
    KlyTextEngineImpl* engine = KlyTextEngineImpl::create();
    if (engine == nullptr)
        return nullptr;
    TextEngineOBXInit* p = kly_newPluginObject<TextEngineOBXInit>(engine);
    if (p == nullptr)
        KlyTextEngineImpl::destroy(engine);
    return p;
}

void TextEngineOBXInit::HandleMessage(KlyMsgHandle message)
{
    KlyMessenger* m = messenger();
    uint32_t id = m->GetMsgId(message);
    // After the step down through 501 the engine is out of use although it still exists, so late
    // configuration messages are reported and dropped.
    if (m_engine == nullptr)
    {
        klyres::trace(KLY_TextEngine_FreeType_Creator, TraceLevelError,
                      "[TextEngineOBXInit] no text engine any more: message ignored ", id);
        return;
    }
    if (id == KLY_MID_KLY_FREETYPE_STREAM_TYPE)
    {
        uint8_t type = 0;
        if (!m->GetMsgParamUInt8(message, 0, type))
            klyres::trace(KLY_TextEngine_FreeType_Creator, TraceLevelError,
                          "could not get parameter 0 for KLY_MID_KLY_FREETYPE_STREAM_TYPE");
        else if (!m_engine->setStreamType(type))
            klyres::trace(KLY_TextEngine_FreeType_Creator, TraceLevelError,
                          "[TextEngineOBXInit] unknown stream type => falling back to KlyFreeTypeRomMappedFileStream",
                          static_cast<unsigned>(type));
        return;
    }
    if (id == KLY_MID_KLY_FREETYPE_REPLACEMENT_GLYPH)
    {
        uint32_t glyph = 0;
        if (!m->GetMsgParamUInt32(message, 0, glyph))
            klyres::trace(KLY_TextEngine_FreeType_Creator, TraceLevelError,
                          "could not get parameter 0 for KLY_MID_KLY_FREETYPE_REPLACEMENT_GLYPH");
        else
            m_engine->setReplacementGlyph(glyph);
        return;
    }
    if (id == KLY_MID_KLY_FREETYPE_CACHE_CONFIGURATION)
    {
        static char const* const missing[] = {"could not get parameter 0 for KLY_MID_KLY_FREETYPE_CACHE_CONFIGURATION",
                                              "could not get parameter 1 for KLY_MID_KLY_FREETYPE_CACHE_CONFIGURATION",
                                              "could not get parameter 2 for KLY_MID_KLY_FREETYPE_CACHE_CONFIGURATION"};
        // The three limits are independent. If parameter 1 is missing, it is traced and
        // setMaxSizes is not called, while setMaxFaces and setMaxBytes still receive parameters 0
        // and 2. The loop bound must match the number of texts in missing.
        for (uint8_t i = 0; i < 3; ++i)
        {
            uint32_t value = 0;
            if (!m->GetMsgParamUInt32(message, i, value))
            {
                klyres::trace(KLY_TextEngine_FreeType_Creator, TraceLevelError, missing[i]);
                continue;
            }
            if (i == 0)
                m_engine->setMaxFaces(value);
            else if (i == 1)
                m_engine->setMaxSizes(value);
            else
                m_engine->setMaxBytes(value);
        }
    }
}

// Acts only on the way down. Level 900 is answered with 501, level 501 drops the engine for use
// and answers 501, and lower levels come back unchanged.
uint16_t TextEngineOBXInit::HandleRunlevel(uint16_t level, int8_t direction)
{
    if (direction >= 0)
        return level;
    if (level == 501)
    {
        m_engine = nullptr;
        return 501;
    }
    return level > 501 ? 501 : level;
}

// Runs for each core runtime announced, so one engine is shared by all of them. Runtimes that
// appear after the engine was let go of are not given it.
void TextEngineOBXInit::HandleInterface(uint32_t id, uint32_t token, uint16_t, void* object)
{
    if (token != KLY_INTERFACE_TOKEN || object == nullptr || id != KLY_IID_CORE_RUNTIME || m_engine == nullptr)
        return;
    static_cast<KlyCoreRuntime*>(object)->registerInterface(static_cast<KlyTextEngine*>(m_engine), KLY_IID_TEXT_ENGINE,
                                                           KLY_INTERFACE_TOKEN);
}

// --- 5: touch configuration and input devices -------------------------------------

KlyInputDeviceOBXInit::KlyInputDeviceOBXInit()
    : KlyDisplayManagerSubPlugin(g_inputMessages, countOf(g_inputMessages)), m_devicesStarted(false)
{
}

KlyInputDeviceOBXInit::~KlyInputDeviceOBXInit()
{
    // Stopped first when still started (nothing of a device runs
    // afterwards), then freed with their descriptors.
    if (m_devicesStarted)
        startDevices(false);
    for (InputDevice& d : m_devices)
    {
#if !defined(_WIN32)
        klyDeleteInputDevice(static_cast<KlyInputDevice*>(d.device));
#endif
        d.device = nullptr;
    }
}

bool KlyInputDeviceOBXInit::makeDevice(uint32_t type, uint32_t display, void* path, uint32_t const* u,
                                       int32_t const* s, TouchConfiguration const& filter)
{
#if !defined(_WIN32)
    char const* node = static_cast<char const*>(path);
    KlyInputDevice* device = nullptr;
    // Types 0 to 3 read all of u and s, while 551 reads neither, which is why its caller may pass
    // null for both. In u, index 0 is the event id and 1 and 2 are the width and height; s holds
    // the four raw bounds.
    if (type <= 3)
    {
        // Parameters 3 to 9: event id, width, height, raw x right, left,
        // raw y bottom, top.
        KlyTouchCalibration c = {u[1], u[2], s[0], s[1], s[2], s[3], filter.minMoveDistance, filter.minMoveDelay};
        device = klyCreateTouchDevice(type, display, node, u[0], c);
    }
    else if (type == 551)
        device = klyCreateEvDebug(display, node);
    else
        return false;
    // A failed allocation makes nothing, without a trace.
    if (device != nullptr && !m_devices.tryInsert(0, InputDevice{display, nullptr, device}))
        klyDeleteInputDevice(device);
    // True means that the type was recognised, not that a device exists.
    return true;
#else
    (void)type;
    (void)display;
    (void)path;
    (void)u;
    (void)s;
    (void)filter;
    return false;
#endif
}

void KlyInputDeviceOBXInit::startDevices(bool start)
{
    // Recorded even when there are no devices; the destructor reads it to decide whether a stop is
    // still due. Records without a device, which addDevice permits, are skipped below.
    m_devicesStarted = start;
    for (InputDevice& d : m_devices)
    {
        if (d.device == nullptr)
            continue;
        if (start)
            d.device->start();
        else
            d.device->stop();
    }
}

KlyPlugin* KlyInputDeviceOBXInit::create(unsigned, char const* const*)
{
    return kly_newPluginObject<KlyInputDeviceOBXInit>();
}

bool KlyInputDeviceOBXInit::addDevice(InputDevice const& device)
{
    return m_devices.tryInsert(0, device);
}

void KlyInputDeviceOBXInit::HandleMessage(KlyMsgHandle message)
{
    KlyMessenger* m = messenger();
    uint32_t id = m->GetMsgId(message);
    if (id == KLY_MID_KLY_EVDEV_DEBUG)
    {
        uint32_t display = 0;
        void* path = nullptr;
        if (m->GetMsgParamUInt32(message, 0, display) && m->GetMsgParamPtr(message, 1, path))
            makeDevice(551, display, path, nullptr, nullptr, TouchConfiguration{0, 0});
        return;
    }
    if (id != KLY_MID_KLY_TOUCH_SCREEN)
        return;
    uint32_t type = 0, display = 0, u[3] = {0, 0, 0};
    int32_t s[4] = {0, 0, 0, 0};
    void* device = nullptr;
    // The first three parameters are the type, the display and the device path. The chain and both
    // loops stop at the first one that cannot be read, and the whole message is then dropped, so a
    // device is never made from a partial calibration. The loops cover parameters 3 to 5 for u and
    // 6 to 9 for s; for example, i = 3 in the second reads parameter 9.
    bool ok = m->GetMsgParamUInt32(message, 0, type) && m->GetMsgParamUInt32(message, 1, display) &&
              m->GetMsgParamPtr(message, 2, device);
    for (uint8_t i = 0; ok && i < 3; ++i)
        ok = m->GetMsgParamUInt32(message, static_cast<uint8_t>(3 + i), u[i]);
    for (uint8_t i = 0; ok && i < 4; ++i)
        ok = m->GetMsgParamInt32(message, static_cast<uint8_t>(6 + i), s[i]);
    if (!ok)
    {
        klyres::trace(KLY_InputDevice, TraceLevelError, "Error in Message: KLY_MID_KLY_TOUCH_SCREEN");
        return;
    }
    TouchConfiguration configuration = {0, 0};
    // Parameters 10 and 11 are optional, unlike the ones before. Setting the value back to 0 gives
    // a defined default whatever a failed read did to the variable.
    if (!m->GetMsgParamUInt32(message, 10, configuration.minMoveDistance))
        configuration.minMoveDistance = 0;
    if (!m->GetMsgParamUInt32(message, 11, configuration.minMoveDelay))
        configuration.minMoveDelay = 0;
    // The longest text is 0xffffffff, 10 characters plus the terminator, so 16 bytes are enough
    // for any display id.
    char hex[16];
    snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(display));
    klyres::trace(KLY_InputDevice, TraceLevelDebug, "[KlyInputDevice::KLY_MID_KLY_TOUCH_SCREEN] : ", type, " DM:", hex);
    // Type 7 makes no device: it only stores the movement filter for the display in the mapper
    // that is published at run level 0.
    if (type == 7)
        m_mapper.set(display, &configuration);
    // The evdev touch screens (types 0 to 3) exist on the Linux builds only.
    else if (!makeDevice(type, display, device, u, s, configuration))
        klyres::trace(KLY_InputDevice, TraceLevelError, "[KlyInputDevice::KLY_MID_KLY_TOUCH_SCREEN] touch screen type ",
                      type, " unknown.");
}

// Going up, levels 0 to 750 are answered with 751, and level 0 also publishes the mapper. Level
// 751 binds and answers 750, levels 752 to 999 give 1000, and 1000 starts the devices. Going down,
// anything above 1000 gives 1000, level 1000 stops the devices and answers 751, levels 752 to 999
// give 751, and the rest come back unchanged. Binding must precede starting so that a device has
// its core before it runs.
uint16_t KlyInputDeviceOBXInit::HandleRunlevel(uint16_t level, int8_t direction)
{
    if (direction > 0)
    {
        if (level == 0)
        {
            publish(KLY_IID_TOUCH_CONFIGURATION_MAPPER, 0, static_cast<TouchConfigMapper*>(&m_mapper));
            return 751;
        }
        if (level < 751)
            return 751;
        if (level == 751)
        {
            bindDevices();
            return 750;
        }
        if (level < 1000)
            return 1000;
        if (level == 1000)
            startDevices(true);
        return level;
    }
    if (direction < 0)
    {
        if (level > 1000)
            return 1000;
        if (level == 1000)
        {
            startDevices(false);
            return 751;
        }
        if (level > 751)
            return 751;
    }
    return level;
}

void KlyInputDeviceOBXInit::HandleInterface(uint32_t id, uint32_t token, uint16_t, void* object)
{
    if (token != KLY_INTERFACE_TOKEN)
        return;
    if (id == KLY_IID_CORE_RUNTIME)
    {
        // A null runtime is stored too; bindDevices tests each node and passes over it.
        if (!m_cores.tryInsert(0, CoreNode{static_cast<KlyCoreRuntime*>(object)}))
            klyres::trace(KLY_InputDevice, TraceLevelError,
                          "Unable to store KLYCoreRuntime information because: Out of Memory");
        return;
    }
    if (id != KLY_IID_VISUAL_SCENE || object == nullptr)
        return;
    // The cast matches the KlySceneRoot pointer that KlyViewFactoryOBXInit::onScene publishes.
    // Only three ids are copied out, so binding later does not touch the scene again. Where the
    // context, runtime or model is missing, the id concerned is recorded as 0.
    KlySceneRoot* scene = static_cast<KlySceneRoot*>(object);
    KlyCoreContext* context = scene->getWidgetContext();
    KlyCoreRuntime* core = context != nullptr ? context->getCoreRuntime() : nullptr;
    KlyModelContext* model = core != nullptr ? core->getModelContext() : nullptr;
    SceneRecord record;
    record.displayId = static_cast<uint32_t>(scene->getSceneId());
    record.modelId = model != nullptr ? model->getModelId() : 0;
    record.userId = context != nullptr ? context->getUserId() : 0;
    if (!m_scenes.tryInsert(0, record))
        klyres::trace(KLY_InputDevice, TraceLevelError, "Unable to store display information because: Out of Memory");
}

// Joins devices to runtimes in two steps, display to scene and then scene to core. A device on
// display 2 with a scene record of display 2, model 100, user 5 gets the core whose model id is
// 100 and user id is 5. Both lists are newest first and both searches stop at the first hit, so
// the latest match wins. A device without a matching scene or core keeps the core it had, null for
// one just made.
void KlyInputDeviceOBXInit::bindDevices()
{
    for (InputDevice& device : m_devices)
    {
        SceneRecord const* scene = nullptr;
        for (SceneRecord const& s : m_scenes)
            if (s.displayId == device.displayId)
            {
                scene = &s;
                break;
            }
        if (scene == nullptr)
            continue;
        for (CoreNode const& node : m_cores)
        {
            KlyCoreRuntime* core = node.core;
            KlyModelContext* model = core != nullptr ? core->getModelContext() : nullptr;
            if (model != nullptr && model->getModelId() == scene->modelId && core->getUserId() == scene->userId)
            {
                device.core = core;
                if (device.device != nullptr)
                    device.device->setCore(core);
                break;
            }
        }
    }
}

// Each creator is paired with the deleter for the same concrete class, and a mismatched pair would
// destroy the object as the wrong type. A const object at namespace scope is internal by default
// in C++; the extern declaration in the included header is what makes this table visible to other
// files. Its size is written there too, so both must change together.
KlySubPluginEntry const g_klyDisplayManagerSubPlugins[5] = {
    {&KlyDisplayManagerOBXInit::create, &kly_deletePluginObject<KlyDisplayManagerOBXInit>},
    {&KlyViewFactoryOBXInit::create, &kly_deletePluginObject<KlyViewFactoryOBXInit>},
    {&KlyRendererDisplayFactoryOBXInit::create, &kly_deletePluginObject<KlyRendererDisplayFactoryOBXInit>},
    {&TextEngineOBXInit::create, &kly_deletePluginObject<TextEngineOBXInit>},
    {&KlyInputDeviceOBXInit::create, &kly_deletePluginObject<KlyInputDeviceOBXInit>},
};
