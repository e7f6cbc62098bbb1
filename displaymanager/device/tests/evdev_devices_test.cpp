/*
 * Feeds handmade evdev records to the touch devices and compares the touch events and traces that
 * come out. In the common path an EvdevWriter collects records, a FIFO stands in for the device
 * node, and readEvents, called straight from the test rather than from a work loop, decodes them
 * and publishes into a TouchRecorder. Tests of the contact state and the move filter skip the
 * node: they make a screen with a null path and call its methods with raw coordinates. The last
 * test publishes into an event system instead of the recorder.
 */
#include <gtest/gtest.h>

#include <limits.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "KlyDisplayManagerTraceChannels.h"
#include "KlyEvdevDevices.h"
#include "KlyEvdevWriter.h"
#include "KlyTraceRecorder.h"
#include "events/KlyInternalEventSystem.h"
#include "system/KlyManualClock.h"

namespace {

using klytest::EvdevFifo;
using klytest::EvdevWriter;

struct Touch
{
    uint32_t eventId;
    int32_t display, status, x, y, finger;
    bool operator==(Touch const& o) const
    {
        return eventId == o.eventId && display == o.display && status == o.status && x == o.x && y == o.y &&
               finger == o.finger;
    }
};

std::ostream& operator<<(std::ostream& out, Touch const& t)
{
    return out << "{" << t.eventId << " d" << t.display << " s" << t.status << " " << t.x << "," << t.y << "}";
}

// Records the raw touch events a device publishes.
struct TouchRecorder : KlyTouchEventSink
{
    std::vector<Touch> touches;
    void publishTouch(uint32_t eventId, int32_t const v[5]) override
    {
        touches.push_back({eventId, v[0], v[1], v[2], v[3], v[4]});
    }
    std::vector<int32_t> statuses() const
    {
        std::vector<int32_t> out;
        for (Touch const& t : touches)
            out.push_back(t.status);
        return out;
    }
};

// 0..4095 on 800 x 480, no move filter.
KlyTouchCalibration const kPanel = {800, 480, 4095, 0, 4095, 0, 0, 0};

class EvdevTest : public ::testing::Test
{
protected:
    std::string fifoPath(char const* name) const { return ::testing::TempDir() + name; }

    // A device of the type on a fresh FIFO, publishing into the recorder.
    KlyInputDevice* device(uint32_t type, KlyTouchCalibration const& c = kPanel, uint32_t eventId = 7)
    {
        fifo.reset(new EvdevFifo(fifoPath("evdev.fifo")));
        KlyInputDevice* d = klyCreateTouchDevice(type, 1, fifo->path().c_str(), eventId, c);
        EXPECT_NE(d, nullptr);
        EXPECT_GE(d->getDescriptor(), 0);
        d->setSink(&recorder);
        fifo->dropKeeper();
        devices.push_back(d);
        return d;
    }
    // Writes and reads on the calling thread, so the touches are recorded on return. A failed
    // write leaves just this helper, not the test that called it.
    void feed(KlyInputDevice* d, EvdevWriter const& w)
    {
        ASSERT_TRUE(fifo->write(w));
        EXPECT_TRUE(d->readEvents());
    }
    // Devices a test makes without the helper are pushed to this list too, unless the test deletes
    // them itself; doing both would delete them twice.
    void TearDown() override
    {
        for (KlyInputDevice* d : devices)
            klyDeleteInputDevice(d);
    }

    std::unique_ptr<EvdevFifo> fifo;
    TouchRecorder recorder;
    std::vector<KlyInputDevice*> devices;
};

} // namespace

TEST(EvdevScaling, EdgesSwappedEqualAndExtremes)
{
    struct Case
    {
        int32_t raw, low, high;
        uint32_t size;
        int32_t expected;
    };
    // Worked values: 2048 * 800 / 4095 is about 400.1, cut to 400; 4095 gives 800, clamped to 799.
    // Between INT_MIN and INT_MAX, the distance from the low edge to 5 does not fit a signed
    // 32-bit value, so it has to be taken in a wider type to land on 400.
    Case const cases[] = {{0, 0, 4095, 800, 0},           {2048, 0, 4095, 800, 400},   {4095, 0, 4095, 800, 799},
                          {0, 4095, 0, 800, 799},         {4095, 4095, 0, 800, 0},     {100, 100, 100, 800, 0},
                          {INT_MIN, 0, 4095, 800, 0},     {INT_MAX, 0, 4095, 800, 799}, {5, INT_MIN, INT_MAX, 800, 400},
                          {2048, 0, 4095, 0, 0},          {-10, 0, 4095, 800, 0}};
    for (Case const& c : cases)
        EXPECT_EQ(klyScaleTouch(c.raw, c.low, c.high, c.size), c.expected) << c.raw << " " << c.low << " " << c.high;
}

