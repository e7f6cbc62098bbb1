/*
 * Checks how the instantiator widget turns numItems and lineMapping into child lines and takes
 * them away again. The fixture makes one table widget in a harness and hands its implementation a
 * template source that counts calls and releases, along with a scene that records what is added
 * and removed. A test sets the properties first and then calls init, which builds the first lines;
 * later changes reach the implementation as property notifications. Results are read from the
 * table's children, the line features on them and the implementation's own line list.
 */
#include <gtest/gtest.h>

#include <memory>

#include "KlyTestMemory.h"
#include "KlyWidgetHarness.h"
#include "features/KlyInstantiatorWidget.h"

using klytest::HarnessFeature;
using klytest::HarnessWidget;
using klytest::WidgetHarness;

namespace {

// Templates 0 and 1 make a rectangle with LineIndex and LineTemplateIndex
// and append it to the parent, as the view factory's stream template does;
// other indices make nothing.
class RectangleTemplates : public KlyStreamTemplate
{
public:
    RectangleTemplates(WidgetHarness& h, std::shared_ptr<bool> destroyed) : m_h(h), m_destroyed(destroyed) {}
    KlyWidgetModel* instantiate(uint16_t child, KlyWidgetModel* parent, KlyCreationRecord* record) override
    {
        // Counted before the index check, so a refused index counts too and calls == 0 means that
        // no line was even asked for.
        ++calls;
        if (child > 1)
            return nullptr;
        HarnessWidget* w = m_h.factory.make("KlyRectangle", record, static_cast<HarnessWidget*>(parent));
        // x carries the template index, which lets templatesOfChildren tell later which template
        // made a line.
        w->setInt("x", child);
        m_h.factory.feature(w, "LineIndex", record);
        m_h.factory.feature(w, "LineTemplateIndex", record);
        return w;
    }
    void destroy() override
    {
        *m_destroyed = true;
        // Needs an object made with new. The flag is shared with the fixture, so it can still be
        // read once this object is gone.
        delete this;
    }
    void release(KlyWidgetModel* line, KlyCreationRecord*) override { released += line != nullptr ? 1u : 0u; }
    // No budget: every line has room.
    bool hasRoom() override { return true; }
    bool takeLine() override { return true; }
    void returnLines(uint32_t) override {}
    void dropLine() override {}
    unsigned calls = 0;
    unsigned released = 0;

private:
    WidgetHarness& m_h;
    std::shared_ptr<bool> m_destroyed;
};

// The scene records of one round.
class RecordingScene : public klytest::HarnessScene
{
public:
    std::vector<KlyWidgetModel*> added, removed;
    void add(KlyWidgetModel* w) override { added.push_back(w); }
    void remove(KlyWidgetModel* w) override { removed.push_back(w); }
};

struct InstantiatorFixture
{
    WidgetHarness h;
    RecordingScene scene;
    HarnessWidget* table;
    KlyInstantiatorWidget* impl;
    std::shared_ptr<bool> destroyed = std::make_shared<bool>(false);
    RectangleTemplates* templates;

    InstantiatorFixture()
    {
        // The recording scene goes into the record before the table is made and before the copy
        // below, so both the widget and the scene see it as sceneRoot.
        h.scene.record.sceneRoot = &scene;
        scene.record = h.scene.record;
        table = h.make("KlyInstantiator");
        impl = static_cast<KlyInstantiatorWidget*>(table->getImplementation());
        templates = new RectangleTemplates(h, destroyed);
        // The implementation takes over the templates: they are destroyed along with it, so the
        // fixture never deletes them.
        impl->setStreamTemplates(nullptr, 0, templates);
    }
    // Runs before the members are destroyed, so the implementations go while the harness, the
    // scene and the templates' flag still exist.
    ~InstantiatorFixture() { h.factory.destroyImplementations(); }

    // One entry per child, in child order; a child without the feature gives -1, which no real
    // line index equals.
    std::vector<int32_t> column(char const* feature, char const* property)
    {
        std::vector<int32_t> out;
        for (KlyWidgetModel* c : table->children)
        {
            HarnessWidget* w = static_cast<HarnessWidget*>(c);
            HarnessFeature* f = static_cast<HarnessFeature*>(w->hasFeature(nullptr, h.factory.getFeatureClassIndex(feature)));
            out.push_back(f != nullptr ? f->getInt(property) : -1);
        }
        return out;
    }
    std::vector<int32_t> templatesOfChildren()
    {
        std::vector<int32_t> out;
        for (KlyWidgetModel* c : table->children)
            out.push_back(static_cast<HarnessWidget*>(c)->getInt("x"));
        return out;
    }
};

} // namespace

