// The scene's short paths against its general ones:
// - the dialog reorder of setDialogs: the staged list and the step-by-step
//   rotation of the scene widget's children give the same children, dialog
//   visibilities, scene notes and traces for the same lists; and the staged
//   list under allocation failure falls back without losing a dialog;
// - scene change events that nobody could see are not made: the same
//   manipulations with and without a subscriber to the observers' events
//   give the same notes and traces.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "KlyTestMemory.h"
#include "KlyTraceRecorder.h"
#include "scene_test_support.h"

namespace {

// A list entry: a dialog's number, or -1 for a null entry.
typedef std::vector<int> List;

struct Case
{
    char const* name;
    unsigned staticChildren;
    unsigned dialogs;
    std::vector<List> lists;  // one setDialogs and round each
};

// What one run shows: after each list, the children (dialog numbers, "s"
// for a static child), the visibilities, the notes (widgets as numbers) and
// the traces with addresses replaced by numbers.
struct Outcome
{
    std::vector<std::string> steps;
    bool operator==(Outcome const& o) const { return steps == o.steps; }
};

std::ostream& operator<<(std::ostream& os, Outcome const& o)
{
    for (auto const& s : o.steps)
        os << s << "\n";
    return os;
}

class SceneRun
{
public:
    SceneRun(Case const& c, bool staged) : f(c.staticChildren)
    {
        f.scene->setStagedReorder(staged);
        f.view(0, 3);
        for (unsigned i = 0; i < c.dialogs; ++i)
        {
            dialogs.push_back(f.dialog());
            number[dialogs.back()->getWidget()] = std::to_string(i);
            number[dialogs.back()] = std::to_string(i);
        }
        number[f.sceneWidget] = "scene";
        f.scene->addSceneListener(&listener);
    }
    ~SceneRun() { f.scene->removeSceneListener(&listener); }

    void set(List const& list)
    {
        std::vector<KlyViewManager*> entries;
        for (int i : list)
            entries.push_back(i < 0 ? nullptr : dialogs[static_cast<size_t>(i)]);
        f.scene->setDialogs(entries.data(), static_cast<uint32_t>(entries.size()));
    }

    std::string children()
    {
        std::string s;
        for (uint32_t i = 0; i < f.sceneWidget->getChildCount(nullptr); ++i)
        {
            KlyWidgetModel* w = f.sceneWidget->getChild(nullptr, i);
            s += (number.count(w) ? number[w] : "s") + (w->getParent() == f.sceneWidget ? " " : "! ");
        }
        return s;
    }

    std::string visibilities()
    {
        std::string s;
        for (KlyViewManagerImpl* d : dialogs)
            s += std::to_string(static_cast<int>(d->getVisibility())) + " ";
        return s;
    }

    std::string notesAndTraces(klytest::TraceRecorder const& traces)
    {
        std::string s;
        for (auto const& n : listener.notes)
            s += n.what + ":" + (number.count(n.widget) ? number[n.widget] : "?") + " ";
        listener.notes.clear();
        static std::regex const address("0x[0-9a-fA-F]+");
        for (auto const& line : traces.texts())
        {
            std::string out;
            std::sregex_iterator it(line.begin(), line.end(), address), end;
            size_t last = 0;
            for (; it != end; ++it)
            {
                out += line.substr(last, static_cast<size_t>(it->position()) - last);
                void const* p = reinterpret_cast<void const*>(std::stoull(it->str(), nullptr, 16));
                out += number.count(p) ? "<" + number[p] + ">" : "<?>";
                last = static_cast<size_t>(it->position() + it->length());
            }
            s += "|" + out + line.substr(last);
        }
        return s;
    }

