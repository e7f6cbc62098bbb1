/*
 * A test fills a HitMap with rectangles, sets offsets and flags through public fields, runs the
 * input code and then reads the counters and lists. FakeTouchResolver and FakeRendererLink each
 * hold their own HitMap, so a widget that both should find has to be added to both. The link
 * converts and looks up in separate calls, and the lookup applies no offset of its own, so its
 * rectangles must be in the coordinates the caller finally passes. Widgets, clients and machines
 * are borrowed pointers that nothing here deletes.
 */
#ifndef KLY_INPUT_FIXTURES_H
#define KLY_INPUT_FIXTURES_H

// Doubles for the widget set's input tests: a renderer link and a touch
// resolver that answer a widget per rectangle, a resourcer that only has a
// base path, and a state machine handle and dialog that record what they are
// offered. Header-only; tests only.

#include <stdint.h>

#include <string>
#include <vector>

#include "KlyRendererLink.h"
#include "KlyResourcer.h"
#include "KlySceneChangeListener.h"
#include "KlyStateMachineHandle.h"
#include "KlyTouchResolver.h"
#include "KlyViewManager.h"
#include "path/KlyPath.h"

namespace klytest {

// Widgets by rectangle; the last rectangle that contains the point wins.
struct HitMap
{
    // The right and bottom edges are exclusive: an area from 0 to 10 contains 9 but not 10. An
    // area with x1 <= x0 or y1 <= y0 therefore matches no point.
    struct Area
    {
        int32_t x0, y0, x1, y1;
        KlyWidgetModel* widget;
    };
    std::vector<Area> areas;
    void add(KlyWidgetModel* w, int32_t x0, int32_t y0, int32_t x1, int32_t y1) { areas.push_back({x0, y0, x1, y1, w}); }
    // The 64-bit parameters hold both the resolver's uint32_t and the link's uint16_t values
    // unchanged. A resolver point of 0xFFFFFFFF stays 4294967295 here and does not turn into -1,
    // which an area with negative edges could contain.
    KlyWidgetModel* at(int64_t x, int64_t y) const
    {
        KlyWidgetModel* hit = nullptr;
        // The scan does not stop at the first match, because a later area has to be able to
        // replace an earlier one, as with widgets drawn on top. With no match the result stays
        // null.
        for (Area const& a : areas)
            if (x >= a.x0 && x < a.x1 && y >= a.y0 && y < a.y1)
                hit = a.widget;
        return hit;
    }
};

class FakeTouchResolver : public KlyTouchResolver
{
public:
    HitMap map;
    std::vector<std::pair<uint32_t, uint32_t>> asked;
    void const* resolve(uint32_t x, uint32_t y) override
    {
        // Recorded before the lookup, so points that hit nothing are listed too.
        asked.push_back(std::make_pair(x, y));
        // The untyped result is the address of a KlyWidgetModel, so a receiver has to cast it back
        // to exactly that type.
        return map.at(x, y);
    }
};

// Converts display points by an offset, answers the hit map, keeps one
// registered client and reports a scene change when told to.
class FakeRendererLink : public KlyRendererLink
{
public:
    HitMap map;
    int32_t offsetX = 0, offsetY = 0;
    SceneChangeListener* client = nullptr;
    unsigned registrations = 0, unregistrations = 0;
    bool changed = false;
    // Converted points for application windows: scene minus this.
    int32_t windowX = 0, windowY = 0;

