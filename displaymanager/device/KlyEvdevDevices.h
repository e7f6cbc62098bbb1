#ifndef KLY_EVDEV_DEVICES_H
#define KLY_EVDEV_DEVICES_H

// Touch screens and pointers read from Linux evdev device nodes (Linux
// builds only). A device reads its node on the work loop of the core runtime
// of its display, turns the raw reports into screen coordinates with its
// calibration, filters small or fast moves and publishes raw touch events
// (group 11: display id, status, x, y, finger id 0).

#if !defined(_WIN32)

#include <linux/input.h>
#include <stdint.h>

#include <atomic>

#include "KlyInputDeviceBinding.h"
#include "KlyTask.h"
#include "container/KlyString.h"

class KlyEventSystem;

// One record as the kernel writes it: the build's own input event.
typedef struct input_event KlyEvdevRecord;
static_assert(sizeof(void*) != 8 || sizeof(KlyEvdevRecord) == 24, "evdev record of 64-bit builds");
static_assert(sizeof(void*) != 4 || sizeof(KlyEvdevRecord) == 16, "evdev record of 32-bit builds");

// Record types and codes the devices read.
enum : uint16_t
{
    KlyEvSyn = 0,
    KlyEvKey = 1,
    KlyEvRel = 2,
    KlyEvAbs = 3,
    KlyBtnMisc = 256,
    KlyBtnLeft = 272,
    KlyBtnTouch = 330,
    KlyAbsPressure = 24
};

// Status of a raw touch event.
enum KlyTouchStatus : int32_t
{
    KlyTouchPress = 0,
    KlyTouchMove = 1,
    KlyTouchRelease = 2,
    KlyTouchHover = 3,
    KlyTouchAppeared = 4,
    KlyTouchGone = 5
};

// Where a device's raw touch events go: the event id and the five values
// (display id, status, x, y, finger id).
class KlyTouchEventSink
{
public:
    virtual void publishTouch(uint32_t eventId, int32_t const values[5]) = 0;

protected:
    ~KlyTouchEventSink() {}
};

// Publishes raw touch events (group 11, receipt id = event id, five Int32)
// into an event system.
class KlyEventSystemTouchSink : public KlyTouchEventSink
{
public:
    explicit KlyEventSystemTouchSink(KlyEventSystem* events = nullptr) : m_events(events) {}
    void setEventSystem(KlyEventSystem* events) { m_events = events; }
    void publishTouch(uint32_t eventId, int32_t const values[5]) override;

private:
    KlyEventSystem* m_events;
};

// Calibration of a touch device: the display's size in pixels, the raw
// values at its edges and the move filter.
struct KlyTouchCalibration
{
    uint32_t width;
    uint32_t height;
    int32_t rawXRight;
    int32_t rawXLeft;
    int32_t rawYBottom;
    int32_t rawYTop;
    uint32_t minMoveDistance;
    uint32_t minMoveDelay;
};

// Scales a raw value between two edges onto 0 .. size - 1: the value at
// `low` gives 0, the one at `high` gives size (clamped to size - 1); edges
// may be swapped (the axis mirrors). Equal edges and a size of 0 give 0.
int32_t klyScaleTouch(int32_t raw, int32_t low, int32_t high, uint32_t size);

// A device node read on a core runtime's loop. The node is opened read-only
// and non-blocking when the device is made; descriptor -1 when it could not
// be (or the path is null).
class KlyInputDevice : public KlyInputDeviceBinding
{
public:
    // Records handed over per read.
    static constexpr unsigned kRecordsPerRead = 10;

    KlyInputDevice(uint32_t displayId, char const* path);
    ~KlyInputDevice() override;
    KlyInputDevice(KlyInputDevice const&) = delete;
    KlyInputDevice& operator=(KlyInputDevice const&) = delete;

    uint32_t getDisplayId() const override { return m_displayId; }
    // The core runtime whose work loop reads and whose event system gets
    // the events.
    void setCore(KlyCoreRuntime* core) override;
    // Registers the read task on the core's work loop ("Cannot start"
    // without a core or a descriptor).
    void start() override;
    // Removes the read task; nothing of the device runs afterwards. A
    // device that was never bound traces "no core to start".
    void stop() override;

    // Reads what the node holds now, up to ten records a read, and hands
    // every whole record to handleRecord. A read that is not a whole number
    // of records is traced and dropped. False once reading has ended: at
    // the end of input or after a read error the descriptor is closed.
    bool readEvents();
    int getDescriptor() const { return m_fd; }
    // Where published events go (the core's event system after setCore).
    void setSink(KlyTouchEventSink* sink) { m_sink = sink; }

    virtual void handleRecord(KlyEvdevRecord const& record) = 0;

protected:
    KlyTouchEventSink* sink() const { return m_sink; }

private:
    class ReadTask : public kly::Task
    {
    public:
        explicit ReadTask(KlyInputDevice& device) : m_device(device) {}
        void execute() override;
        unsigned kind() const override { return 6; }

