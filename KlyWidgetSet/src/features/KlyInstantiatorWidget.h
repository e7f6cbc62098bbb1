#ifndef KLY_INSTANTIATOR_WIDGET_H
#define KLY_INSTANTIATOR_WIDGET_H

#include <stdint.h>

#include "KlyStreamTemplate.h"
#include "KlyWidgetLibraryRecords.h"
#include "container/KlyMap.h"
#include "memory/KlyGrowArray.h"

class KlyWidgetModel;

// The implementation object of `KlyInstantiator`: keeps `numItems` lines as
// its children, line i made from template `lineMapping`[i mod length] (0
// without a mapping) of the stream templates the view factory handed over,
// with `lineIndex` and `lineTemplateIndex` written into the features of
// each instance.
//
// Only the leading lines have slots (an entry each): the lines the view's
// budget could not take, from the first one it refused, are one count of
// empty lines, tried again from their first one at the next update.
class KlyInstantiatorWidget : public KlyInstantiatorImplementation
{
public:
    // Child counts are 16-bit.
    static constexpr uint32_t MaxLines = 0xFFFFu;

    KlyInstantiatorWidget(KlyCreationRecord* record, KlyWidgetModel* widget);
    ~KlyInstantiatorWidget() override;
    KlyInstantiatorWidget(KlyInstantiatorWidget const&) = delete;
    KlyInstantiatorWidget& operator=(KlyInstantiatorWidget const&) = delete;

    void init(KlyCreationRecord const* record) override;
    void prepareForDeletion(KlyCreationRecord const* record) override;
    void setStreamTemplates(KlyCapturedChildStream const* streams, uint32_t count,
                            KlyStreamTemplate* streamTemplate) override;

    // Brings the lines in line with `numItems` and `lineMapping`.
    void update();
    // The lines as the model sees them: those with slots and the empty ones
    // after them.
    uint32_t lineCount() const { return static_cast<uint32_t>(m_lines.size()) + m_emptyLines; }
    // The lines that hold a slot.
    uint32_t slotCount() const { return static_cast<uint32_t>(m_lines.size()); }
    KlyWidgetModel* lineInstance(uint32_t i) const { return i < m_lines.size() ? m_lines[i].instance : nullptr; }
    uint32_t lineTemplate(uint32_t i) const { return i < m_lines.size() ? m_lines[i].templateIndex : 0; }

private:
    struct Line
    {
        KlyWidgetModel* instance;
        uint32_t templateIndex;
    };
    uint32_t templateOf(uint32_t line, uint32_t mappingLength);
    void removeLast();
    void unobserve();

    KlyCreationRecord* m_record;
    KlyWidgetModel* m_widget;
    PropertyRef m_visible, m_numItems, m_lineMapping, m_lineIndex, m_lineTemplateIndex;
    KlyStreamTemplate* m_template = nullptr;
    kly::memory::GrowArray<Line> m_lines;
    // The lines with an instance per template index: a hash map, as a
    // mapping may name as many templates as there are lines.
    KlyMap<uint32_t, int32_t> m_counters;
    // Lines after the slots, all empty.
    uint32_t m_emptyLines = 0;
    bool m_initialised = false;
    bool m_observing = false;
    bool m_updating = false;
};

#endif