TEST_F(EvdevTest, SimpleScreenPressMoveReleaseAndASecondTouch)
{
    KlyInputDevice* d = device(0);
    EvdevWriter w;
    // Twelve records are written in all, more than the ten of one read, so readEvents has to read
    // twice.
    w.abs(3, 2048).abs(2, 2048).key(KlyBtnTouch, 1).syn();   // appeared + press
    w.abs(3, 4095).syn();                                     // move
    w.key(KlyBtnTouch, 2).syn();                              // autorepeat: still pressed
    w.key(KlyBtnTouch, 0).syn();                              // release + gone
    w.key(KlyBtnTouch, 1).syn();                              // a second touch
    feed(d, w);
    // By sync: 4, 0 for the first report, 1 for the move, 1 for the autorepeat, which passes at an
    // unchanged position because both filter limits are 0, then 2, 5 and finally 4, 0.
    EXPECT_EQ(recorder.statuses(), (std::vector<int32_t>{4, 0, 1, 1, 2, 5, 4, 0}));
    EXPECT_EQ(recorder.touches[0], (Touch{7, 1, 4, 400, 240, 0}));
    EXPECT_EQ(recorder.touches[2], (Touch{7, 1, 1, 799, 240, 0}));
    EXPECT_EQ(recorder.touches[5], (Touch{7, 1, 5, 799, 240, 0}));
}

TEST_F(EvdevTest, WvgaPressureIsClampedAndEndsTheContact)
{
    KlyInputDevice* d = device(1);
    klytest::TraceRecorder traces({&KLY_InputDevice});
    EvdevWriter w;
    // 70000 exceeds the 16-bit pressure and is held at 65535, as the trace below shows; cut to 16
    // bits it would read 4464.
    w.abs(0, 0).abs(1, 4095).abs(KlyAbsPressure, 70000).syn();
    w.abs(0, 4095).syn();
    // A negative pressure must count as 0. Stored unchecked in 16 bits, -1 would be 65535 and the
    // contact would not end here.
    w.abs(KlyAbsPressure, -1).syn();
    w.abs(9, 5).rel(0, 1);
    feed(d, w);
    EXPECT_EQ(recorder.statuses(), (std::vector<int32_t>{4, 0, 1, 2, 5}));
    // The release and the gone report come at the last press position.
    EXPECT_EQ(recorder.touches[3], (Touch{7, 1, 2, 799, 479, 0}));
    EXPECT_TRUE(traces.contains("[KlyWVGATS::readEvents] EV_ABS update: 0, 4095 x 65535"));
    EXPECT_TRUE(traces.contains("[KlyWVGATS::readEvents] unhandled EV_ABS: 9 value: 5"));
    EXPECT_TRUE(traces.contains("[KlyWVGATS::readEvents] unhandled event: 2 code: 0 value: 1"));
}

TEST_F(EvdevTest, PointerIsClampedAppearsOnceAndSaturates)
{
    // A pointer reports pixels: its calibration is the display itself.
    KlyInputDevice* d = device(2, KlyTouchCalibration{800, 480, 800, 0, 480, 0, 0, 0});
    EvdevWriter w;
    // No button is down, yet the first report already makes the contact appear, followed by a
    // hover. x 900 ends at 799 and y -5 at 0.
    w.rel(0, 900).rel(1, -5).syn();             // appeared, hover at (799, 0)
    w.key(KlyBtnLeft, 1).syn();                  // press
    // Two steps of INT_MAX sum to more than int32_t can hold, so the position has to saturate
    // rather than wrap; x stays 799.
    w.rel(0, INT_MAX).rel(0, INT_MAX).syn();     // saturates, stays at the edge
    w.rel(0, INT_MIN).rel(0, INT_MIN).rel(0, INT_MIN).key(KlyBtnLeft, 0).syn();
    // The release above sent no gone report, so the contact is still present and this press gives
    // status 0 alone. With one raw unit per pixel, 10 and 20 come out unchanged.
    w.key(KlyBtnMisc, 1).abs(0, 10).abs(1, 20).syn();
    feed(d, w);
    EXPECT_EQ(recorder.statuses(), (std::vector<int32_t>{4, 3, 0, 1, 2, 0}));
    EXPECT_EQ(recorder.touches[0], (Touch{7, 1, 4, 799, 0, 0}));
    EXPECT_EQ(recorder.touches[3].x, 799);
    EXPECT_EQ(recorder.touches[4].x, 0);
    EXPECT_EQ(recorder.touches[5], (Touch{7, 1, 0, 10, 20, 0}));
}

