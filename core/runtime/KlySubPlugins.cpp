/*
 * Provides two plug-ins that meet through published interfaces. One owns the type manager, fills
 * it from the types file named in a message and publishes it. The other puts a set of image and
 * vector loaders and decoders into the model resourcers it is told of and hands them the type
 * manager, whichever arrives first. Going down, the sets leave their resourcers early but stay in
 * memory until the plug-in is destroyed.
 */
#include "KlySubPlugins.h"

#include <new>

#include "DefaultDescriptors.h"
#include "KlyBvg.h"
#include "KlyCoreTraceChannels.h"
#include "KlyImageDecoderImpl.h"
#include "KlyImageLoaderImpl.h"
#include "KlyInterfaceIds.h"
#include "KlyPathLoaderImpl.h"
#include "KlyPpm.h"
#include "KlyResourceTrace.h"
#include "KlyResourceTraceChannels.h"
#include "KlyResourcer.h"
#include "KlyTypeManagerImpl.h"
#include "KlyVectorImageDecoderImpl.h"
#include "KlyVectorImageLoaderImpl.h"
#if defined(KLY_HAVE_PNG_JPEG)
#include "KlyJpeg.h"
#include "KlyPng.h"
#endif
#include "loader/KlyPluginHolder.h"
#include "loader/KlyPluginLoader.h"
#include "report/KlyReport.h"

using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelInfo;
using kly::tracing::TraceLevelWarning;

// The loaders and decoders of one resourcer. Each of them serves the
// resourcer it was installed into, so every model gets a set of its own.
struct KlyStandardFeaturesOBXInit::LoaderSet
{
    KlyImageLoaderImpl imageLoader;
    KlyImageDecoderImpl imageDecoder;
    KlyVectorImageLoaderImpl vectorLoader;
    KlyVectorImageDecoderImpl vectorDecoder;
    KlyPathLoaderImpl imagePaths;
    KlyPathLoaderImpl vectorPaths;
#if defined(KLY_HAVE_PNG_JPEG)
    KlyPng png;
#endif
    KlyPpm ppm;
    KlyBvg bvg;
#if defined(KLY_HAVE_PNG_JPEG)
    KlyJpeg jpeg;
#endif
    KlyResourcer* resourcer;

    // The decoders are handed over as addresses of members of this same set, so a set is built in
    // place on the heap and passed around by pointer, not copied.
    LoaderSet() : imagePaths("image", "path"), vectorPaths("vectorimage", "path"), resourcer(nullptr)
    {
        vectorDecoder.addDecoder(&bvg);
#if defined(KLY_HAVE_PNG_JPEG)
        imageDecoder.addDecoder(&png);
#endif
        imageDecoder.addDecoder(&ppm);
#if defined(KLY_HAVE_PNG_JPEG)
        imageDecoder.addDecoder(&jpeg);
#endif
    }

    void install(KlyResourcer* target)
    {
        resourcer = target;
        imageLoader.installLoader(resourcer);
        imageDecoder.installDecoder(resourcer);
        resourcer->registerInterface(static_cast<KlyImageDecoder*>(&imageDecoder), KLY_IID_IMAGE_DECODER,
                                     KLY_INTERFACE_TOKEN);
        vectorLoader.installLoader(resourcer);
        vectorDecoder.installDecoder(resourcer);
        resourcer->registerInterface(static_cast<KlyVectorImageDecoder*>(&vectorDecoder), KLY_IID_VECTOR_IMAGE_DECODER,
                                     KLY_INTERFACE_TOKEN);
        imagePaths.install(resourcer);
        vectorPaths.install(resourcer);
    }

    void uninstall()
    {
        // Within both pairs the decoder leaves before its loader, the reverse of install.
        imageDecoder.uninstallDecoder();
        imageLoader.uninstallLoader();
        vectorDecoder.uninstallDecoder();
        vectorLoader.uninstallLoader();
        imagePaths.uninstall();
        vectorPaths.uninstall();
    }
};

KlyPlugin* KlyStandardFeaturesOBXInit::create(unsigned, char const* const*)
{
    return kly_newPluginObject<KlyStandardFeaturesOBXInit>();
}

void KlyStandardFeaturesOBXInit::destroy(KlyPlugin* plugin)
{
    kly_deletePluginObject<KlyStandardFeaturesOBXInit>(plugin);
}

KlyStandardFeaturesOBXInit::KlyStandardFeaturesOBXInit()
    : m_typeManager(nullptr)
{
}

