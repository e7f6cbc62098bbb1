#ifndef KLY_FOCUS_POLICIES_H
#define KLY_FOCUS_POLICIES_H

#include <stdint.h>

#include "KlyFocusPolicy.h"
#include "KlyViewFactory.h"
#include "focus/KlyWatchList.h"

class KlyFocusManager;

// The common focus policy: searches for focusable children by index, moves
// the focused index and watches the containers on the focus path. The two
// kinds differ in how an index maps to a child and how many indices there
// are. All per-container state lives in the container's feature.
class KlyFocusPolicyBase : public KlyFocusPolicy
{
public:
    KlyFocusPolicyBase(KlyFocusManager* manager, KlyViewFactory* factory, char const* featureName, bool userDefined);
    ~KlyFocusPolicyBase() override {}

    void init(KlySceneRoot* scene, KlyViewFactory* viewFactory, KlyCoreContext* context) override;
    void initialize(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, KlyCoreContext* context) override;
    void subscribe(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, KlyCoreContext* context) override;
    void execute(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, KlyCoreContext* context) override;
    void unsubscribe(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, KlyCoreContext* context) override;
    void next(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, KlyCoreContext* context) override;
    void previous(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, KlyCoreContext* context) override;

    uint16_t featureType() const { return m_featureType; }
    // The focusable child around the index (searched in the direction,
    // wrapping when asked); the index becomes the found one. Null when none.
    KlyWidgetModel* getValidFocusableChild(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, bool wrap,
                                           int32_t& index, int32_t direction);
    int32_t indexCount(KlyWidgetModel* container, KlyWidgetFeatureModel* feature);
    KlyWidgetModel* getChildToFocus(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, int32_t index);
    bool isFocusable(KlyWidgetModel* widget);
    unsigned watchCount() const { return m_watches.count(); }

private:
    enum Role : uint16_t
    {
        RoleSelf,
        RoleChild,
        RoleIndex,
        RoleNext,
        RolePrev
    };
    // Resolves every reference against the factory, which the policy keeps.
    void resolveWith(KlyViewFactory* factory);
    static void onWatch(void* policy, KlyWidgetModel* owner, uint16_t role);
    void move(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, int32_t direction);
    void setFocusedIndex(KlyWidgetFeatureModel* feature, int32_t index);
    // Whether the child at the index is focusable, traced with the prefix.
    bool probe(KlyWidgetModel* c, KlyWidgetFeatureModel* f, int32_t i, char const* trace);
    bool searchForward(KlyWidgetModel* c, KlyWidgetFeatureModel* f, int32_t from, int32_t to, int32_t& found);
    bool searchBackward(KlyWidgetModel* c, KlyWidgetFeatureModel* f, int32_t from, int32_t to, int32_t& found);
    bool readState(KlyWidgetFeatureModel* feature, int32_t& flow, int32_t& focusedIndex, int32_t& initFocus);
    char const* name() const { return m_userDefined ? "KlyFocusPolicyUserDefined" : "KlyFocusPolicyAuto"; }

    KlyFocusManager* m_manager;
    KlyViewFactory* m_factory;
    KlyCoreContext* m_context = nullptr;
    bool m_userDefined;
    uint16_t m_featureType = 0xFFFFu;
    PropertyRef m_visible, m_focusable, m_focused;
    PropertyRef m_initFocus, m_focusedIndex, m_focusNext, m_focusPrev, m_focusFlow, m_focusOrder;
    KlyWatchList m_watches;
};

// Containers with `AutoFocus`: children in widget order.
class KlyFocusPolicyAuto : public KlyFocusPolicyBase
{
public:
    KlyFocusPolicyAuto(KlyFocusManager* manager, KlyViewFactory* factory)
        : KlyFocusPolicyBase(manager, factory, "AutoFocus", false)
    {
    }
};

// Containers with `UserDefinedFocus`: children in the order of `focusOrder`.
class KlyFocusPolicyUserDefined : public KlyFocusPolicyBase
{
public:
    KlyFocusPolicyUserDefined(KlyFocusManager* manager, KlyViewFactory* factory)
        : KlyFocusPolicyBase(manager, factory, "UserDefinedFocus", true)
    {
    }
};

#endif