    dmtest::SceneFixture f;
    klytest::RecordingSceneListener listener;
    std::vector<KlyViewManagerImpl*> dialogs;
    std::map<void const*, std::string> number;
};

Outcome outcome(Case const& c, bool staged)
{
    Outcome o;
    SceneRun r(c, staged);
    for (List const& list : c.lists)
    {
        klytest::TraceRecorder traces(dmtest::sceneChannels());
        r.set(list);
        std::string afterSet = r.children() + "/ " + r.visibilities();
        r.f.scene->handleRound();
        o.steps.push_back(afterSet + "/ " + r.children() + "/ " + r.notesAndTraces(traces));
    }
    return o;
}

std::vector<Case> const& cases()
{
    static std::vector<Case> const all = {
        {"reversed", 1, 6, {{0, 1, 2, 3, 4, 5}, {5, 4, 3, 2, 1, 0}, {0, 1, 2, 3, 4, 5}}},
        {"rotated and swapped", 0, 5, {{0, 1, 2, 3, 4}, {2, 3, 4, 0, 1}, {3, 2, 4, 1, 0}}},
        {"null entries keep what stands there", 2, 4, {{0, 1, 2, 3}, {-1, 3, -1, 0}, {2, -1, -1, -1, 1}}},
        {"shorter lists hide the rest", 0, 4, {{0, 1, 2, 3}, {3, 1}, {1}, {2, 0, 3, 1}}},
        {"new dialogs inserted between", 1, 5, {{0, 1}, {2, 0, 3, 1}, {4, 1, 2}}},
        {"listed twice", 0, 4, {{0, 1, 2}, {2, 2, 0, 1, 0}, {3, 1, 3, 2}}},
        {"appended past the end", 0, 4, {{}, {0, 1}, {1, 0, 2, 3}, {}}},
        {"one moved to the front of many", 0, 8, {{0, 1, 2, 3, 4, 5, 6, 7}, {7, 0, 1, 2, 3, 4, 5, 6}}},
    };
    return all;
}

TEST(SceneReorder, StagedAndStepByStepReordersShowTheSame)
{
    for (Case const& c : cases())
    {
        SCOPED_TRACE(c.name);
        Outcome staged = outcome(c, true);
        Outcome stepwise = outcome(c, false);
        EXPECT_EQ(stepwise, staged);
    }
}

TEST(SceneReorder, AStagedListThatCannotGrowFallsBackWithoutLosingADialog)
{
    for (Case const& c : cases())
    {
        SCOPED_TRACE(c.name);
        // The children and visibilities the step-by-step reorder leaves
        // after the last list.
        std::string wanted;
        {
            SceneRun r(c, false);
            for (List const& list : c.lists)
                r.set(list);
            wanted = r.children() + "/ " + r.visibilities();
        }
        for (size_t failing = 0; failing < c.lists.size(); ++failing)
        {
            for (long allowed = 0; allowed < 16; ++allowed)
            {
                SCOPED_TRACE(failing);
                SCOPED_TRACE(allowed);
                klytest::MemoryBalance balance;
                {
                    SceneRun r(c, true);
                    for (size_t i = 0; i < c.lists.size(); ++i)
                    {
                        if (i == failing)
                        {
                            klytest::FailAfter fail(allowed);
                            r.set(c.lists[i]);
                        }
                        else
                            r.set(c.lists[i]);
                    }
                    EXPECT_EQ(wanted, r.children() + "/ " + r.visibilities());
                    r.f.scene->handleRound();
                }
                EXPECT_EQ(0, balance.leaked());
            }
        }
    }
}

// Shows, hides, reorders, adds and removes over a small tree, applied in
// rounds, with or without a subscriber that sees every change event.
std::string changeRounds(bool subscribed, unsigned& changeEvents)
{
    dmtest::SceneFixture f;
    klytest::RecordingSceneListener listener;
    f.scene->addSceneListener(&listener);
    unsigned seen = 0;
    char subscriber = 0;
    KlyInternalEventSystemImpl* events = f.scene->observers().getEventSystem();
    if (subscribed)
        events->Subscribe(SubscribeToGroup, KlySceneObservers::ChangeGroup, 0, &subscriber,
                          KlyFunctor1<void, KlyEventHandle>::fromCallable([&seen](KlyEventHandle) { ++seen; }));
    std::map<void const*, std::string> number;
    std::vector<KlyWidgetModel*> widgets;
    KlyWidgetModel* parent = f.factory.createWidget(f.viewClass(), nullptr, &f.record);
    f.sceneWidget->addChild(nullptr, parent);
    number[parent] = "p";
    number[f.sceneWidget] = "scene";
    for (int i = 0; i < 4; ++i)
    {
        widgets.push_back(f.factory.createWidget(f.viewClass(), nullptr, &f.record));
        parent->addChild(nullptr, widgets.back());
        number[widgets.back()] = std::to_string(i);
    }
    std::string out;
    klytest::TraceRecorder traces(dmtest::sceneChannels());
    auto round = [&]() {
        f.scene->observers().handleSmallRound();
        for (auto const& n : listener.notes)
            out += n.what + ":" + (number.count(n.widget) ? number[n.widget] : "?") + " ";
        listener.notes.clear();
        out += "|";
    };
    f.scene->add(parent);
    round();
    f.scene->show(widgets[0]);
    f.scene->reordered(widgets[1]);
    f.scene->hide(widgets[2]);
    f.scene->show(widgets[2]);
    round();
    f.scene->reordered(parent);
    f.scene->hide(widgets[3]);
    f.scene->remove(widgets[1]);
    round();
    round();
    out += std::to_string(traces.lines().size()) + " trace lines";
    for (auto const& l : traces.texts())
        out += "\n" + std::regex_replace(l, std::regex("0x[0-9a-fA-F]+"), "P");
    if (subscribed)
        events->Unsubscribe(SubscribeToGroup, KlySceneObservers::ChangeGroup, 0, &subscriber);
    f.scene->removeSceneListener(&listener);
    changeEvents = seen;
    return out;
}

TEST(SceneChangeEvents, UnseenEventsAreNotMadeAndNothingElseChanges)
{
    unsigned seenWith = 0, seenWithout = 0;
    std::string with = changeRounds(true, seenWith);
    std::string without = changeRounds(false, seenWithout);
    EXPECT_EQ(with, without);
    // The subscriber saw the changes: the general path ran.
    EXPECT_GT(seenWith, 3u);
    EXPECT_EQ(0u, seenWithout);
}

} // namespace