KlyStandardFeaturesOBXInit::~KlyStandardFeaturesOBXInit()
{
    // Sets still installed belong to resourcers that are gone by now (the
    // run ended without the way down): they are freed without uninstalling.
    for (LoaderSet* set : m_sets)
    {
        set->~LoaderSet();
        KlyMemoryManager::freeMem(set);
    }
    m_sets.clear();
    // uninstallAll has already taken these out of their resourcers and empties m_sets when it
    // moves them here. No set is in both lists, so none is freed twice.
    for (LoaderSet* set : m_retired)
    {
        set->~LoaderSet();
        KlyMemoryManager::freeMem(set);
    }
    m_retired.clear();
}

// Publishes the widget library at level 1 going up and withdraws the loaders going down. With
// levels 750 and 500 in turn, 750 uninstalls the sets and empties m_sets, so 500 finds nothing
// left to do.
uint16_t KlyStandardFeaturesOBXInit::HandleRunlevel(uint16_t level, int8_t direction)
{
    if (direction > 0 && level == 1 && m_messenger != nullptr)
        m_messenger->PublishInterface(KLY_IID_WIDGET_LIBRARY, KLY_INTERFACE_TOKEN, KLY_IVERSION_NONE,
                                      static_cast<KlyWidgetLibrary*>(&DefaultDescriptors::instance()));
    // The loaders leave at the first level at or below 750 going down,
    // before the resourcers are destroyed at 500.
    if (direction < 0 && level <= 750)
        uninstallAll();
    // Going up this component asks for no level of its own.
    return direction > 0 ? 1 : level;
}

void KlyStandardFeaturesOBXInit::install(KlyResourcer* resourcer)
{
    void* block = KlyMemoryManager::allocMem(sizeof(LoaderSet));
    if (block == nullptr)
    {
        klyres::trace(KLY_StandardFeatures, TraceLevelError,
                      "[KlyStandardFeaturesOBXInit::HandleInterface] no memory for the loaders of a resourcer");
        return;
    }
    LoaderSet* set = new (block) LoaderSet();
    // Recorded before it is installed: when the list has no room, the set has not touched the
    // resourcer yet and can simply be freed.
    if (!m_sets.tryAppend(set))
    {
        set->~LoaderSet();
        KlyMemoryManager::freeMem(set);
        return;
    }
    set->install(resourcer);
}

void KlyStandardFeaturesOBXInit::uninstallAll()
{
    // Data that the loaders made may still be held by other plug-ins, and
    // releasing it calls back into its loader: the sets leave the
    // resourcers now but live on until this object is destroyed.
    for (LoaderSet* set : m_sets)
    {
        set->uninstall();
        // Without room in the list the set is left allocated: a leak is
        // safer than loaders freed under data that still points to them.
        (void)m_retired.tryAppend(set);
    }
    m_sets.clear();
}

// Pairs the type manager and the resourcers in either order of arrival. A resourcer that comes
// second gets the known manager at once; a manager that comes second is registered with the
// resourcers of the sets in m_sets.
void KlyStandardFeaturesOBXInit::HandleInterface(uint32_t id, uint32_t token, uint16_t version, void* object)
{
    (void)version;
    if (token != KLY_INTERFACE_TOKEN || object == nullptr)
        return;
    if (id == KLY_IID_TYPE_MANAGER)
    {
        // Types that fail to resolve are only traced; the manager is still kept and registered.
        m_typeManager = static_cast<KlyTypeManager*>(object);
        if (!DefaultDescriptors::instance().ResolveTypes(m_typeManager))
            klyres::trace(KLY_StandardFeatures, TraceLevelError,
                          "[KlyStandardFeaturesOBXInit::HandleInterface] failed to resolve types");
        // Resourcers published before the type manager get it now.
        for (LoaderSet* set : m_sets)
            set->resourcer->registerInterface(m_typeManager, KLY_IID_TYPE_MANAGER, KLY_INTERFACE_TOKEN);
        return;
    }
    if (id == KLY_IID_MODEL_RESOURCER)
    {
        KlyResourcer* resourcer = static_cast<KlyResourcer*>(object);
        if (m_typeManager != nullptr)
            resourcer->registerInterface(m_typeManager, KLY_IID_TYPE_MANAGER, KLY_INTERFACE_TOKEN);
        install(resourcer);
    }
}

KlyPlugin* KlyTypeManagerOBXInit::create(unsigned, char const* const*)
{
    KlyTypeManagerOBXInit* plugin = kly_newPluginObject<KlyTypeManagerOBXInit>();
    // The constructor cannot report a failed allocation, so a plug-in without its manager is
    // deleted here. HandleMessage relies on this and uses m_typeManager without a null check.
    if (plugin != nullptr && plugin->m_typeManager == nullptr)
    {
        kly_deletePluginObject<KlyTypeManagerOBXInit>(plugin);
        return nullptr;
    }
    return plugin;
}

void KlyTypeManagerOBXInit::destroy(KlyPlugin* plugin)
{
    kly_deletePluginObject<KlyTypeManagerOBXInit>(plugin);
}

