// The parts both renderer rigs share: the front scene's view file, a scene
// root over a widget tree the view factory built, with its listeners and
// touch resolver, and a shutdown requester that keeps its calls.
#ifndef ZORV_RENDERER_RIG_PARTS_H
#define ZORV_RENDERER_RIG_PARTS_H

#include <algorithm>
#include <vector>

#include "KlyInterfaceDoubles.h"
#include "KlyRendererDisplay.h"
#include "KlySceneListener.h"
#include "KlyViewFileWriter.h"

namespace zorvtest {

// Classes: 0 KlyAbstractWidget, 1 KlyAbstractVisualWidget, 2 KlyVisualScene,
// 3 KlyView, 4 KlyRectangle, 5 KlyLabel. Feature 0 StateTouched. Scene >
// view 100 x 50 > touchable red rectangle 20 x 20 at (0, 0), optionally a
// label "abc" with font 7.
inline std::vector<uint8_t> frontSceneFile(bool withLabel)
{
    typedef klytest::ViewStreamBuilder S;
    klytest::ViewFileWriter w;
    w.addVisualBaseClasses();
    w.addClass("KlyVisualScene", 1, {});
    w.addClass("KlyView", 1, {});
    w.addClass("KlyRectangle", 1, {"fillColor"});
    w.addClass("KlyLabel", 1, {"text", "textColor", "horizontalAlign", "verticalAlign", "font"});
    w.addFeature("StateTouched", {"touchable", "touchBehavior"});
    S s;
    S::Property red{6, S::header(1, 28), {0xFF, 0x00, 0x00, 0xFF}};
    s.addWidget(2, 6).addWidget(3, 6).overwrite({S::constantInt32(2, 100), S::constantInt32(3, 50)});
    s.addWidget(4, 7).overwrite({S::constantInt32(2, 20), S::constantInt32(3, 20), red});
    s.addFeature(0, 2).overwrite({S::constantBool(0, true)}).gotoParent();
    s.gotoParent();
    if (withLabel)
    {
        S::Property font{10, S::header(1, 37), {7, 0, 0, 0}};
        s.addWidget(5, 11).overwrite({S::constantString(6, "abc"), font}).gotoParent();
    }
    s.gotoParent().gotoParent();
    std::vector<uint8_t> stream = s.bytes();
    w.addScene("main", stream);
    w.addView(stream);
    return w.bytes();
}


class RigScene : public klytest::NullSceneRoot
{
public:
    KlyWidgetModel* root = nullptr;
    std::vector<KlySceneListener*> listeners;
    void* touch = nullptr;
    KlyWidgetModel* getWidget() override { return root; }
    int32_t getSceneId() override { return 3; }
    void addSceneListener(KlySceneListener* l) override { listeners.push_back(l); }
    bool removeSceneListener(KlySceneListener* l) override
    {
        auto it = std::find(listeners.begin(), listeners.end(), l);
        if (it == listeners.end())
            return false;
        listeners.erase(it);
        return true;
    }
    void setTouchResolver(void* resolver) override { touch = resolver; }
};

class RigRequester : public KlyShutdownRequester
{
public:
    std::vector<bool> calls;
    void requestShutdown(bool critical) override { calls.push_back(critical); }
};

} // namespace zorvtest

#endif