TEST_F(EvdevTest, MixedInputReadsEveryKeyAndBothAxisKinds)
{
    KlyInputDevice* d = device(3);
    klytest::TraceRecorder traces({&KLY_InputDevice});
    EvdevWriter w;
    w.abs(0, 100).abs(1, 200).key(KlyBtnTouch, 1).syn();
    w.rel(0, -300).syn();                        // raw x -200 is raised to 0
    w.key(KlyBtnTouch, 0).syn();
    // Each press and release gives 4, 0, 2, 5: unlike with the pointer device, letting go of the
    // button also ends the contact, so the next press has to appear anew.
    w.key(KlyBtnMisc, 1).syn().key(KlyBtnMisc, 0).syn();
    w.key(KlyBtnLeft, 1).syn().key(KlyBtnLeft, 0).syn();
    w.key(99, 1).rel(7, 1).abs(7, 1).record(5, 1, 1);
    feed(d, w);
    EXPECT_EQ(recorder.statuses(), (std::vector<int32_t>{4, 0, 1, 2, 5, 4, 0, 2, 5, 4, 0, 2, 5}));
    EXPECT_EQ(recorder.touches[2].x, 0);
    EXPECT_TRUE(traces.contains("Received: EV_KEY  with code 99"));
    EXPECT_TRUE(traces.contains("Received: EV_REL with code 7"));
    EXPECT_TRUE(traces.contains("Received: EV_ABS with code 7"));
    EXPECT_TRUE(traces.contains("Received: type 5 with code 1"));
}

TEST_F(EvdevTest, MoveFilterDistanceDelayAndTheClocksWrap)
{
    struct Case
    {
        char const* what;
        uint32_t distance, delay;
        unsigned startMs, stepMs;
        int32_t dx, dy;
        bool passes;
    };
    // The distance applies to each axis alone: (4, 4) is about 5.66 in a straight line, yet is
    // held back under 5. Reaching a limit is enough, as 5 of 5 and 40 of 40 ms pass. Across the
    // wrap, 0xFFFFFFF0 + 40 becomes 24 in 32 bits, and 24 - 0xFFFFFFF0 is again 40 in unsigned
    // arithmetic; after 20 ms the difference is 20 and the move is dropped.
    Case const cases[] = {
        {"no filter", 0, 0, 0, 0, 0, 0, true},
        {"4 and 4 under 5", 5, 0, 0, 0, 4, 4, false},
        {"5 in x", 5, 0, 0, 0, 5, 0, true},
        {"5 in y", 5, 0, 0, 0, 0, 5, true},
        {"far but early", 0, 40, 0, 39, 300, 0, false},
        {"far and late", 0, 40, 0, 40, 300, 0, true},
        {"across the wrap", 0, 40, 0xFFFFFFF0u, 40, 300, 0, true},
        {"early across the wrap", 0, 40, 0xFFFFFFF0u, 20, 300, 0, false},
    };
    for (Case const& c : cases)
    {
        recorder.touches.clear();
        // The clock takes microseconds; the start is widened before the multiplication because
        // 0xFFFFFFF0 * 1000 does not fit 32 bits.
        KlyManualClock local(static_cast<unsigned long long>(c.startMs) * 1000u);
        KlyTouchCalibration cal = {800, 480, 800, 0, 480, 0, c.distance, c.delay};
        KlySimpleTouchScreen screen(1, nullptr, 7, cal);
        screen.setSink(&recorder);
        screen.contactAppeared(100, 100);
        screen.sendEvent(100, 100, 1);                 // press: always passes
        local.advanceMs(c.stepMs);
        screen.sendEvent(100 + c.dx, 100 + c.dy, 1);   // move
        ASSERT_GE(recorder.touches.size(), 2u) << c.what;
        EXPECT_EQ(recorder.touches.size() == 3, c.passes) << c.what;
        // Same spot as the press and, in the early cases, still inside the delay, so it is the
        // status that lets it through.
        screen.sendEvent(100, 100, 0);                 // release always passes
        EXPECT_EQ(recorder.touches.back().status, KlyTouchRelease) << c.what;
    }
}

