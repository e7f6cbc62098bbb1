/*
 * Drives a gesture manager with made-up touches and records what comes out as text. Touches go
 * through touch() to the manager, reactions run scripts that append a line to the log, and take()
 * hands the log over for comparison. Contacts taken by a gesture are logged separately in
 * StealLog. PathView adds a gesture file on disk, which has to be in place before its manager is
 * built and the widget announced.
 */
#ifndef KLY_GESTURE_FIXTURE_H
#define KLY_GESTURE_FIXTURE_H

// A gesture widget in a widget harness whose reactions are logged, and a
// widget with the path feature over a gesture file of its own.

#include <gtest/gtest.h>

#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "KlyInputFixtures.h"
#include "KlyPathGestureWriter.h"
#include "KlyWidgetHarness.h"
#include "gestures/KlyGestures.h"
#include "input/KlyInputManager.h"
#include "loader/KlyInterfaceToken.h"
#include "system/KlyManualClock.h"

using klytest::HarnessFeature;
using klytest::HarnessWidget;
using klytest::WidgetHarness;

namespace {

// Stands in for the input manager and keeps the ids of stolen contacts in call order, so a test
// can compare the whole list.
struct StealLog : KlyInputManager
{
    KlyCoreContext* context = nullptr;
    std::vector<uint32_t> stolen;
    void stealInput(uint32_t id) override { stolen.push_back(id); }
    KlyCoreContext* getWidgetContext() override { return context; }
};

typedef std::vector<std::string> Log;

// A gesture widget G (400 x 400) under the scene, with the gesture features
// the test asks for; reactions log "<reaction>(args)" with floats to two
// decimals.
struct Gestures
{
    KlyManualClock clock;
    WidgetHarness h;
    klytest::BasePathResourcer resourcer;
    StealLog input;
    Log log;
    HarnessWidget* g = nullptr;
    std::unique_ptr<KlyGestureManager> manager;

    Gestures(std::vector<char const*> const& features, bool withResourcer = true,
             char const* className = "KlyRectangle")
    {
        input.context = &h.core.context;
        // Registered before the manager is made below; a test passes false to see what happens
        // without a resourcer.
        if (withResourcer)
            h.core.registerInterface(&resourcer, 60, KLY_INTERFACE_TOKEN);
        g = h.make(className);
        h.factory.feature(g, "StateTouched", h.record(), false);
        h.factory.feature(g, "StateEnabled", h.record(), false);
        h.factory.feature(g, "Gestures", h.record(), true);
        for (char const* f : features)
            reactions(h.factory.feature(g, f, h.record(), false));
        manager.reset(new KlyGestureManager(&input, &h.core.context, &h.scene, &h.factory));
        // Comes after the features and the manager are set up. A test that adds a feature later
        // builds a new manager and announces the widget again, as PathView does.
        h.scene.announceAdded(g);
    }
    // The manager was given pointers to the input, context, scene and factory, so it goes before
    // them.
    ~Gestures() { manager.reset(); }

