// Builds a tree of focus and layout containers (AutoFocus, UserDefinedFocus,
// Grid, Absolute, Flow, Box, List) with fuzzed property values, lets the
// focus and layout managers take it in, then applies fuzzed writes, focus
// steps and removals with a processing step after each, and checks that the
// work of each step stays bounded.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "KlyFuzzInput.h"
#include "KlyWidgetHarness.h"
#include "focus/KlyFocusManagerImpl.h"
#include "focus/KlyFocusPolicies.h"
#include "layout/KlyLayoutManagerImpl.h"
#include "layout/KlyLayoutPolicies.h"
#include "layout/KlyLayoutPolicyList.h"

namespace {

// Mostly small numbers, so that layouts stay plausible: w % 401 - 100 lies between -100 and 300.
// The remaining 56 of 256 modes pass on the full 32-bit word to reach overflow and saturation.
int32_t pick(klytest::FuzzInput& in)
{
    uint8_t mode = in.byte();
    uint32_t w = in.word();
    if (mode < 200)
        return static_cast<int32_t>(w % 401) - 100;
    return static_cast<int32_t>(w);
}

char const* const kFeatures[] = {"AutoFocus", "UserDefinedFocus", "LayoutPolicyGrid", "LayoutPolicyAbsolute",
                                 "LayoutPolicyFlow", "LayoutPolicyBox", "LayoutPolicyList", "LayoutMargins",
                                 "ViewPort"};
char const* const kProps[] = {"x", "y", "width", "height", "initFocus", "focusedIndex", "focusFlow", "focusNext",
                              "focusPrev", "focusable", "horizontalGap", "verticalGap", "numRows", "numColumns",
                              "layoutDirection", "horizontalChildAlign", "verticalChildAlign", "gap",
                              "scrollOffset", "scrollIndex", "scrollValue", "scrollValueMax", "scrollValueMin",
                              "bounceValueMax", "segments", "listLength", "wrapAround", "scrollOffsetRebase",
                              "leftMargin", "topMargin", "rightMargin", "bottomMargin", "visible"};

// Writes the value wherever the name exists, on the widget and on each of its features, because
// names such as "layoutDirection" belong to several of them. With notify set, the write goes
// through change, so that watchers hear of it.
void setEverywhere(klytest::HarnessWidget* w, char const* name, int32_t v, bool notify)
{
    if (w->value(name) != nullptr)
    {
        if (notify)
            w->change(name, v);
        else
            w->setInt(name, v);
    }
    for (KlyWidgetFeatureModel* f : w->features)
    {
        klytest::HarnessFeature* hf = static_cast<klytest::HarnessFeature*>(f);
        if (hf->value(name) != nullptr)
        {
            if (notify)
                hf->change(name, v);
            else
                hf->setInt(name, v);
        }
    }
}

} // namespace

