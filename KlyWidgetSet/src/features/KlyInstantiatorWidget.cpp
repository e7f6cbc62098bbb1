#include "features/KlyInstantiatorWidget.h"

#include "KlySceneRoot.h"
#include "KlyWidgetModel.h"
#include "KlyWidgetSetProps.h"
#include "KlyWidgetSetTrace.h"

using kly::tracing::TraceLevelDebug;
using kly::tracing::TraceLevelError;

namespace {

uintptr_t observerId(KlyInstantiatorWidget* self)
{
    return reinterpret_cast<uintptr_t>(self);
}

} // namespace

KlyInstantiatorWidget::KlyInstantiatorWidget(KlyCreationRecord* record, KlyWidgetModel* widget)
    : m_record(record),
      m_widget(widget),
      m_visible(klyws::makeRef("KlyAbstractVisualWidget", "visible")),
      m_numItems(klyws::makeRef("KlyInstantiator", "numItems")),
      m_lineMapping(klyws::makeRef("KlyInstantiator", "lineMapping")),
      m_lineIndex(klyws::makeRef("LineIndex", "lineIndex")),
      m_lineTemplateIndex(klyws::makeRef("LineTemplateIndex", "lineTemplateIndex"))
{
}

KlyInstantiatorWidget::~KlyInstantiatorWidget()
{
    unobserve();
    if (m_template != nullptr)
    {
        // The view's budget may outlive this list (inside a line of an
        // outer one): the slots go back to it.
        m_template->returnLines(static_cast<uint32_t>(m_lines.size()));
        m_template->destroy();
    }
}

void KlyInstantiatorWidget::setStreamTemplates(KlyCapturedChildStream const* streams, uint32_t count,
                                               KlyStreamTemplate* streamTemplate)
{
    (void)streams;
    (void)count;
    if (m_template != nullptr && m_template != streamTemplate)
    {
        m_template->returnLines(static_cast<uint32_t>(m_lines.size()));
        m_template->destroy();
    }
    m_template = streamTemplate;
}

void KlyInstantiatorWidget::init(KlyCreationRecord const* record)
{
    (void)record;
    if (m_initialised)
        return;
    m_initialised = true;
    KlyViewFactory* f = klyws::viewFactoryOf(m_record);
    klyws::resolve(f, m_visible);
    klyws::resolve(f, m_numItems);
    klyws::resolve(f, m_lineMapping);
    klyws::resolveFeature(f, m_lineIndex);
    klyws::resolveFeature(f, m_lineTemplateIndex);
    KlyCoreContext* c = m_record != nullptr ? m_record->widgetContext : nullptr;
    if (m_widget != nullptr)
    {
        KlyFunctor0<void> changed(this, &KlyInstantiatorWidget::update);
        if (m_numItems.isResolved())
            m_observing = m_widget->subscribe(c, m_numItems.propertyIndex, observerId(this), changed, false);
        if (m_lineMapping.isResolved())
            m_observing = m_widget->subscribe(c, m_lineMapping.propertyIndex, observerId(this), changed, false) ||
                          m_observing;
    }
    update();
}

void KlyInstantiatorWidget::unobserve()
{
    if (!m_observing || m_widget == nullptr)
        return;
    KlyCoreContext* c = m_record != nullptr ? m_record->widgetContext : nullptr;
    if (m_numItems.isResolved())
        m_widget->removeObserver(c, m_numItems.propertyIndex, observerId(this));
    if (m_lineMapping.isResolved())
        m_widget->removeObserver(c, m_lineMapping.propertyIndex, observerId(this));
    m_observing = false;
}

void KlyInstantiatorWidget::prepareForDeletion(KlyCreationRecord const* record)
{
    (void)record;
    unobserve();
}

uint32_t KlyInstantiatorWidget::templateOf(uint32_t line, uint32_t mappingLength)
{
    if (mappingLength == 0)
        return 0;
    KlyCoreContext* c = m_record != nullptr ? m_record->widgetContext : nullptr;
    int32_t value = 0;
    if (m_widget->readListValue(c, m_lineMapping.propertyIndex, line % mappingLength, KLY_TYPE_INT32, &value, 4) !=
        KlyPropertyStatus::OK)
        return 0;
    return static_cast<uint32_t>(value);
}

