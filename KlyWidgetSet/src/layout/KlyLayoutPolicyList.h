/*
 * Declares the list policy and the record it keeps for each list. One policy object serves many
 * lists, so everything that belongs to a single list lives in a State, chained through next and
 * found by its widget pointer. The base class drives the protected overrides, and the private
 * helpers pass the State on by reference.
 */
#ifndef KLY_LAYOUT_POLICY_LIST_H
#define KLY_LAYOUT_POLICY_LIST_H

#include "layout/KlyLayoutPolicies.h"

// `LayoutPolicyList`: a scrolling list of `listLength` items shown by a
// small set of recycled children. The model scrolls with `scrollOffset` and
// `scrollIndex` or with `scrollValue`; the policy writes `firstListIndex`,
// `scrollValue`, `bounceValue`, the children's positions, visibility and
// `listIndex`, and keeps the list's `AutoFocus.focusedIndex` on its item.
class KlyLayoutPolicyList : public KlyLayoutPolicyBase
{
public:
    KlyLayoutPolicyList();
    ~KlyLayoutPolicyList() override;

    // The per-list state (read by tests).
    struct State
    {
        KlyWidgetModel* list;
        State* next;
        // subOffset is how many pixels of the first row are scrolled off. The other three mirror
        // the properties of the same name.
        int64_t subOffset, scrollOffset, scrollIndex, firstListIndex;
        int32_t direction, listLength, segments, scrollValueMin, scrollValueMax, bounceValueMax;
        bool wrapAround;
        // Measured by fullUpdate. rows includes a partly covered row, and overhang is the part of
        // it that does not fit.
        int64_t itemWidth, itemHeight, itemExtent, viewport, rows, overhang;
        int64_t scrollValue, bounceValue;
        // Index of the last child shown, or -1 for none.
        int64_t lastVisibleChild;
        unsigned flags;
        // Borrowed from the list widget and null if it has no such feature.
        KlyWidgetFeatureModel* autoFocus;
        // The last item-count mismatch reported (expected, actual).
        int64_t reportedExpected, reportedCount;
    };
    // Returns null for a list without a record and, unlike state, never creates one.
    State const* stateOf(KlyWidgetModel* list) const;
    unsigned stateCount() const;

protected:
    bool resolveOwn(KlyViewFactory* factory) override;
    void layout(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, int32_t width, int32_t height) override;
    void watchFeature(KlyWidgetModel* container, KlyWidgetFeatureModel* feature) override;
    void featureChanged(KlyWidgetModel* container, uint16_t role) override;
    void dropState(KlyWidgetModel* container) override;

private:
    enum Ref
    {
        // Same order as the initialisers of m_refs; a new entry must be added in both places,
        // before RefCount.
        Direction,
        ScrollOffset,
        Rebase,
        FirstListIndex,
        ScrollIndex,
        ScrollValue,
        ScrollValueMax,
        ScrollValueMin,
        BounceValue,
        BounceValueMax,
        Segments,
        ListLength,
        WrapAround,
        RefCount
    };
    State* state(KlyWidgetModel* list);
    void fullUpdate(KlyWidgetModel* list, KlyWidgetFeatureModel* f, State& st);
    void applyScroll(KlyWidgetModel* list, KlyWidgetFeatureModel* f, State& st, bool force);
    void scroll(KlyWidgetFeatureModel* f, State& st, int64_t k, int64_t o);
    void clampStart(KlyWidgetFeatureModel* f, State& st, int64_t row, int64_t& first, int64_t& bounce);
    void clampEnd(KlyWidgetFeatureModel* f, State& st, int64_t row, int64_t overflow, int64_t& first, int64_t& bounce);
    void updateScrollValue(KlyWidgetFeatureModel* f, State& st);
    void scrollValueChanged(KlyWidgetModel* list, KlyWidgetFeatureModel* f, State& st);
    void setScrollValue(KlyWidgetFeatureModel* f, State& st, int64_t v);
    void rebase(KlyWidgetFeatureModel* f, State& st);
    void placeItems(KlyWidgetModel* list, State& st);
    void adjustFocus(State& st, int64_t old);
    bool writeInt(KlyPropertyContainer* c, PropertyRef const& r, int64_t v);
    void store(KlyWidgetFeatureModel* f, Ref r, int64_t& field, int64_t value);
    static int64_t lastRow(State const& st);
    static int64_t lastFirstRow(State const& st);
    // Negative when the list has fewer rows than the view, which switches off the scroll value
    // mapping.
    static int64_t steps(State const& st) { return lastRow(st) - st.rows; }

    PropertyRef m_refs[RefCount];
    PropertyRef m_listIndex;
    PropertyRef m_focusedIndex;
    // Owned by the policy and freed in dropState or the destructor.
    State* m_states = nullptr;
    // Shortcut to the record used last; dropState clears it when that record goes.
    State* m_last = nullptr;
};

#endif
