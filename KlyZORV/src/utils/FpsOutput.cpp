/*
 * Measures render and swap times, derives frame rates from them and formats the result as one text
 * line for the console, the screen or both. The begin/end pairs feed the time totals, and update()
 * then counts a frame and rebuilds the text that the print() methods log. createFpsOutput() picks
 * the variant, and its objects must be released through destroyFpsOutput().
 */
#include "zorv/FpsOutput.h"

#include <new>
#include <stdio.h>
#include <string.h>

#include "memory/KlyLog.h"
#include "memory/KlyMemoryManager.h"
#include "system/KlyTime.h"
#include "zorv/ZorvTrace.h"

namespace zorv {

KlyFpsBasicRender::KlyFpsBasicRender()
    : m_renderBegin(0), m_renderTime(0), m_swapBegin(0), m_swapTime(0), m_average(0), m_instant(0), m_frames(0),
      m_windowStart(0), m_windowStarted(false), m_warmUp(0)
{
    m_text[0] = 0;
}

void KlyFpsBasicRender::renderBegin()
{
    m_renderBegin = KlyTime::getCurrentTime();
}

// Adds to the total instead of replacing it, so several begin/end pairs are counted together.
// renderBegin() must come first to set the start time.
void KlyFpsBasicRender::renderEnd()
{
    m_renderTime += KlyTime::getCurrentTime() - m_renderBegin;
}

void KlyFpsBasicRender::swapBegin()
{
    m_swapBegin = KlyTime::getCurrentTime();
}

void KlyFpsBasicRender::swapEnd()
{
    m_swapTime += KlyTime::getCurrentTime() - m_swapBegin;
}

void KlyFpsBasicRender::update()
{
    uint32_t now = KlyTime::getCurrentTime();
    if (!m_windowStarted)
    {
        m_windowStart = now;
        m_windowStarted = true;
    }
    ++m_frames;
    // The first two calls set the frame count back to 0, so start-up frames stay out of the first
    // average.
    if (m_warmUp < 2)
    {
        ++m_warmUp;
        m_frames = 0;
    }
    uint64_t sum = static_cast<uint64_t>(m_renderTime) + m_swapTime;
    // Times are in milliseconds: 10 ms rendering plus 6 ms swapping gives 1000 / 16 = 62. A sum of
    // 0 gives 0 instead of a division by zero.
    m_instant = sum != 0 ? static_cast<uint32_t>(1000u / sum) : 0u;
    uint32_t s = m_windowStart;
    // s + 1000 would overflow here, so the window restarts and the average is shown as "--" until
    // the next one completes.
    if (s > UINT32_MAX - 1000u)
    {
        m_average = 0;
        m_windowStart = now;
        m_frames = 0;
    }
    else if (now >= s + 1000u)
    {
        // The extra 500 rounds the quotient for windows close to one second: 100 frames in 1005 ms
        // give 100500 / 1005 = 100, where plain division would give 99.
        uint64_t frames = static_cast<uint64_t>(m_frames) * 1000u + 500u;
        m_average = static_cast<uint32_t>(frames / (now - s));
        m_windowStart = now;
        m_frames = 0;
    }
    int n;
    if (m_average != 0)
        n = snprintf(m_text, kTextSize, "FPS (avg) = %4u (%2u), render time: %3u ms, swapbuffer time: %2u ms\n",
                     m_instant, m_average, m_renderTime, m_swapTime);
    else
        n = snprintf(m_text, kTextSize, "FPS (avg) = %4u (--), render time: %3u ms, swapbuffer time: %2u ms\n",
                     m_instant, m_renderTime, m_swapTime);
    // A formatting error leaves the buffer contents unreliable, so the text is emptied.
    if (n < 0)
        m_text[0] = 0;
    m_text[kTextSize - 1] = 0;
}

void KlyFpsConsoleRender::print()
{
    kly::log::message(kly::log::LogInfo, "%u: %s", KlyTime::getCurrentTime(), text());
}

void KlyFpsScreenRender::shutdown()
{
    traceText(KLY_Renderer, kly::tracing::TraceLevelDebug, "[KlyFpsBasicRender::shutdown]");
    m_loader = nullptr;
    m_fontHandle = 0;
    m_fontData.release();
}

void KlyFpsConsoleScreenRender::print()
{
    kly::log::message(kly::log::LogInfo, "%u: %s", KlyTime::getCurrentTime(), text());
}

// Values 1, 2 and 3 choose screen, console or both; anything else gets the base KlyFpsOutput, so
// null means only that the allocation failed.
KlyFpsOutput* createFpsOutput(uint32_t showFPS)
{
    void* raw = nullptr;
    switch (showFPS)
    {
    case 1:
        raw = KlyMemoryManager::allocMem(sizeof(KlyFpsScreenRender));
        return raw != nullptr ? new (raw) KlyFpsScreenRender() : nullptr;
    case 2:
        raw = KlyMemoryManager::allocMem(sizeof(KlyFpsConsoleRender));
        return raw != nullptr ? new (raw) KlyFpsConsoleRender() : nullptr;
    case 3:
        raw = KlyMemoryManager::allocMem(sizeof(KlyFpsConsoleScreenRender));
        return raw != nullptr ? new (raw) KlyFpsConsoleScreenRender() : nullptr;
    default:
        raw = KlyMemoryManager::allocMem(sizeof(KlyFpsOutput));
        return raw != nullptr ? new (raw) KlyFpsOutput() : nullptr;
    }
}

void destroyFpsOutput(KlyFpsOutput* output)
{
    if (output == nullptr)
        return;
    // The object was built by placement new in KlyMemoryManager memory, so it is destroyed
    // explicitly and its memory returned there; delete would use the wrong allocator.
    output->~KlyFpsOutput();
    KlyMemoryManager::freeMem(output);
}

} // namespace zorv
