#ifndef KLY_WIDGET_LIBRARY_DOUBLE_H
#define KLY_WIDGET_LIBRARY_DOUBLE_H

// A widget library for tests: widget type and feature descriptors by name
// whose create functions make recording implementation objects and whose
// destroy functions free them. Every create, notification, template
// hand-over and destroy is noted in one process-wide journal (guarded, so
// cores on several threads may share it). Header-only, no test framework.

#include <stdint.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "KlyStreamTemplate.h"
#include "KlyWidgetLibraryRecords.h"
#include "KlyWidgetModel.h"

namespace klytest {

class WidgetJournal
{
public:
    struct Entry
    {
        std::string what;  // "create", "init", "prepare", "prepareForDeletion", "templates", "destroy"
        bool feature;
        uint16_t classIndex;
        void const* model;
    };

    static WidgetJournal& instance()
    {
        static WidgetJournal journal;
        return journal;
    }
    void note(char const* what, bool feature, uint16_t classIndex, void const* model)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_enabled)
            m_entries.push_back(Entry{what, feature, classIndex, model});
    }
    std::vector<Entry> entries()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }
    // "init w3" style lines of one kind of entry, in order.
    std::vector<std::string> lines(std::string const& what)
    {
        std::vector<std::string> out;
        for (auto const& e : entries())
            if (what.empty() || e.what == what)
                out.push_back(e.what + (e.feature ? " f" : " w") + std::to_string(e.classIndex));
        return out;
    }
    size_t count(std::string const& what)
    {
        size_t n = 0;
        for (auto const& e : entries())
            n += e.what == what ? 1 : 0;
        return n;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.clear();
    }
    // A threaded test turns the journal off and counts nothing.
    void setEnabled(bool on)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_enabled = on;
    }

private:
    std::mutex m_mutex;
    std::vector<Entry> m_entries;
    bool m_enabled = true;
};

// The implementation object every recording create function makes. It also
// takes stream templates (as an instantiator's implementation) and keeps
// the child streams' bytes.
class RecordingImplementation : public KlyInstantiatorImplementation
{
public:
    RecordingImplementation(bool feature, uint16_t classIndex, void const* model)
        : m_feature(feature), m_class(classIndex), m_model(model)
    {
        WidgetJournal::instance().note("create", feature, classIndex, model);
    }
    ~RecordingImplementation() override
    {
        if (streamTemplate != nullptr)
            streamTemplate->destroy();
        WidgetJournal::instance().note("destroy", m_feature, m_class, m_model);
    }
    void init(KlyCreationRecord const*) override { WidgetJournal::instance().note("init", m_feature, m_class, m_model); }
    void prepare(KlyCreationRecord const*) override
    {
        WidgetJournal::instance().note("prepare", m_feature, m_class, m_model);
    }
    void prepareForDeletion(KlyCreationRecord const*) override
    {
        WidgetJournal::instance().note("prepareForDeletion", m_feature, m_class, m_model);
    }
    void setStreamTemplates(KlyCapturedChildStream const* list, uint32_t count, KlyStreamTemplate* t) override
    {
        WidgetJournal::instance().note("templates", m_feature, m_class, m_model);
        streams.clear();
        for (uint32_t i = 0; i < count; ++i)
        {
            std::vector<uint8_t> bytes;
            for (uint32_t r = 0; r < list[i].rangeCount; ++r)
                bytes.insert(bytes.end(), list[i].ranges[r].start, list[i].ranges[r].start + list[i].ranges[r].length);
            streams.push_back(bytes);
            ranges.push_back(list[i].rangeCount);
        }
        if (streamTemplate != nullptr)
            streamTemplate->destroy();
        streamTemplate = t;
    }

    KlyStreamTemplate* streamTemplate = nullptr;
    std::vector<std::vector<uint8_t>> streams;
    std::vector<uint32_t> ranges;

private:
    bool m_feature;
    uint16_t m_class;
    void const* m_model;
};

// Descriptor tables by name. A type made without create (or destroy)
// function has none in its descriptor.
class RecordingWidgetLibrary
{
public:
    struct Type
    {
        std::string name;
        std::string base;
        bool create = true;
        bool destroy = true;
    };

    RecordingWidgetLibrary(std::vector<Type> const& widgets, std::vector<Type> const& features)
    {
        for (auto const& t : widgets)
        {
            m_names.push_back(t.name);
            char const* name = m_names.back().c_str();
            char const* base = nullptr;
            if (!t.base.empty())
            {
                m_names.push_back(t.base);
                base = m_names.back().c_str();
            }
            WidgetTypeDescriptor d = {};
            d.name = name;
            d.baseType = base;
            d.create = t.create ? &createWidget : nullptr;
            d.destroy = t.destroy ? &destroyImplementation : nullptr;
            m_widgets.push_back(d);
        }
        for (auto const& t : features)
        {
            m_names.push_back(t.name);
            FeatureDescriptor d = {};
            d.name = m_names.back().c_str();
            d.create = t.create ? &createFeature : nullptr;
            d.destroy = t.destroy ? &destroyImplementation : nullptr;
            m_features.push_back(d);
        }
    }

    WidgetTypeDescriptor const* widgets() const { return m_widgets.data(); }
    unsigned widgetCount() const { return static_cast<unsigned>(m_widgets.size()); }
    FeatureDescriptor const* features() const { return m_features.data(); }
    unsigned featureCount() const { return static_cast<unsigned>(m_features.size()); }

    static KlyWidgetImplementation* createWidget(KlyCreationRecord*, KlyWidgetModel* widget)
    {
        return new RecordingImplementation(false, widget->getId(), widget);
    }
    static KlyWidgetImplementation* createFeature(KlyWidgetFeatureModel* feature, KlyCreationRecord*)
    {
        return new RecordingImplementation(true, feature->getId(), feature);
    }
    static void destroyImplementation(KlyWidgetImplementation* implementation) { delete implementation; }

private:
    std::deque<std::string> m_names;
    std::vector<WidgetTypeDescriptor> m_widgets;
    std::vector<FeatureDescriptor> m_features;
};

} // namespace klytest

#endif
