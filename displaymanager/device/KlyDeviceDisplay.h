#ifndef KLY_DEVICE_DISPLAY_H
#define KLY_DEVICE_DISPLAY_H

#include <stddef.h>
#include <stdint.h>

#include "KlyRendererDisplay.h"
#include "trace/KlyTraceServer.h"

class KlyAndroid;

enum KlyDeviceDisplayTraceChannelId
{
    KLY_TRACE_ID_Renderer_Display_Android = 180
};

extern kly::tracing::TraceChannel KLY_Renderer_Display_Android;

// A display that only describes the host's native window.
class KlyAndroidDisplay : public KlyRendererDisplay
{
public:
    KlyAndroidDisplay(KlyRendererDisplayDescription const& description, KlyAndroid* host);
    ~KlyAndroidDisplay() override;
    // Displays come from the memory manager; deleting one gives it back.
    static void* operator new(size_t, void* place) { return place; }
    static void operator delete(void* block);

    // Always true; the host owns the window.
    bool isCreated() override { return true; }
    void requestClose() override {}
    void release() override {}
    void onFrame() override {}
    bool getProperty(uint32_t id, void* out, uint32_t size) override;

    KlyRendererDisplayDescription const& description() const { return m_description; }
    KlyAndroid* host() const { return m_host; }

private:
    KlyRendererDisplayDescription m_description;
    KlyAndroid* m_host;
};

// The device build's renderer display factory (interface 77): displays of
// the host's native window (interface 502).
class KlyRendererDisplayFactoryImpl : public KlyRendererDisplayFactory
{
public:
    KlyRendererDisplayFactoryImpl() : m_touchConfigMapper(nullptr) {}
    ~KlyRendererDisplayFactoryImpl() override {}

    // Kind 1 only; null (traced) before the host interface arrived.
    KlyRendererDisplay* createDisplay(uint32_t type, KlyRendererDisplayDescription const& description) override;
    int32_t getUsableWidth(bool) override { return 65535; }
    int32_t getUsableHeight(bool) override { return 65535; }
    void setTouchConfigMapper(TouchConfigMapper* mapper) override { m_touchConfigMapper = mapper; }

    // An interface publication: 83 gives the touch configuration mapper,
    // 502 the host interface (the last publication wins). Other ids and
    // tokens are ignored.
    void HandleInterface(uint32_t id, void* object, uint32_t token);

    TouchConfigMapper* touchConfigMapper() const { return m_touchConfigMapper; }
    // The host interface of this process (shared by every factory).
    static KlyAndroid* host();
    static void setHost(KlyAndroid* host);

private:
    TouchConfigMapper* m_touchConfigMapper;
};

#endif