    bool convertPoint(int32_t& x, int32_t& y) override
    {
        // Changes the caller's point in place: with offsetX 100, a display x of 130 becomes 30. A
        // point left of the offset goes negative and the call still reports success.
        x -= offsetX;
        y -= offsetY;
        return true;
    }
    KlyWidgetModel* widgetAtPoint(uint16_t x, uint16_t y) override { return map.at(x, y); }
    void registerClient(SceneChangeListener* c) override
    {
        // A second registration replaces the first client, while the counter goes on counting
        // both.
        client = c;
        ++registrations;
    }
    void unregisterClient(SceneChangeListener* c) override
    {
        // Only the current client clears the slot, so a late unregistration by a replaced client
        // leaves its successor in place. The call is counted either way.
        if (client == c)
            client = nullptr;
        ++unregistrations;
    }
    bool sceneChanged(SceneChangeListener*) override
    {
        // Reading clears the flag, so each time a test sets `changed`, one query reports it and
        // the next answers false.
        bool c = changed;
        changed = false;
        return c;
    }
    void transformPoint(int32_t out[2], KlyWidgetModel*, bool, int32_t const point[2]) override
    {
        // With a window at (20, 10), scene point (50, 40) becomes (30, 30). Each component is read
        // before it is written, so `out` and `point` may be the same array.
        out[0] = point[0] - windowX;
        out[1] = point[1] - windowY;
    }
};

// Only the base path and the interface registry are real.
class BasePathResourcer : public KlyResourcer
{
public:
    KlyPath base;
    KlyResourceValue getResource(unsigned) override { return 0; }
    void setResolver(Resolver const&) override {}
    KlyResourceValue addRef(KlyResourceValue v) override { return v; }
    void removeRef(KlyResourceValue) override {}
    bool isSameResource(KlyResourceValue a, KlyResourceValue b) override { return a == b; }
    KlyResourceValue nullResource() override { return 0; }
    void registerResourceType(KlyResourceDescriptor const*) override {}
    KlyResourceDescriptor const* getTypeDescriptor(unsigned short) override { return nullptr; }
    unsigned short findType(char const*) override { return 65535; }
    bool addDerivedType(unsigned, char const*) override { return false; }
    bool configureCache(unsigned short, unsigned) override { return false; }
    void setBasePath(KlyPath const& path) override { base = path; }
    KlyPath const& getBasePath() override { return base; }
    // Reports success without keeping the object; getInterface answers null whatever was
    // registered.
    bool registerInterface(void*, unsigned, uint32_t) override { return true; }
    void* getInterface(unsigned, uint32_t) override { return nullptr; }
    void registerLoader(KlyResourceLoader*, unsigned short, unsigned short) override {}
    void unregisterLoader(KlyResourceLoader*) override {}
    KlyResourceValue createResource(unsigned, unsigned short) override { return 0; }
    KlyResourceValue createResource(unsigned, bool, unsigned short) override { return 0; }
    void removeCachedData(KlyResourceDataRef const&, unsigned short) override {}
    void flushCaches() override {}
    void clearResourceData(KlyResourceValue) override {}
    void flushCaches(SecondEntry) override {}
    KlyResourceDataRef& getFirstFormatData(KlyResourceDataRef& out, KlyResourceValue, unsigned short const*, unsigned,
                                           unsigned& status) override
    {
        // `out` goes back exactly as the caller passed it, so data it referred to before the call
        // is still there; only `status` is written.
        status = 1;
        return out;
    }
    KlyResourceDataRef& getResourceFormatData(KlyResourceDataRef& out, KlyResourceValue, unsigned short,
                                              unsigned& status) override
    {
        status = 1;
        return out;
    }
    void attachResourceData(KlyResourceValue, KlyResourceDataRef const&) override {}
};

// A state machine that takes the events it is told to and records them.
class RecordingStateMachine : public KlyStateMachineHandle
{
public:
    // Only the test changes this; start() and stop() leave it alone. It decides isRunning() and
    // getCurrentState(), but processEvent() does not look at it.
    bool running = true;
    bool takes = true;
    unsigned offered = 0;
    void registerUserAction(uint32_t, KlyActionRecord const&) override {}
    void start() override {}
    void stop() override {}
    bool processEvent(KlyEventHandle) override
    {
        // Counts refused events as well, so a test can tell "offered and refused" from "not
        // offered".
        ++offered;
        return takes;
    }
    uint32_t getStateMachineId() override { return 1; }
    KlyStateMachineHandle* getMainHandle() override { return this; }
    KlyViewManager* getDialogManager() override { return nullptr; }
    void gotoState(uint32_t, uint32_t) override {}
    uint32_t getCurrentState() override { return running ? 0 : 0xFFFFFFFFu; }
    bool isRunning() override { return running; }
    char const* getName() override { return "machine"; }
};

class FakeDialog : public KlyViewManager
{
public:
    KlyWidgetModel* widget = nullptr;
    KlyStateMachineHandle* machine = nullptr;
    void enterView(uint16_t) override {}
    void leaveView(uint16_t) override {}
    KlyWidgetModel* getWidget() override { return widget; }
    KlyWidgetModel* getCurrentView() override { return nullptr; }
    void setStateMachine(KlyStateMachineHandle* h) override { machine = h; }
    KlyStateMachineHandle* getStateMachine() override { return machine; }
};

} // namespace klytest

#endif