TEST_F(EvdevTest, ReportsWithoutAContactAreDropped)
{
    // Set up before the screen, since the constructor already traces the failed open, here for a
    // null path.
    klytest::TraceRecorder traces({&KLY_InputDevice});
    KlySimpleTouchScreen screen(1, nullptr, 7, kPanel);
    screen.setSink(&recorder);
    screen.sendEvent(1, 1, 1);
    screen.contactGone(1, 1);
    screen.contactAppeared(1, 1);
    screen.contactAppeared(1, 1);
    EXPECT_EQ(recorder.statuses(), std::vector<int32_t>{4});
    EXPECT_TRUE(traces.contains("[KlyTouchScreen::sendEvent] Contact unknown, ignoring."));
    EXPECT_TRUE(traces.contains("[KlyTouchScreen::contactGone] Contact already gone, ignoring."));
    EXPECT_TRUE(traces.contains("[KlyTouchScreen::contactAppeared] Contact already present, ignoring."));
    EXPECT_TRUE(traces.contains("[KlyInputDevice::KlyInputDevice] open failed with "));
}

TEST_F(EvdevTest, ReadsMisalignedElevenRecordsAndTheEndOfInput)
{
    KlyInputDevice* d = device(0);
    klytest::TraceRecorder traces({&KLY_InputDevice});
    // A read that is no whole number of records is dropped whole.
    EvdevWriter cut;
    // Two whole records and 4 loose bytes. The press itself is intact but is lost with the rest,
    // and readEvents still returns true.
    cut.key(KlyBtnTouch, 1).syn().raw(4);
    feed(d, cut);
    EXPECT_TRUE(recorder.touches.empty());
    EXPECT_TRUE(traces.contains("Error reading EvDev input! read " + std::to_string(cut.bytes.size()) +
                                ", expected multiple of " + std::to_string(sizeof(KlyEvdevRecord))));
    // Eleven records: two reads in one call.
    EvdevWriter eleven;
    for (int i = 0; i < 5; ++i)
        eleven.abs(3, 100 * i).abs(2, 0);
    eleven.key(KlyBtnTouch, 1).syn();
    // Ten axis records fill the first read; the press and its sync are left for the second.
    // Statuses 4 and 0 show up only if readEvents goes on after a full read.
    ASSERT_EQ(eleven.bytes.size(), 12 * sizeof(KlyEvdevRecord));
    feed(d, eleven);
    EXPECT_EQ(recorder.statuses(), (std::vector<int32_t>{4, 0}));
    // Nothing there: silent, reading goes on.
    EXPECT_TRUE(d->readEvents());
    // The writer goes: end of input once, the descriptor is closed.
    fifo->closeWriter();
    // Without a writer a FIFO reads as ended, not as empty for now, which is the difference from
    // the call before. The descriptor stays -1, so the next call returns false as well.
    EXPECT_FALSE(d->readEvents());
    EXPECT_EQ(d->getDescriptor(), -1);
    EXPECT_FALSE(d->readEvents());
    EXPECT_TRUE(traces.contains("[KlyInputDevice::readEvents] end of input, reading stopped: " + fifo->path()));
}

TEST_F(EvdevTest, NodesThatDoNotOpenCannotStart)
{
    klytest::TraceRecorder traces({&KLY_InputDevice});
    KlyInputDevice* missing = klyCreateTouchDevice(0, 1, "/nonexistent/input/event9", 7, kPanel);
    KlyInputDevice* none = klyCreateTouchDevice(1, 1, nullptr, 7, kPanel);
    ASSERT_NE(missing, nullptr);
    ASSERT_NE(none, nullptr);
    // The path can be opened, so it is the type that is refused; a bad path still gives a device,
    // with descriptor -1.
    EXPECT_EQ(klyCreateTouchDevice(7, 1, "/dev/null", 7, kPanel), nullptr);
    EXPECT_EQ(missing->getDescriptor(), -1);
    EXPECT_EQ(none->getDescriptor(), -1);
    missing->start();
    EXPECT_TRUE(traces.contains("[KlyInputDevice::KlyInputDevice] open failed with /nonexistent/input/event9"));
    EXPECT_TRUE(traces.contains("[KlyInputDevice::start] Cannot start"));
    EXPECT_FALSE(missing->readEvents());
    klyDeleteInputDevice(missing);
    klyDeleteInputDevice(none);
}

TEST_F(EvdevTest, QueriesOnAPipeTraceZerosAndUnknown)
{
    // Recording has to begin before the device is made, as it puts its queries to the node at that
    // time. A FIFO does not answer evdev queries, which leaves zeros and Unknown to trace.
    klytest::TraceRecorder traces({&KLY_InputDevice});
    device(0);
    EXPECT_TRUE(traces.contains("Input driver version is 0.0.0"));
    EXPECT_TRUE(traces.contains("Input device ID: bus 0 vendor 0 product 0 version 0"));
    EXPECT_TRUE(traces.contains("Input device name: Unknown"));
}