KlyTypeManagerOBXInit::KlyTypeManagerOBXInit()
    : m_messenger(nullptr), m_loader(nullptr), m_typeManager(nullptr), m_configured(false)
{
    void* block = KlyMemoryManager::allocMem(sizeof(KlyTypeManagerImpl));
    if (block != nullptr)
        m_typeManager = new (block) KlyTypeManagerImpl();
}

// Receivers of publish hold a plain pointer to the manager, which stays valid past shutdown until
// this destructor runs.
KlyTypeManagerOBXInit::~KlyTypeManagerOBXInit()
{
    if (m_typeManager != nullptr)
    {
        m_typeManager->~KlyTypeManagerImpl();
        KlyMemoryManager::freeMem(m_typeManager);
    }
}

void KlyTypeManagerOBXInit::setInterface(uint32_t id, uint32_t token, void* object)
{
    // The first loader wins; a later one is ignored until shutdown has cleared m_loader.
    if (id == KLY_IID_PLUGIN_LOADER && token == KLY_INTERFACE_TOKEN && m_loader == nullptr)
        m_loader = static_cast<KlyPluginLoader*>(object);
}

// Needs the loader from setInterface first and fails without it. A missing messenger is no
// failure: nothing is subscribed then, and publish does nothing.
bool KlyTypeManagerOBXInit::initialize()
{
    if (m_loader == nullptr)
        return false;
    m_messenger = static_cast<KlyMessenger*>(m_loader->getInterface(KLY_IID_MESSENGER, KLY_INTERFACE_TOKEN));
    if (m_messenger != nullptr)
    {
        m_messenger->SubscribeSysMsg(this);
        m_messenger->SubscribeMsg(KLY_MID_KLY_TYPE_MANAGER_TYPES_FILE, this);
    }
    return true;
}

void KlyTypeManagerOBXInit::shutdown()
{
    // The subscriptions name this object, so they have to go before it is destroyed. The cleared
    // m_messenger then turns late calls of publish and HandleMessage into no-ops.
    if (m_messenger != nullptr)
    {
        m_messenger->UnsubscribeMsg(KLY_MID_KLY_TYPE_MANAGER_TYPES_FILE, this);
        m_messenger->UnsubscribeSysMsg(this);
    }
    m_messenger = nullptr;
    m_loader = nullptr;
}

void KlyTypeManagerOBXInit::publish()
{
    // Receivers get a void pointer and cast it back to KlyTypeManager, so it has to be cast to
    // that base before it is handed over.
    if (m_messenger != nullptr)
        m_messenger->PublishInterface(KLY_IID_TYPE_MANAGER, KLY_INTERFACE_TOKEN, KLY_IVERSION_NONE,
                                      static_cast<KlyTypeManager*>(m_typeManager));
}

void KlyTypeManagerOBXInit::HandleMessage(KlyMsgHandle message)
{
    uint32_t id = 0;
    if (m_messenger == nullptr || !m_messenger->GetMsgId(message, id) || id != KLY_MID_KLY_TYPE_MANAGER_TYPES_FILE)
        return;
    // Set before the path is read: a null path or a file that fails to load still counts as
    // configured. The manager is published in these cases too, and after the load attempt, so
    // receivers resolve their types against what was loaded.
    m_configured = true;
    void* pointer = nullptr;
    if (m_messenger->GetMsgParamPtr(message, 0, pointer) && pointer != nullptr)
    {
        char const* path = static_cast<char const*>(pointer);
        if (m_typeManager->loadTypesFile(path))
            klyres::trace(KLY_TypeManager, TraceLevelInfo, "successfully loaded types file: ", path);
        else
            klyres::trace(KLY_TypeManager, TraceLevelWarning, "failed to load types file: ", path);
    }
    publish();
}

// Names the next level it wants while going up: 0 leads to 1, and 1 to 65535. If the types-file
// message came at level 0, HandleMessage has published already and level 1 adds nothing. If not,
// level 1 publishes the manager without a file, so that the other plug-ins still get one, and
// level 65535 reports the missing configuration.
uint16_t KlyTypeManagerOBXInit::HandleRunlevel(uint16_t level, int8_t direction)
{
    if (direction <= 0)
        return level;
    if (level == 0)
        return 1;
    if (level == 1 && !m_configured)
        publish();
    if (level == 65535 && !m_configured)
    {
        KlyReportMsg r(KlyReportMsgData::MsgTypeError);
        r.sender.appendUTF8("KlyTypeManager");
        r.text.appendUTF8("Type manager not configured. Please add the following line to your KLY startup "
                          "configuration file: STARTUP 0 MESSAGE ");
        r.text.append(static_cast<unsigned>(KLY_MID_KLY_TYPE_MANAGER_TYPES_FILE));
        r.text.appendUTF8(" MODEL_PATH \"types.bin\"");
    }
    return 65535;
}