// Input bytes decide everything, from the shape of the tree to each step, so the same input
// repeats the same run.
extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    klytest::FuzzInput in{data, size};
    klytest::WidgetHarness h;
    std::vector<klytest::HarnessWidget*> widgets;
    {
        // The inner block ends the managers before the harness and its scene, to which they hold
        // pointers.
        KlyFocusManagerImpl focus(&h.scene, &h.core.context);
        KlyLayoutManagerImpl layout(&h.scene, &h.core.context);
        KlyFocusManager* fm = &focus;
        focus.registerPolicy(h.factory.getFeatureClassIndex("AutoFocus"), new KlyFocusPolicyAuto(fm, &h.factory));
        focus.registerPolicy(h.factory.getFeatureClassIndex("UserDefinedFocus"),
                             new KlyFocusPolicyUserDefined(fm, &h.factory));
        layout.registerPolicy(h.factory.getFeatureClassIndex("LayoutPolicyAbsolute"), new KlyLayoutPolicyAbsolute());
        layout.registerPolicy(h.factory.getFeatureClassIndex("LayoutPolicyFlow"), new KlyLayoutPolicyFlow());
        layout.registerPolicy(h.factory.getFeatureClassIndex("LayoutPolicyGrid"), new KlyLayoutPolicyGrid());
        layout.registerPolicy(h.factory.getFeatureClassIndex("LayoutPolicyBox"), new KlyLayoutPolicyBox());
        layout.registerPolicy(h.factory.getFeatureClassIndex("LayoutPolicyList"), new KlyLayoutPolicyList());

        // Up to 40 widgets, each a child of an earlier one (or of the view).
        unsigned count = 1 + in.byte() % 40;
        for (unsigned i = 0; i < count; ++i)
        {
            // The first widget has no earlier one to attach to, and the emptiness test also keeps
            // the modulo from dividing by zero.
            klytest::HarnessWidget* parent = widgets.empty() || in.byte() < 40 ? nullptr : widgets[in.byte() % widgets.size()];
            klytest::HarnessWidget* w = h.make(in.byte() & 1 ? "KlyContainer" : "KlyRectangle", parent);
            // Some widgets are left without StateFocused on purpose, so focus handling meets both
            // kinds.
            if (in.byte() < 200)
                h.factory.feature(w, "StateFocused", h.record(), false);
            uint8_t mask = in.byte();
            // The mask has 8 bits for 9 features, so the last one, "ViewPort", shares bit 0 with
            // "AutoFocus". Each feature still needs its own byte below 100, so one can appear
            // without the other.
            for (unsigned k = 0; k < 9; ++k)
                if (mask & (1u << (k % 8)) && in.byte() < 100)
                    h.factory.feature(w, kFeatures[k], h.record(), false);
            // About a quarter of the properties get a value. They are set silently, since the
            // managers learn of the widgets only after the tree is complete.
            for (char const* p : kProps)
                if (in.byte() < 64)
                    setEverywhere(w, p, pick(in), false);
            widgets.push_back(w);
        }
        // Announcing the scene widget hands over the whole tree, and the marker then runs the
        // first pass before any fuzzed change.
        focus.widgetAdded(h.sceneWidget, h.record());
        layout.widgetAdded(h.sceneWidget, h.record());
        h.stepMarker();

        // Fuzzed steps: property writes, focus steps and removals.
        for (unsigned step = 0; step < 32 && in.n != 0; ++step)
        {
            // The counters only matter as a difference, so the work of earlier steps and of the
            // first pass is left out.
            unsigned before = focus.evaluations() + layout.evaluations();
            uint8_t op = in.byte() % 4;
            klytest::HarnessWidget* w = widgets[in.byte() % widgets.size()];
            // Two of the four operations are property writes, which gives them half of the steps.
            if (op == 0 || op == 1)
                setEverywhere(w, kProps[in.byte() % (sizeof(kProps) / sizeof(kProps[0]))], pick(in), true);
            else if (op == 2)
            {
                // There may be no focused widget, in which case the step does nothing.
                if (KlyWidgetModel* f = focus.getFocusedWidget())
                    focus.stepUpInHierarchy(f, in.byte() & 1 ? 1 : -1);
            }
            else if (w->getParent() != nullptr && w != widgets[0])
            {
                // Both managers are told while the widget still hangs in the tree, so its parent
                // can still be reached; it is detached afterwards.
                focus.widgetRemoved(w, h.record());
                layout.widgetRemoved(w, h.record());
                klytest::HarnessWidget* parent = static_cast<klytest::HarnessWidget*>(w->getParent());
                for (uint32_t i = 0; i < parent->children.size(); ++i)
                    if (parent->children[i] == w)
                    {
                        parent->removeChild(nullptr, i);
                        break;
                    }
                // Only widgets still in the tree stay candidates.
                std::vector<klytest::HarnessWidget*> kept;
                // Removing a widget cuts off its descendants too. Each candidate is followed up
                // through its parents, and only those that arrive at the scene widget are kept.
                for (klytest::HarnessWidget* k : widgets)
                {
                    KlyWidgetModel* a = k;
                    while (a != nullptr && a != h.sceneWidget)
                        a = a->getParent();
                    if (a == h.sceneWidget)
                        kept.push_back(k);
                }
                widgets.swap(kept);
                // The next step picks with a modulo of the list size, so an empty list has to end
                // the loop.
                if (widgets.empty())
                    break;
            }
            // Runs the pending work of this step, whose evaluations are then held against the
            // limit.
            h.stepMarker();
            // One marker: at most one evaluation of each manager.
            if (focus.evaluations() + layout.evaluations() > before + 2)
                abort();
        }
    }
    return 0;
}
