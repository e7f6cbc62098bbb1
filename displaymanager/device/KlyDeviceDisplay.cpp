/*
 * Answers property queries about the host's native window and provides the factory that makes such
 * displays. The host pointer arrives through HandleInterface or setHost and sits in one
 * process-wide atomic, so createDisplay returns null until it is set. A display keeps the host it
 * was created with; a later publication reaches only displays made afterwards. Its storage comes
 * from the memory manager by placement new, and the class's operator delete gives it back there.
 */
#include "KlyDeviceDisplay.h"

#include <atomic>
#include <string.h>

#include "KlyAndroid.h"
#include "KlyInterfaceIds.h"
#include "loader/KlyInterfaceToken.h"
#include "memory/KlyMemoryManager.h"

kly::tracing::TraceChannel KLY_Renderer_Display_Android("KLY_Renderer_Display_Android",
                                                        KLY_TRACE_ID_Renderer_Display_Android, 0);

namespace {

// The host interface of the process; this library is linked only by the
// display-manager plug-in.
std::atomic<KlyAndroid*> g_host(nullptr);

bool putWord(void* out, uint32_t size, void const* value, uint32_t n)
{
    // A larger buffer is accepted, but only its first n bytes are written.
    if (size < n)
        return false;
    memcpy(out, value, n);
    return true;
}

} // namespace

KlyAndroidDisplay::KlyAndroidDisplay(KlyRendererDisplayDescription const& description, KlyAndroid* host)
    : m_description(description), m_host(host)
{
}

KlyAndroidDisplay::~KlyAndroidDisplay() {}

void KlyAndroidDisplay::operator delete(void* block)
{
    KlyMemoryManager::freeMem(block);
}

bool KlyAndroidDisplay::getProperty(uint32_t id, void* out, uint32_t size)
{
    if (out == nullptr)
        return false;
    // An id without a case, such as 2, returns false and leaves the output untouched.
    switch (id)
    {
    case 0:
    {
        // A pointer-sized word: 32 bits on the device, 64 on 64-bit builds.
        if (size < sizeof(uintptr_t))
            return false;
        // The host is asked on each query, so the answer is the window it reports at that moment;
        // without a host it is 0.
        uintptr_t window = m_host != nullptr ? m_host->getNativeWindow() : 0;
        memcpy(out, &window, sizeof(window));
        return true;
    }
    case 1:
    {
        uintptr_t none = 0;
        return putWord(out, size, &none, sizeof(none));
    }
    case 3:
        if (size < 1)
            return false;
        *static_cast<uint8_t*>(out) = 1;
        return true;
    case 4:
    {
        uint32_t depth = 0;
        return putWord(out, size, &depth, 4);
    }
    case 5:
    {
        uint32_t width = m_description.width;
        return putWord(out, size, &width, 4);
    }
    case 6:
    {
        uint32_t height = m_description.height;
        return putWord(out, size, &height, 4);
    }
    case 7:
        return kly::display::captionProperty(m_description.caption, out, size);
    default:
        return false;
    }
}

KlyRendererDisplay* KlyRendererDisplayFactoryImpl::createDisplay(uint32_t type,
                                                                 KlyRendererDisplayDescription const& description)
{
    if (type != 1)
        return nullptr;
    KlyAndroid* h = host();
    if (h == nullptr)
    {
        if (KLY_Renderer_Display_Android.isEnabled(kly::tracing::TraceLevelError))
        {
            kly::container::String s;
            s.appendUTF8("[KlyRendererDisplayFactoryImpl::createDisplay] Renderer factory has not received KlyAndroid "
                         "interface!");
            kly::tracing::TraceServer::trace(KLY_Renderer_Display_Android, kly::tracing::TraceLevelError, s);
        }
        return nullptr;
    }
    void* raw = KlyMemoryManager::allocMem(sizeof(KlyAndroidDisplay));
    if (raw == nullptr)
        return nullptr;
    return new (raw) KlyAndroidDisplay(description, h);
}

void KlyRendererDisplayFactoryImpl::HandleInterface(uint32_t id, void* object, uint32_t token)
{
    // Checked before the object is touched: the pointer is untyped, and the casts below rest on
    // the id alone.
    if (token != KLY_INTERFACE_TOKEN)
        return;
    if (id == KLY_IID_TOUCH_CONFIGURATION_MAPPER)
        setTouchConfigMapper(static_cast<TouchConfigMapper*>(object));
    else if (id == KLY_IID_ANDROID)
        setHost(static_cast<KlyAndroid*>(object));
}

KlyAndroid* KlyRendererDisplayFactoryImpl::host()
{
    // Pairs with the release store in setHost: a thread that sees the pointer also sees what the
    // publishing thread wrote before it.
    return g_host.load(std::memory_order_acquire);
}

void KlyRendererDisplayFactoryImpl::setHost(KlyAndroid* host)
{
    g_host.store(host, std::memory_order_release);
}
