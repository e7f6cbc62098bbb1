#ifndef KLY_LAYOUT_POLICIES_H
#define KLY_LAYOUT_POLICIES_H

#include <stdint.h>

#include "KlyLayoutPolicy.h"
#include "KlyViewFactory.h"
#include "focus/KlyWatchList.h"

// What every layout policy shares: references to the visual widget's
// geometry and the margins, the watched widgets (a watch re-lays the
// container out at once) and the position and size writes, which stop the
// pass at the first failure. Sums and products of property values are made
// in 64 bits and clamped to int32 when written.
class KlyLayoutPolicyBase : public KlyLayoutPolicy
{
public:
    explicit KlyLayoutPolicyBase(char const* name);
    ~KlyLayoutPolicyBase() override {}

    void init(KlySceneRoot* scene, KlyViewFactory* viewFactory, KlyCoreContext* context) override;
    void initialize(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, KlyCoreContext* context) override;
    void evaluate(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, KlyCoreContext* context) override;
    void deinitialize(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, KlyCoreContext* context) override;
    void forget(KlyWidgetModel* widget, KlyCoreContext* context) override;

    uint16_t featureType() const { return m_featureType; }
    unsigned watchCount() const { return m_watches.count(); }
    // Lays the container of the widget out again (the widget itself or its
    // parent, whichever has the feature) and renews its watches.
    void reevaluate(KlyWidgetModel* widget);

protected:
    struct Margins
    {
        int64_t left = 0, top = 0, right = 0, bottom = 0;
        bool all = false;
    };
    static uint16_t const RoleWidget = 0;
    static uint16_t const RoleFeature = 1;

    // The policy's own references; the first gives the feature type.
    virtual bool resolveOwn(KlyViewFactory* factory) = 0;
    virtual void layout(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, int32_t width, int32_t height) = 0;
    // Watches the feature's properties (default: every own reference with
    // RoleFeature).
    virtual void watchFeature(KlyWidgetModel* container, KlyWidgetFeatureModel* feature);
    // A watched feature property of the role changed (default: reevaluate).
    virtual void featureChanged(KlyWidgetModel* container, uint16_t role);
    virtual void dropState(KlyWidgetModel* container) { (void)container; }

    void setOwnRefs(PropertyRef* refs, unsigned count) { m_own = refs; m_ownCount = count; }
    // Resolves the own references and learns the ViewPort feature type.
    bool resolveWithViewPort(KlyViewFactory* factory, PropertyRef* refs, unsigned count);
    bool takesPart(KlyWidgetModel* child);
    bool isVisualWidget(KlyWidgetModel* widget);
    bool hasViewPort(KlyWidgetModel* widget);
    Margins readMargins(KlyWidgetModel* container);
    bool readI(KlyPropertyContainer* c, PropertyRef const& r, int32_t& out);
    bool setPos(KlyWidgetModel* child, int64_t x, int64_t y);
    bool setSize(KlyWidgetModel* child, int64_t w, int64_t h);
    bool setWidth(KlyWidgetModel* widget, int64_t w);
    bool setHeight(KlyWidgetModel* widget, int64_t h);
    void watchWidget(KlyWidgetModel* widget);
    void unwatchAll(KlyWidgetModel* container);

    char const* m_name;
    KlyCoreContext* m_context = nullptr;
    KlyViewFactory* m_factory = nullptr;
    uint16_t m_featureType = 0xFFFFu;
    uint16_t m_viewPortType = 0xFFFFu;
    bool m_ok = true;
    PropertyRef m_visible, m_x, m_y, m_width, m_height;
    PropertyRef m_topMargin, m_leftMargin, m_rightMargin, m_bottomMargin;
    KlyWatchList m_watches;
    // The container being laid out: its own writes do not lay it out again.
    KlyWidgetModel* m_active = nullptr;

private:
    static void onWatch(void* policy, KlyWidgetModel* owner, uint16_t role);

    PropertyRef* m_own = nullptr;
    unsigned m_ownCount = 0;
};

// `LayoutPolicyGrid`: cells of equal size filled row by row.
class KlyLayoutPolicyGrid : public KlyLayoutPolicyBase
{
public:
    KlyLayoutPolicyGrid();

protected:
    bool resolveOwn(KlyViewFactory* factory) override;
    void layout(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, int32_t width, int32_t height) override;

private:
    PropertyRef m_refs[4];
};

// `LayoutPolicyAbsolute`: each child stretched between per-child offsets.
class KlyLayoutPolicyAbsolute : public KlyLayoutPolicyBase
{
public:
    KlyLayoutPolicyAbsolute();

protected:
    bool resolveOwn(KlyViewFactory* factory) override;
    void layout(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, int32_t width, int32_t height) override;

private:
    PropertyRef m_refs[4];
};

// `LayoutPolicyFlow`: rows (or columns) of children that wrap at the
// content size; the container grows to fit unless it has a ViewPort.
class KlyLayoutPolicyFlow : public KlyLayoutPolicyBase
{
public:
    KlyLayoutPolicyFlow();

protected:
    bool resolveOwn(KlyViewFactory* factory) override;
    void layout(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, int32_t width, int32_t height) override;

private:
    void flow(KlyWidgetModel* container, int64_t W, int64_t H, bool vertical, int32_t hg, int32_t ha, int32_t vg,
              int32_t va);
    PropertyRef m_refs[5];
};

// `LayoutPolicyBox`: children in one line; the container takes their
// bounding box unless it has a ViewPort.
class KlyLayoutPolicyBox : public KlyLayoutPolicyBase
{
public:
    KlyLayoutPolicyBox();

protected:
    bool resolveOwn(KlyViewFactory* factory) override;
    void layout(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, int32_t width, int32_t height) override;

private:
    PropertyRef m_refs[2];
};

#endif