TEST(Instantiator, FiveLinesOverATwoTemplateMapping)
{
    InstantiatorFixture f;
    f.table->setInt("numItems", 5);
    f.table->setList("lineMapping", {0, 1});
    f.impl->init(f.h.record());
    EXPECT_EQ(f.templatesOfChildren(), std::vector<int32_t>({0, 1, 0, 1, 0}));
    EXPECT_EQ(f.column("LineIndex", "lineIndex"), std::vector<int32_t>({0, 1, 2, 3, 4}));
    EXPECT_EQ(f.column("LineTemplateIndex", "lineTemplateIndex"), std::vector<int32_t>({0, 0, 1, 1, 2}));
    EXPECT_EQ(f.scene.added.size(), 5u);

    // 5 -> 3 removes lines 4 and 3 and keeps 0 to 2.
    std::vector<KlyWidgetModel*> kept(f.table->children.begin(), f.table->children.begin() + 3);
    // Taken before the change, since the children list no longer holds them afterwards.
    KlyWidgetModel* line3 = f.table->children[3];
    KlyWidgetModel* line4 = f.table->children[4];
    f.table->change("numItems", 3);
    EXPECT_EQ(f.table->children, kept);
    EXPECT_EQ(f.scene.removed, std::vector<KlyWidgetModel*>({line4, line3}));
    // Each removed line is released to its template before the scene gets it.
    EXPECT_EQ(f.templates->released, 2u);
    EXPECT_EQ(f.impl->lineCount(), 3u);
    // Growing again continues each template's count.
    f.table->change("numItems", 4);
    EXPECT_EQ(f.column("LineTemplateIndex", "lineTemplateIndex"), std::vector<int32_t>({0, 0, 1, 1}));
}

TEST(Instantiator, NoMappingUsesTemplateZeroAndAMappingChangeRebuildsFromTheFirstMismatch)
{
    InstantiatorFixture f;
    f.table->setInt("numItems", 3);
    f.impl->init(f.h.record());
    EXPECT_EQ(f.templatesOfChildren(), std::vector<int32_t>({0, 0, 0}));
    KlyWidgetModel* first = f.table->children[0];
    f.table->setList("lineMapping", {0, 1});
    // The notification takes the property's index, which is the offset of its value in the
    // widget's value array.
    f.table->notify(f.table->value("lineMapping") - f.table->values.data());
    EXPECT_EQ(f.templatesOfChildren(), std::vector<int32_t>({0, 1, 0}));
    EXPECT_EQ(f.table->children[0], first);
}

TEST(Instantiator, UnknownTemplatesGiveEmptyLinesAndTheCountIsCapped)
{
    InstantiatorFixture f;
    f.table->setInt("numItems", 3);
    f.table->setList("lineMapping", {0, 7});
    f.impl->init(f.h.record());
    EXPECT_EQ(f.impl->lineCount(), 3u);
    EXPECT_EQ(f.table->children.size(), 2u);
    EXPECT_EQ(f.impl->lineInstance(1), nullptr);
    EXPECT_EQ(f.impl->lineTemplate(1), 7u);

    InstantiatorFixture big;
    big.table->setInt("numItems", INT32_MAX);
    big.table->setList("lineMapping", {5});  // nothing is built
    big.impl->init(big.h.record());
    EXPECT_EQ(big.impl->lineCount(), KlyInstantiatorWidget::MaxLines);
    EXPECT_EQ(big.table->children.size(), 0u);

    InstantiatorFixture negative;
    negative.table->setInt("numItems", -4);
    negative.impl->init(negative.h.record());
    EXPECT_EQ(negative.impl->lineCount(), 0u);
}

TEST(Instantiator, GrowthFailureMakesNoInstanceForALineItCannotKeep)
{
    InstantiatorFixture f;
    f.table->setInt("numItems", 8);
    {
        // Growth fails only while this object lives; the inner block ends it before numItems
        // changes below.
        klytest::FailAfter none(0);
        f.impl->init(f.h.record());
    }
    EXPECT_EQ(f.templates->calls, 0u);
    EXPECT_EQ(f.impl->lineCount(), 0u);
    // The failed init has not cut the widget off from its properties: the next change builds its
    // lines.
    f.table->change("numItems", 2);
    EXPECT_EQ(f.impl->lineCount(), 2u);
}

TEST(Instantiator, DestructionDestroysTheTemplate)
{
    InstantiatorFixture f;
    EXPECT_FALSE(*f.destroyed);
    // The fixture's destructor makes the same call again, so it has to bear being repeated.
    f.h.factory.destroyImplementations();
    EXPECT_TRUE(*f.destroyed);
}
