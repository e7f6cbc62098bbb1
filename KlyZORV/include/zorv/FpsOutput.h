#ifndef ZORV_FPS_OUTPUT_H
#define ZORV_FPS_OUTPUT_H

#include <stdint.h>

#include "KlyResourceData.h"

namespace zorv {

class ResourceLoaderImpl;

// A frames-per-second output chosen by a scene's showFPS. This base is the
// output whose operations do nothing.
class KlyFpsOutput
{
public:
    virtual ~KlyFpsOutput() {}
    virtual void renderBegin() {}
    virtual void renderEnd() {}
    virtual void renderReset() {}
    virtual void swapBegin() {}
    virtual void swapEnd() {}
    virtual void swapReset() {}
    virtual void update() {}
    virtual void print() {}
    virtual void shutdown() {}
};

// Times render and swap and builds the frames-per-second line. The
// averaging window and its warm-up belong to each output, so two renderers
// that show the line at once do not disturb each other.
class KlyFpsBasicRender : public KlyFpsOutput
{
public:
    static constexpr unsigned kTextSize = 200;

    KlyFpsBasicRender();
    void renderBegin() override;
    void renderEnd() override;
    void renderReset() override { m_renderTime = 0; }
    void swapBegin() override;
    void swapEnd() override;
    void swapReset() override { m_swapTime = 0; }
    void update() override;

    char const* text() const { return m_text; }
    uint32_t average() const { return m_average; }
    uint32_t instantaneous() const { return m_instant; }
    uint32_t renderTime() const { return m_renderTime; }
    uint32_t swapTime() const { return m_swapTime; }
    // For callers that measure themselves.
    void setTimes(uint32_t renderMs, uint32_t swapMs)
    {
        m_renderTime = renderMs;
        m_swapTime = swapMs;
    }

private:
    uint32_t m_renderBegin;
    uint32_t m_renderTime;
    uint32_t m_swapBegin;
    uint32_t m_swapTime;
    uint32_t m_average;
    uint32_t m_instant;
    uint32_t m_frames;
    uint32_t m_windowStart;
    bool m_windowStarted;
    unsigned m_warmUp;
    char m_text[kTextSize];
};

// Writes the line to the log ("%u: %s" with the time stamp, level 2).
class KlyFpsConsoleRender : public KlyFpsBasicRender
{
public:
    void print() override;
};

// The on-screen line; holds the overlay font.
class KlyFpsScreenRender : public KlyFpsBasicRender
{
public:
    KlyFpsScreenRender() : m_fontHandle(0), m_loader(nullptr) {}
    void setFont(ResourceLoaderImpl* loader, uintptr_t handle, KlyResourceDataRef const& data)
    {
        m_loader = loader;
        m_fontHandle = handle;
        m_fontData = data;
    }
    void shutdown() override;
    bool holdsFont() const { return !m_fontData.isNull() || m_loader != nullptr; }

private:
    uintptr_t m_fontHandle;
    ResourceLoaderImpl* m_loader;
    KlyResourceDataRef m_fontData;
};

// Both: on screen and to the log.
class KlyFpsConsoleScreenRender : public KlyFpsScreenRender
{
public:
    void print() override;
};

// The output for a showFPS value: 1 on screen, 2 console, 3 both, any other
// the output that does nothing. Allocated from the memory manager; null when
// out of memory. destroyFpsOutput runs the destructor and frees it.
KlyFpsOutput* createFpsOutput(uint32_t showFPS);
void destroyFpsOutput(KlyFpsOutput* output);

} // namespace zorv

#endif