    private:
        KlyInputDevice& m_device;
    };

    void closeDescriptor();
    // Ends reading without a word: the read task is removed when the device
    // runs, and a read that had begun has ended on return.
    void endReading();

    uint32_t m_displayId;
    int m_fd;
    kly::container::String m_path;
    KlyCoreRuntime* m_core;
    ReadTask m_task;
    std::atomic<bool> m_running;
    std::atomic<bool> m_reading;
    KlyEventSystemTouchSink m_coreSink;
    KlyTouchEventSink* m_sink;
};

// The touch variants' common part: contact state, scaling, move filter and
// publishing.
class KlyTouchScreen : public KlyInputDevice
{
public:
    KlyTouchScreen(uint32_t displayId, char const* path, uint32_t eventId, KlyTouchCalibration const& calibration);

    // Raw coordinates in; status 4 with the scaled position, once per
    // contact.
    void contactAppeared(int32_t x, int32_t y);
    // Status 5 with the scaled position when a contact is present.
    void contactGone(int32_t x, int32_t y);
    // One report (press, move, release or hover) for a present contact,
    // through the move filter.
    void sendEvent(int32_t x, int32_t y, uint32_t pressed);
    // The status of a report from the pressed state and the previous one,
    // which it then updates.
    int32_t touchStatus(uint32_t pressed);
    bool contactPresent() const { return m_contact; }
    uint32_t eventId() const { return m_eventId; }
    KlyTouchCalibration const& calibration() const { return m_calibration; }

private:
    // True when the report passes the move filter (and is remembered).
    bool updateCoordinates(int32_t status, int32_t x, int32_t y, unsigned now);
    void publish(int32_t status, int32_t x, int32_t y);

    bool m_contact;
    bool m_previousPressed;
    int32_t m_lastX;
    int32_t m_lastY;
    unsigned m_lastSendTime;
    bool m_sent;
    uint32_t m_eventId;
    KlyTouchCalibration m_calibration;
};

// Type 0: BTN_TOUCH, ABS code 3 as x and code 2 as y.
class KlySimpleTouchScreen : public KlyTouchScreen
{
public:
    using KlyTouchScreen::KlyTouchScreen;
    void handleRecord(KlyEvdevRecord const& record) override;

private:
    int32_t m_x = 0;
    int32_t m_y = 0;
    uint16_t m_pressed = 0;
    bool m_wasPressed = false;
};

// Type 1: ABS_X, ABS_Y and ABS_PRESSURE.
class KlyWVGATS : public KlyTouchScreen
{
public:
    using KlyTouchScreen::KlyTouchScreen;
    void handleRecord(KlyEvdevRecord const& record) override;

private:
    int32_t m_x = 0;
    int32_t m_y = 0;
    int32_t m_pressX = 0;
    int32_t m_pressY = 0;
    uint16_t m_pressure = 0;
    bool m_contactSent = false;
};

// The state of the variants that read pointer-like records: raw position
// (absolute axes set it, relative ones add), pressed state and whether the
// contact was sent.
class KlyPointerLikeScreen : public KlyTouchScreen
{
public:
    using KlyTouchScreen::KlyTouchScreen;

protected:
    int32_t m_x = 0;
    int32_t m_y = 0;
    uint16_t m_pressed = 0;
    bool m_contactSent = false;
};

// Type 2: BTN_MISC or BTN_LEFT, absolute or relative axes, clamped to the
// display.
class KlyPointerDevice : public KlyPointerLikeScreen
{
public:
    using KlyPointerLikeScreen::KlyPointerLikeScreen;
    void handleRecord(KlyEvdevRecord const& record) override;
};

// Type 3: BTN_MISC, BTN_LEFT or BTN_TOUCH; absolute or relative axes.
class KlyMixedInputTouchScreen : public KlyPointerLikeScreen
{
public:
    using KlyPointerLikeScreen::KlyPointerLikeScreen;
    void handleRecord(KlyEvdevRecord const& record) override;
};

// A device whose records are only traced (Debug).
class KlyEvDebug : public KlyInputDevice
{
public:
    using KlyInputDevice::KlyInputDevice;
    void handleRecord(KlyEvdevRecord const& record) override;
};

// A touch device of the types 0 to 3 on the memory manager; null for other
// types or without memory. Delete it with klyDeleteInputDevice.
KlyInputDevice* klyCreateTouchDevice(uint32_t type, uint32_t displayId, char const* path, uint32_t eventId,
                                     KlyTouchCalibration const& calibration);
KlyInputDevice* klyCreateEvDebug(uint32_t displayId, char const* path);
void klyDeleteInputDevice(KlyInputDevice* device);

#endif

#endif