TEST_F(EvdevTest, EvDebugTracesEveryRecord)
{
    fifo.reset(new EvdevFifo(fifoPath("debug.fifo")));
    KlyInputDevice* d = klyCreateEvDebug(1, fifo->path().c_str());
    devices.push_back(d);
    fifo->dropKeeper();
    klytest::TraceRecorder traces({&KLY_InputDevice});
    EvdevWriter w;
    // Some codes are traced by name, such as relative 1 as Y and absolute 5 as RZ; the others
    // appear in hexadecimal, so 9 reads 0x9.
    w.syn().key(30, 1).rel(1, -2).rel(9, 3).abs(24, 77).abs(0x30, 5).abs(5, 6).record(4, 4, 9);
    feed(d, w);
    std::string const p = "[KlyEvDebug::readEvents] ";
    for (std::string const& t : {p + "EV_SYN", p + "EV_KEY Id: 30 status 1", p + "EV_REL Y -2",
                                 p + "EV_REL OTHER: 0x9 3", p + "EV_ABS PRESSURE 77", p + "EV_ABS OTHER: 0x30 5",
                                 p + "EV_ABS RZ 6", p + "Event: 4 Code: 4 Value:9"})
        EXPECT_TRUE(traces.contains(t)) << t << " in " << ::testing::PrintToString(traces.texts());
}

TEST_F(EvdevTest, TwoDevicesOnOneDisplayAreTwoContacts)
{
    EvdevFifo first(fifoPath("first.fifo"));
    EvdevFifo second(fifoPath("second.fifo"));
    KlyInputDevice* a = klyCreateTouchDevice(0, 3, first.path().c_str(), 11, kPanel);
    KlyInputDevice* b = klyCreateTouchDevice(0, 3, second.path().c_str(), 12, kPanel);
    devices.push_back(a);
    devices.push_back(b);
    a->setSink(&recorder);
    b->setSink(&recorder);
    EvdevWriter w;
    w.abs(3, 0).abs(2, 0).key(KlyBtnTouch, 1).syn();
    ASSERT_TRUE(first.write(w));
    ASSERT_TRUE(second.write(w));
    EXPECT_TRUE(a->readEvents());
    EXPECT_TRUE(b->readEvents());
    // Two touches from each device, the first device's at 0 and 1. A contact state shared by the
    // display would have swallowed the second appeared report.
    ASSERT_EQ(recorder.touches.size(), 4u);
    EXPECT_EQ(recorder.touches[0].eventId, 11u);
    EXPECT_EQ(recorder.touches[2].eventId, 12u);
    EXPECT_EQ(recorder.touches[3].display, 3);
}

// Through a core's event system: group 11, the device's event id as event
// and receipt id, five Int32 values.
TEST(EvdevEvents, TouchesArePublishedAsRawTouchEvents)
{
    KlyInternalEventSystemImpl system(false);
    struct Seen
    {
        unsigned group, id, receipt;
        unsigned char count;
        int32_t values[5];
    };
    std::vector<Seen> seen;
    int subscriber = 0;
    ASSERT_TRUE(system.Subscribe(SubscribeToGroup, 11, 0, &subscriber,
                                 KlyFunctor1<void, KlyEventHandle>::fromCallable([&](KlyEventHandle h) {
                                     KlyEvent e(h);
                                     Seen s = {};
                                     system.GetGroupId(e, s.group);
                                     system.GetEventId(e, s.id);
                                     system.GetReceiptEventId(e, s.receipt);
                                     system.GetParameterCount(e, s.count);
                                     for (unsigned i = 0; i < 5; ++i)
                                         system.ReadValue(e, i, 7, &s.values[i], 4);
                                     seen.push_back(s);
                                 })));
    // The sink is wired by hand here; with a core bound, setCore points the device at that core's
    // event system.
    KlyEventSystemTouchSink sink(&system);
    KlySimpleTouchScreen screen(2, nullptr, 42, kPanel);
    screen.setSink(&sink);
    screen.contactAppeared(4095, 0);
    EXPECT_TRUE(system.DeliverEvents());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].group, 11u);
    EXPECT_EQ(seen[0].id, 42u);
    EXPECT_EQ(seen[0].receipt, 42u);
    EXPECT_EQ(seen[0].count, 5u);
    EXPECT_EQ(std::vector<int32_t>(seen[0].values, seen[0].values + 5), (std::vector<int32_t>{2, 4, 799, 0, 0}));
}