    // Gives each function-typed value of the feature a script that logs the call; other values are
    // left as they are.
    void reactions(HarnessFeature* f)
    {
        for (klytest::HarnessValue& v : f->values)
        {
            KlyType const* t = h.types.getType(v.type);
            if (t == nullptr || t->getClass() != KlyType::classFunction)
                continue;
            KlyTypeFunction const* fn = static_cast<KlyTypeFunction const*>(t);
            std::vector<unsigned> ids;
            for (unsigned i = 0; i < fn->getArity(); ++i)
                ids.push_back(fn->getFrom(i)->getTypeId());
            std::string name = v.name;
            // Name and type ids are captured by value because the script outlives this loop. It
            // also keeps a pointer to this object, whose log it writes to.
            v.script = [this, name, ids](KlyParameterStackImpl& s) {
                std::vector<std::string> args(ids.size());
                // The last argument is on top of the stack, so popping runs backwards while args
                // keeps the declared order. A flick pops y, then x, then the speed, and logs
                // "onGestureFlick(1.00,100,0)". Types other than float and int32 aren't popped and
                // give empty text.
                for (size_t i = ids.size(); i > 0; --i)
                {
                    if (ids[i - 1] == KLY_TYPE_FLOAT)
                    {
                        float f = 0;
                        s.Scalar_PopValue(KLY_TYPE_FLOAT, &f, 4);
                        char b[32];
                        snprintf(b, sizeof b, "%.2f", f);
                        args[i - 1] = b;
                    }
                    else if (ids[i - 1] == KLY_TYPE_INT32)
                    {
                        int32_t x = 0;
                        s.Scalar_PopValue(KLY_TYPE_INT32, &x, 4);
                        args[i - 1] = std::to_string(x);
                    }
                }
                std::string text = name + "(";
                for (size_t i = 0; i < args.size(); ++i)
                    text += (i ? "," : "") + args[i];
                if (ids.size() == 1 && ids[0] == KLY_TYPE_VOID)
                    text = name + "(";
                log.push_back(text + ")");
                return true;
            };
        }
    }
    // Returns null if the widget has no feature of that class name.
    HarnessFeature* feature(char const* name)
    {
        for (HarnessFeature* f : g->features)
            if (std::string(h.factory.getFeatureClassName(f->classIndex)) == name)
                return f;
        return nullptr;
    }
    // Status 1 presses, 2 moves and 3 releases, as stroke() uses them. Without a hit widget the
    // touch lands on g.
    void touch(uint32_t id, int32_t status, int32_t x, int32_t y, KlyWidgetModel* hit = nullptr)
    {
        manager->handleTouch(id, 0, x, y, status, hit != nullptr ? hit : g);
    }
    // Swapping empties the log, so the next check sees only the reactions that follow.
    Log take()
    {
        Log out;
        out.swap(log);
        return out;
    }
};

// A gesture file in a temporary base directory of its own.
struct GestureDir
{
    std::filesystem::path base;
    // Must run inside a test, since current_test_info() is null outside one. Null bytes give a
    // directory without a gesture file.
    explicit GestureDir(std::vector<uint8_t> const* bytes)
    {
        // Numbers the directories made in this process, so two views in one test don't share a
        // path; the hash of the test's name is added to tell tests apart.
        static std::atomic<unsigned> counter{0};
        std::error_code ignored;
        base = std::filesystem::temp_directory_path(ignored) /
               ("kly-path-" + std::to_string(static_cast<unsigned long>(
                                  std::hash<std::string>()(::testing::UnitTest::GetInstance()->current_test_info()->name()))) +
                "-" + std::to_string(counter++));
        std::filesystem::create_directories(base, ignored);
        if (bytes == nullptr)
            return;
        std::filesystem::create_directories(base / "gestures", ignored);
        // The stream closes at the end of the constructor, so the file is complete before a
        // recogniser opens it.
        std::ofstream f(base / "gestures" / "path_gestures.bgf", std::ios::binary);
        f.write(reinterpret_cast<char const*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    }
    ~GestureDir()
    {
        std::error_code ignored;
        // The error code overload reports failure without throwing, which a destructor must not
        // do.
        std::filesystem::remove_all(base, ignored);
    }
};

// Member order matters: bytes is filled before dir writes it out, and t is destroyed before dir
// removes the file.
struct PathView
{
    std::vector<uint8_t> bytes;
    GestureDir dir;
    std::unique_ptr<Gestures> t;
    PathView(klytest::BgfWriter const& w, bool withFile = true) : bytes(w.bytes()), dir(withFile ? &bytes : nullptr)
    {
        t.reset(new Gestures({}));
        t->resourcer.base = KlyPath(dir.base.string().c_str());
        t->reactions(t->h.factory.feature(t->g, "Path", t->h.record(), false));
        // The manager made by Gestures predates the base path and the "Path" feature, so a new one
        // replaces it.
        t->manager.reset(new KlyGestureManager(&t->input, &t->h.core.context, &t->h.scene, &t->h.factory));
        t->h.scene.announceAdded(t->g);
    }
    // Press, `steps` moves to (x1, y1), release (unless held).
    void stroke(uint32_t id, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int steps = 10, bool release = true)
    {
        t->touch(id, 1, x0, y0);
        // Multiplying before dividing makes the last move land exactly on the end point. From 10
        // to 210 in 10 steps, x goes 30, 50 and so on up to 210.
        for (int i = 1; i <= steps; ++i)
            t->touch(id, 2, x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps);
        if (release)
            t->touch(id, 3, x1, y1);
    }
};

} // namespace

#endif