void KlyInstantiatorWidget::removeLast()
{
    KlyCoreContext* c = m_record != nullptr ? m_record->widgetContext : nullptr;
    Line const line = m_lines.back();
    m_lines.popBack();
    if (m_template != nullptr)
        m_template->returnLines(1);
    if (line.instance == nullptr)
        return;
    if (int32_t* counter = m_counters.find(line.templateIndex))
        --*counter;
    uint32_t const children = m_widget->getChildCount(c);
    for (uint32_t i = children; i > 0; --i)
        if (m_widget->getChild(c, i - 1) == line.instance)
        {
            m_widget->removeChild(c, i - 1);
            break;
        }
    if (m_record != nullptr && m_record->sceneRoot != nullptr)
    {
        // The scene tells its listeners and has the factory destroy the
        // instance a round later; what the line took of the view's budget is
        // free at once.
        if (m_template != nullptr)
            m_template->release(line.instance, m_record);
        m_record->sceneRoot->remove(line.instance);
        return;
    }
    // Without a scene nothing else learns of the line or destroys it later:
    // the factory destroys it now, which gives its share of the view's
    // budget back.
    if (KlyViewFactory* f = klyws::viewFactoryOf(m_record))
    {
        f->prepareWidgetForDeletion(line.instance, m_record);
        f->destroyView(line.instance, m_record);
    }
    else
        klyws::traceText(KLY_WidgetSet_Instantiator, TraceLevelError,
                         "[KlyInstantiator::update] no view factory to destroy a removed line");
}

void KlyInstantiatorWidget::update()
{
    if (m_widget == nullptr || m_updating)
        return;
    m_updating = true;
    KlyCoreContext* c = m_record != nullptr ? m_record->widgetContext : nullptr;
    int32_t items = 0;
    if (!klyws::readInt(c, m_widget, m_numItems, items) || items < 0)
        items = 0;
    uint32_t n = static_cast<uint32_t>(items);
    if (n > MaxLines)
        n = MaxLines;
    uint32_t mapping = 0;
    if (!m_lineMapping.isResolved() ||
        m_widget->getListLength(c, m_lineMapping.propertyIndex, mapping) != KlyPropertyStatus::OK)
        mapping = 0;

    // The lines with slots whose template still matches stay; the empty
    // lines after them are tried again from the first one.
    uint32_t keep = 0;
    while (keep < m_lines.size() && keep < n && m_lines[keep].templateIndex == templateOf(keep, mapping))
        ++keep;
    while (m_lines.size() > keep)
        removeLast();
    m_emptyLines = 0;

    for (uint32_t i = static_cast<uint32_t>(m_lines.size()); i < n; ++i)
    {
        // Without a line creator, or past the view's budget, this line and
        // the ones after it stay empty: one count, no slots, no calls.
        if (m_template == nullptr || !m_template->takeLine())
        {
            m_emptyLines = n - i;
            break;
        }
        uint32_t const t = templateOf(i, mapping);
        bool created = false;
        int32_t* counter = m_counters.findOrInsert(t, &created);
        // The line's slot and its template's counter come first: an
        // instance is never made for a line that cannot be kept.
        Line line = {nullptr, t};
        if (counter == nullptr || !m_lines.tryAppend(line))
        {
            if (created)
                m_counters.erase(t);
            m_template->returnLines(1);
            klyws::traceText(KLY_WidgetSet_Instantiator, TraceLevelError,
                             "[KlyInstantiator::update] no memory for another line");
            break;
        }
        int32_t const before = *counter;
        KlyWidgetModel* instance =
            t <= 0xFFFFu ? m_template->instantiate(static_cast<uint16_t>(t), m_widget, m_record) : nullptr;
        // A line the budget ran out in is empty: it and the lines after it
        // wait without slots. A template that builds nothing while there is
        // room leaves an empty line with its slot, and the lines after it
        // are built.
        if (instance == nullptr && !m_template->hasRoom())
        {
            m_lines.popBack();
            m_template->dropLine();
            if (created)
                m_counters.erase(t);
            m_emptyLines = n - i;
            break;
        }
        if (instance != nullptr)
        {
            klyws::write(c, klyws::featureOf(c, instance, m_lineIndex), m_lineIndex, KLY_TYPE_INT32,
                         static_cast<int32_t>(i));
            klyws::write(c, klyws::featureOf(c, instance, m_lineTemplateIndex), m_lineTemplateIndex, KLY_TYPE_INT32,
                         before);
            if (m_record != nullptr && m_record->sceneRoot != nullptr)
                m_record->sceneRoot->add(instance);
        }
        // Only lines with an instance count, so that the map holds no more
        // entries than the list has instances (a mapping of 65,535 templates
        // that build nothing leaves it empty). The map may have moved the
        // entry meanwhile: it is taken again.
        if (instance != nullptr)
        {
            if (int32_t* again = m_counters.find(t))
                *again = before + 1;
        }
        else if (created)
            m_counters.erase(t);
        m_lines.back().instance = instance;
        KLYWS_TRACE(KLY_WidgetSet_Instantiator, TraceLevelDebug, s.appendUTF8("[KlyInstantiator::update] line ");
                    s.append(i); s.appendUTF8(" template "); s.append(t));
    }
    m_updating = false;
}
