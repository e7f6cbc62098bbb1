/*
 * Reads Linux input-event descriptors on a core's work loop and turns their records into touch
 * events. start registers a read task; each run passes whole records from readEvents to the
 * variant's handleRecord and registers the task again while the device runs. The touch variants
 * gather key and axis state until an EV_SYN record, then report through contactAppeared, sendEvent
 * and contactGone, which scale the position and publish through the sink. setCore has to come
 * before start, because the loop comes from the core. Stopping clears the running flag first and
 * then waits for a read in progress.
 */
#include "KlyEvdevDevices.h"

#if !defined(_WIN32)

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <new>

#include "KlyCoreRuntime.h"
#include "KlyDisplayManagerTraceChannels.h"
#include "events/KlyEvent.h"
#include "events/KlyInternalEventSystem.h"
#include "io/KlyByteReader.h"
#include "memory/KlyMemoryManager.h"
#include "system/KlyTime.h"
#include "workloop/KlyWorkLoop.h"

using kly::container::String;
using kly::utils::io::ByteReader;
using namespace kly::tracing;

namespace {

unsigned const kTouchGroup = 11;
unsigned const kInt32Type = 7;
unsigned const kReadPriority = 16;

void add(String& s, char const* text)
{
    s.appendUTF8(text != nullptr ? text : "");
}
void add(String& s, String const& text)
{
    s.append(text);
}
void add(String& s, int32_t v)
{
    s.append(static_cast<int>(v));
}
void add(String& s, uint32_t v)
{
    s.append(static_cast<unsigned>(v));
}

template <typename... A>
void trace(unsigned level, A const&... parts)
{
    // Tested before the string is built, so a disabled level costs no formatting; the caller still
    // evaluates the arguments.
    if (!KLY_InputDevice.isEnabled(level))
        return;
    String s;
    // A braced initializer runs its elements from left to right, which keeps the parts in order.
    // The leading 0 keeps the array from being empty when there are no parts.
    int unused[] = {0, (add(s, parts), 0)...};
    (void)unused;
    TraceServer::trace(KLY_InputDevice, level, s);
}

void traceHex(unsigned level, char const* prefix, uint32_t code, int32_t value)
{
    if (!KLY_InputDevice.isEnabled(level))
        return;
    String s;
    s.appendUTF8(prefix);
    // Hexadecimal numbers append with their "0x".
    s.hexadecimal = true;
    s.append(static_cast<unsigned>(code));
    // Switched back so that the value after the code is written in decimal.
    s.hexadecimal = false;
    s.appendUTF8(" ");
    s.append(static_cast<int>(value));
    TraceServer::trace(KLY_InputDevice, level, s);
}

// The state is 0 or 0xFFFF. A held key that repeats (value 2) returns current, so 0xFFFF stays
// 0xFFFF and no release is seen.
int32_t pressedOf(int32_t value, uint16_t current)
{
    // 1 pressed, 0 released; autorepeat (2) and others change nothing.
    return value == 1 ? 0xFFFF : (value == 0 ? 0 : current);
}

// Relative motion accumulates, saturating at the Int32 range.
int32_t accumulate(int32_t base, int32_t delta)
{
    // Summed in 64 bits because the 32-bit sum could overflow: INT32_MAX plus 1 is still exact
    // here and then returns as INT32_MAX.
    int64_t sum = static_cast<int64_t>(base) + delta;
    if (sum > INT32_MAX)
        return INT32_MAX;
    if (sum < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(sum);
}

// The kernel writes records in the host's order, the byte reader reads
// little-endian numbers: the two agree on every build target.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "evdev records are read as little-endian");

// A word of the record's time, as wide as the build's long.
template <typename T>
bool readTimeWord(ByteReader& in, T& out)
{
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "time words of 32 or 64 bits");
    if constexpr (sizeof(T) == 8)
    {
        uint64_t v = 0;
        if (!in.readU64(v))
            return false;
        out = static_cast<T>(v);
        return true;
    }
    else
    {
        uint32_t v = 0;
        if (!in.readU32(v))
            return false;
        out = static_cast<T>(v);
        return true;
    }
}

// One record field by field: the time (seconds, microseconds), type, code
// and value. False, nothing consumed, when no whole record is left.
static_assert(sizeof(KlyEvdevRecord().input_event_sec) + sizeof(KlyEvdevRecord().input_event_usec) + 8 ==
                  sizeof(KlyEvdevRecord),
              "the fields read make up the whole record");
bool readRecord(ByteReader& in, KlyEvdevRecord& out)
{
    // Reads through a copy and moves the caller's reader on only when the last field was read,
    // which is what leaves it untouched on a short tail.
    ByteReader next = in;
    out = KlyEvdevRecord();
    if (!readTimeWord(next, out.input_event_sec) || !readTimeWord(next, out.input_event_usec) ||
        !next.readU16(out.type) || !next.readU16(out.code) || !next.readI32(out.value))
        return false;
    in = next;
    return true;
}

// Keeps a pixel position within 0 to size - 1: for a size of 800, -3 gives 0 and 800 gives 799.
// The test for size 0 comes first because size - 1 would wrap.
int32_t clampTo(int32_t v, uint32_t size)
{
    if (v < 0 || size == 0)
        return 0;
    if (static_cast<uint32_t>(v) >= size)
        return static_cast<int32_t>(size - 1);
    return v;
}

} // namespace

// ------------------------------------------------------------------ sink

void KlyEventSystemTouchSink::publishTouch(uint32_t eventId, int32_t const values[5])
{
    if (m_events == nullptr)
        return;
    KlyEventTractor* t = m_events->Create(*m_events, kTouchGroup, eventId, eventId);
    if (t == nullptr)
        return;
    KlyEventHandle owned = KlyEventHandle::adopt(t);
    KlyEvent e(t);
    // Stops at the first value that leaves the event invalid, and the check below then keeps a
    // partly filled event from being published. The five values go out in the order in which
    // KlyTouchScreen::publish lays them out.
    for (unsigned i = 0; i < 5 && e.isValid(); ++i)
        m_events->AppendValue(e, kInt32Type, &values[i], 4);
    if (e.isValid())
        m_events->Publish(e, nullptr);
}

// --------------------------------------------------------------- scaling

int32_t klyScaleTouch(int32_t raw, int32_t low, int32_t high, uint32_t size)
{
    // Differences in 64 bits: edges far apart cannot overflow, and equal
    // edges (no span) give 0 instead of a division by zero.
    int64_t span = static_cast<int64_t>(high) - low;
    if (span == 0 || size == 0)
        return 0;
    // The edges may be given in reverse, for an axis that runs against the display: with low 4000,
    // high 0 and size 800, raw 1000 gives -3000 / -4000 * 800 = 600. The added 0.5 makes the cut
    // to an integer below round to the nearest pixel.
    float v = 0.5f + static_cast<float>(static_cast<int64_t>(raw) - low) / static_cast<float>(span) *
                         static_cast<float>(size);
    // Clamped before the conversion, so that it is always defined.
    if (!(v >= 0.0f))
        return 0;
    // A touch exactly on the high edge gets here: for a size of 800 it gives 800.5, one past the
    // last pixel, and becomes 799.
    if (v >= static_cast<float>(size))
        return static_cast<int32_t>(size - 1);
    return static_cast<int32_t>(v);
}

// --------------------------------------------------------------- device

KlyInputDevice::KlyInputDevice(uint32_t displayId, char const* path)
    : m_displayId(displayId), m_fd(-1), m_core(nullptr), m_task(*this), m_running(false), m_reading(false),
      m_sink(nullptr)
{
    if (path != nullptr)
    {
        m_path.appendUTF8(path);
        // Non-blocking because readEvents reads until nothing is left; a blocking read would hold
        // up the work loop's thread when the queue runs empty.
        m_fd = ::open(path, O_RDONLY | O_NONBLOCK);
    }
    if (m_fd < 0)
    {
        // The object stays usable as a closed device: start refuses a negative descriptor, and
        // readEvents returns false for it.
        m_fd = -1;
        trace(TraceLevelError, "[KlyInputDevice::KlyInputDevice] open failed with ", m_path);
        return;
    }
    // The queries fail on pipes and under emulators: zeros and "Unknown"
    // are traced then.
    int version = 0;
    if (::ioctl(m_fd, EVIOCGVERSION, &version) < 0)
        version = 0;
    // The driver packs its version as major, minor and patch in 16, 8 and 8 bits: 0x010001 is
    // traced as 1.0.1.
    trace(TraceLevelInfo, "Input driver version is ", static_cast<uint32_t>(version >> 16), ".",
          static_cast<uint32_t>((version >> 8) & 0xFF), ".", static_cast<uint32_t>(version & 0xFF));
    struct input_id id;
    memset(&id, 0, sizeof id);
    if (::ioctl(m_fd, EVIOCGID, &id) < 0)
        memset(&id, 0, sizeof id);
    trace(TraceLevelInfo, "Input device ID: bus ", static_cast<uint32_t>(id.bustype), " vendor ",
          static_cast<uint32_t>(id.vendor), " product ", static_cast<uint32_t>(id.product), " version ",
          static_cast<uint32_t>(id.version));
    char name[256] = "Unknown";
    if (::ioctl(m_fd, EVIOCGNAME(sizeof(name) - 1), name) < 0)
        strcpy(name, "Unknown");
    // A name as long as the space offered may arrive without its terminator, so the byte held back
    // from the query ends it.
    name[sizeof(name) - 1] = 0;
    trace(TraceLevelInfo, "Input device name: ", name);
}

KlyInputDevice::~KlyInputDevice()
{
    // Freeing is not a stop: a device no core was bound to says nothing
    // here.
    endReading();
    // Closed after the loop has let go of the descriptor: the system may give the same number to
    // the next open, and the loop would then be watching a stranger's file.
    closeDescriptor();
}

void KlyInputDevice::closeDescriptor()
{
    // May run twice, since readEvents closes on an error or end of input and the destructor closes
    // again. The -1 set below makes the second call do nothing.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void KlyInputDevice::setCore(KlyCoreRuntime* core)
{
    m_core = core;
    // The device's own sink follows the core's event system, and a null core clears it. The sink
    // in use changes only when none was set or it was this one, so a sink supplied from elsewhere
    // survives a change of core.
    m_coreSink.setEventSystem(core != nullptr ? core->getEventSystem() : nullptr);
    if (m_sink == nullptr || m_sink == &m_coreSink)
        m_sink = core != nullptr ? &m_coreSink : nullptr;
}

void KlyInputDevice::start()
{
    KlyWorkLoop* loop = m_core != nullptr ? m_core->getWorkLoop() : nullptr;
    if (loop == nullptr || m_fd < 0)
    {
        trace(TraceLevelError, "[KlyInputDevice::start] Cannot start");
        return;
    }
    // Set before the registration: the loop may run the task on its own thread before SetReadTask
    // returns, and a task that finds the flag down neither reads nor registers again.
    m_running.store(true);
    if (!loop->SetReadTask(m_fd, &m_task, kReadPriority))
    {
        // Taken back so that a later stop does not try to remove a registration that was never
        // made.
        m_running.store(false);
        trace(TraceLevelError, "[KlyInputDevice::start] Cannot start");
    }
}

void KlyInputDevice::stop()
{
    // A device that was never bound (its display has no core, or it was
    // made after the binding) never ran.
    if (m_core == nullptr)
    {
        trace(TraceLevelError, "[KlyInputDevice::start] no core to start");
        return;
    }
    endReading();
}

// Shared by stop and the destructor, and harmless to repeat. It must not be called from within the
// device's own read, for instance by a sink: m_reading stays set until execute ends, so the wait
// below would never finish.
void KlyInputDevice::endReading()
{
    // The flag first: a read task that runs now does not register again.
    // RemoveReadTask from another thread returns once the loop left its
    // wait, with the registration and the task's queued entries gone.
    // The core is only asked for its loop while the device runs: a stopped
    // device may outlive its core (the sub-plug-in frees its devices after
    // the cores are gone).
    bool wasRunning = m_running.exchange(false);
    KlyWorkLoop* loop = wasRunning && m_fd >= 0 && m_core != nullptr ? m_core->getWorkLoop() : nullptr;
    if (loop != nullptr)
        loop->RemoveReadTask(m_fd, &m_task);
    // A read that had begun before the flag fell ends before stop returns.
    while (m_reading.load())
        ::usleep(1000);
}

void KlyInputDevice::ReadTask::execute()
{
    KlyInputDevice& d = m_device;
    // Marked before the flag is looked at (both sequentially consistent):
    // either this read sees the stop, or stop waits for it.
    d.m_reading.store(true);
    if (d.m_running.load())
    {
        // False means that the descriptor was closed. Dropping the flag prevents a new
        // registration and lets a later stop skip the loop.
        if (!d.readEvents())
            d.m_running.store(false);
        KlyWorkLoop* loop = d.m_core != nullptr ? d.m_core->getWorkLoop() : nullptr;
        // The flag is tested again because a stop may have come in during the read. The task has
        // to register after each run to be called for further input.
        if (d.m_running.load() && loop != nullptr)
            loop->SetReadTask(d.m_fd, this, kReadPriority);
    }
    // Has to stay the last access to the device: once the flag falls, the thread waiting in
    // endReading goes on and may destroy it.
    d.m_reading.store(false);
}

// Returns true while the descriptor is worth watching, including when there is nothing to read,
// and false once it is closed.
bool KlyInputDevice::readEvents()
{
    if (m_fd < 0)
        return false;
    // Sized to a whole number of records, so a full buffer does not cut one in two.
    unsigned char bytes[kRecordsPerRead * sizeof(KlyEvdevRecord)];
    for (;;)
    {
        ssize_t n = ::read(m_fd, bytes, sizeof bytes);
        if (n < 0)
        {
            int error = errno;
            if (error == EINTR)
                continue;
            // The queue is empty, which is the normal end of a run and not a failure.
            if (error == EAGAIN || error == EWOULDBLOCK)
                return true;
            trace(TraceLevelError, "Error reading EvDev input! errno=", static_cast<int32_t>(error));
            closeDescriptor();
            return false;
        }
        // A pipe reports this once its writers have closed it. The descriptor would stay readable
        // from then on, so watching it further would wake the loop again and again.
        if (n == 0)
        {
            trace(TraceLevelInfo, "[KlyInputDevice::readEvents] end of input, reading stopped: ", m_path);
            closeDescriptor();
            return false;
        }
        if (static_cast<size_t>(n) % sizeof(KlyEvdevRecord) != 0)
        {
            trace(TraceLevelError, "Error reading EvDev input! read ", static_cast<int32_t>(n), ", expected multiple of ",
                  static_cast<uint32_t>(sizeof(KlyEvdevRecord)));
            // The whole chunk is dropped, including any complete records in it, but the descriptor
            // stays open and the next run reads on.
            return true;
        }
        ByteReader in(bytes, static_cast<size_t>(n));
        KlyEvdevRecord record;
        while (readRecord(in, record))
            handleRecord(record);
        // A short read means that the queue was emptied, which saves another call. A full buffer
        // may have left records behind, so the loop reads again.
        if (static_cast<size_t>(n) < sizeof bytes)
            return true;
    }
}

// ------------------------------------------------------------ touch screen

KlyTouchScreen::KlyTouchScreen(uint32_t displayId, char const* path, uint32_t eventId,
                               KlyTouchCalibration const& calibration)
    : KlyInputDevice(displayId, path), m_contact(false), m_previousPressed(false), m_lastX(0), m_lastY(0),
      m_lastSendTime(0), m_sent(false), m_eventId(eventId), m_calibration(calibration)
{
}

void KlyTouchScreen::publish(int32_t status, int32_t x, int32_t y)
{
    // This is the layout of a touch event's values: display, status, x, y and a constant 0.
    // Without a sink the event is dropped.
    int32_t values[5] = {static_cast<int32_t>(getDisplayId()), status, x, y, 0};
    if (KlyTouchEventSink* s = sink())
        s->publishTouch(m_eventId, values);
}

void KlyTouchScreen::contactAppeared(int32_t x, int32_t y)
{
    trace(TraceLevelDebug, "[KlyTouchScreen::contactAppeared] x=", x, ", y=", y);
    if (m_contact)
    {
        trace(TraceLevelError, "[KlyTouchScreen::contactAppeared] Contact already present, ignoring.");
        return;
    }
    // Takes raw coordinates and scales them here, as sendEvent does. The scaled position and the
    // time become the reference from which updateCoordinates measures the next move.
    m_lastX = klyScaleTouch(x, m_calibration.rawXLeft, m_calibration.rawXRight, m_calibration.width);
    m_lastY = klyScaleTouch(y, m_calibration.rawYTop, m_calibration.rawYBottom, m_calibration.height);
    m_lastSendTime = KlyTime::getCurrentTime();
    m_sent = true;
    publish(KlyTouchAppeared, m_lastX, m_lastY);
    m_contact = true;
}

// The touch variants that end a contact send a report with pressed 0 before this call. That
// matters because m_previousPressed is not reset here: without it, the next contact would start
// with a move instead of a press.
void KlyTouchScreen::contactGone(int32_t x, int32_t y)
{
    trace(TraceLevelDebug, "[KlyTouchScreen::contactGone] x=", x, ", y=", y);
    if (!m_contact)
    {
        trace(TraceLevelError, "[KlyTouchScreen::contactGone] Contact already gone, ignoring.");
        return;
    }
    m_lastX = klyScaleTouch(x, m_calibration.rawXLeft, m_calibration.rawXRight, m_calibration.width);
    m_lastY = klyScaleTouch(y, m_calibration.rawYTop, m_calibration.rawYBottom, m_calibration.height);
    m_lastSendTime = KlyTime::getCurrentTime();
    m_sent = true;
    publish(KlyTouchGone, m_lastX, m_lastY);
    // From here on sendEvent ignores reports until contactAppeared is called again.
    m_contact = false;
}

// Derives the status from this report and the previous one: pressed values 0, 1, 1, 0 on a new
// device give hover, press, move, release. Each call advances the history, so it has to be called
// exactly once per report.
int32_t KlyTouchScreen::touchStatus(uint32_t pressed)
{
    bool p = pressed != 0;
    bool q = m_previousPressed;
    m_previousPressed = p;
    if (p)
        return q ? KlyTouchMove : KlyTouchPress;
    return q ? KlyTouchRelease : KlyTouchHover;
}

bool KlyTouchScreen::updateCoordinates(int32_t status, int32_t x, int32_t y, unsigned now)
{
    // Only moves and hovers are filtered. A press or release passes however soon or near it comes,
    // so the receiver does not miss a change of state.
    if (status == KlyTouchMove || status == KlyTouchHover)
    {
        // Elapsed time as an unsigned difference: the clock may wrap.
        bool early = m_sent && now - m_lastSendTime < m_calibration.minMoveDelay;
        int64_t dx = static_cast<int64_t>(x) - m_lastX, dy = static_cast<int64_t>(y) - m_lastY;
        int64_t d = m_calibration.minMoveDistance;
        // One axis is enough: with a distance of 5 and the last point at (100, 100), (104, 104) is
        // too near while (105, 100) passes. A distance of 0 lets every position through.
        bool far = (dx < 0 ? -dx : dx) >= d || (dy < 0 ? -dy : dy) >= d;
        // A dropped report leaves the last position and time alone, so slow motion adds up: in
        // steps of 3 from 100 with a distance of 5, 103 is dropped but 106 is sent, provided the
        // delay has passed.
        if (early || !far)
        {
            trace(TraceLevelDebug, "[KlyTouchScreen::updateCoordinates] filtered out: touchMove/touchProximityMove, ",
                  "x ", x, "y ", y);
            return false;
        }
    }
    m_lastX = x;
    m_lastY = y;
    m_lastSendTime = now;
    m_sent = true;
    return true;
}

void KlyTouchScreen::sendEvent(int32_t x, int32_t y, uint32_t pressed)
{
    // Returns before touchStatus, so reports outside a contact do not alter the press history.
    if (!m_contact)
    {
        trace(TraceLevelError, "[KlyTouchScreen::sendEvent] Contact unknown, ignoring.");
        return;
    }
    trace(TraceLevelDebug, "[KlyTouchScreen::sendEvent] ", x, " ", y, " ", pressed);
    // Without a move delay the time of a report is never looked at.
    unsigned now = m_calibration.minMoveDelay != 0 ? KlyTime::getCurrentTime() : 0;
    int32_t sx = klyScaleTouch(x, m_calibration.rawXLeft, m_calibration.rawXRight, m_calibration.width);
    int32_t sy = klyScaleTouch(y, m_calibration.rawYTop, m_calibration.rawYBottom, m_calibration.height);
    // Taken before the filter so that the press history advances even when the report itself is
    // dropped.
    int32_t status = touchStatus(pressed);
    trace(TraceLevelDebug, "[KlyTouchScreen::sendEvent] transformedX=", sx, ", transformedY=", sy, ", status=",
          status);
    if (!updateCoordinates(status, sx, sy, now))
        return;
    publish(status, sx, sy);
    trace(TraceLevelDebug, "[KlyTouchScreen::sendEvent] sent: ", " s:", status, " x:", sx, " y:", sy);
}

// --------------------------------------------------------------- variants

void KlySimpleTouchScreen::handleRecord(KlyEvdevRecord const& r)
{
    if (r.type == KlyEvKey && r.code == KlyBtnTouch)
        m_pressed = static_cast<uint16_t>(pressedOf(r.value, m_pressed));
    else if (r.type == KlyEvAbs && r.code == 3)
        m_x = r.value;
    else if (r.type == KlyEvAbs && r.code == 2)
        m_y = r.value;
    else if (r.type == KlyEvSyn)
    {
        // sendEvent needs a contact, so the contact is opened before it and closed after it. A
        // touch held for one more report and then lifted gives appeared, press, move, release,
        // gone, with the move subject to the filter.
        bool pressed = m_pressed != 0;
        bool changed = pressed != m_wasPressed;
        if (changed && pressed)
            contactAppeared(m_x, m_y);
        m_wasPressed = pressed;
        sendEvent(m_x, m_y, m_pressed);
        if (changed && !pressed)
            contactGone(m_x, m_y);
    }
}

void KlyWVGATS::handleRecord(KlyEvdevRecord const& r)
{
    if (r.type == KlyEvAbs)
    {
        // Pressure is limited to 16 bits instead of merely cast: 0x10000 would be cut to 0 and
        // look like a lifted finger.
        if (r.code == 0)
            m_x = r.value;
        else if (r.code == 1)
            m_y = r.value;
        else if (r.code == KlyAbsPressure)
            m_pressure = static_cast<uint16_t>(r.value < 0 ? 0 : (r.value > 0xFFFF ? 0xFFFF : r.value));
        else
            trace(TraceLevelWarning, "[KlyWVGATS::readEvents] unhandled EV_ABS: ", static_cast<uint32_t>(r.code),
                  " value: ", static_cast<int32_t>(r.value));
        trace(TraceLevelDebug, "[KlyWVGATS::readEvents] EV_ABS update: ", m_x, ", ", m_y, " x ",
              static_cast<uint32_t>(m_pressure));
        return;
    }
    if (r.type != KlyEvSyn)
    {
        trace(TraceLevelWarning, "[KlyWVGATS::readEvents] unhandled event: ", static_cast<uint32_t>(r.type), " code: ",
              static_cast<uint32_t>(r.code), " value: ", static_cast<int32_t>(r.value));
        return;
    }
    // This variant has no key for touching; any pressure above 0 counts as pressed.
    if (m_pressure != 0)
    {
        if (!m_contactSent)
        {
            contactAppeared(m_x, m_y);
            m_contactSent = true;
        }
        sendEvent(m_x, m_y, m_pressure);
        // Remembered for the release, which is reported at the last position that had pressure.
        // Coordinates that arrive together with pressure 0 are not used.
        m_pressX = m_x;
        m_pressY = m_y;
    }
    else
    {
        // Sent while the contact still exists, so that the release goes out before the contact is
        // reported gone.
        sendEvent(m_pressX, m_pressY, 0);
        if (m_contactSent)
        {
            contactGone(m_pressX, m_pressY);
            m_contactSent = false;
        }
    }
}

namespace {

// The records of the pointer-like devices other than EV_SYN: the pressing
// keys (BTN_MISC, BTN_LEFT and, with touchKey, BTN_TOUCH), relative axes
// that add, absolute axes that set; other codes and types are traced at
// Debug. False for EV_SYN, which the caller turns into a report.
bool pointerRecord(KlyEvdevRecord const& r, bool touchKey, int32_t& x, int32_t& y, uint16_t& pressed)
{
    switch (r.type)
    {
    case KlyEvSyn:
        return false;
    case KlyEvKey:
        // The accepted keys share one state, so the latest press or release among them decides it.
        if (r.code == KlyBtnMisc || r.code == KlyBtnLeft || (touchKey && r.code == KlyBtnTouch))
            pressed = static_cast<uint16_t>(pressedOf(r.value, pressed));
        else
            trace(TraceLevelDebug, "Received: EV_KEY  with code ", static_cast<uint32_t>(r.code));
        return true;
    case KlyEvAbs:
        if (r.code == 0)
            x = r.value;
        else if (r.code == 1)
            y = r.value;
        else
            trace(TraceLevelDebug, "Received: EV_ABS with code ", static_cast<uint32_t>(r.code));
        return true;
    case KlyEvRel:
        if (r.code == 0)
            x = accumulate(x, r.value);
        else if (r.code == 1)
            y = accumulate(y, r.value);
        else
            trace(TraceLevelDebug, "Received: EV_REL with code ", static_cast<uint32_t>(r.code));
        return true;
    default:
        trace(TraceLevelDebug, "Received: type ", static_cast<uint32_t>(r.type), " with code ",
              static_cast<uint32_t>(r.code));
        return true;
    }
}

} // namespace

void KlyPointerDevice::handleRecord(KlyEvdevRecord const& r)
{
    if (pointerRecord(r, false, m_x, m_y, m_pressed))
        return;
    KlyTouchCalibration const& c = calibration();
    // Only the reported copies are limited to the display; m_x and m_y keep their full values.
    int32_t x = clampTo(m_x, c.width), y = clampTo(m_y, c.height);
    // The first report makes the contact; a pointer never loses it.
    if (!m_contactSent)
    {
        // Opened whether or not a button is down. As the contact then stays, motion with the
        // button up passes sendEvent and goes out as hover.
        contactAppeared(x, y);
        m_contactSent = true;
    }
    sendEvent(x, y, m_pressed);
}

void KlyMixedInputTouchScreen::handleRecord(KlyEvdevRecord const& r)
{
    if (pointerRecord(r, true, m_x, m_y, m_pressed))
        return;
    // Only negative values are cut here. The upper limit comes from klyScaleTouch, which holds the
    // scaled result to size - 1.
    int32_t x = m_x < 0 ? 0 : m_x, y = m_y < 0 ? 0 : m_y;
    if (m_pressed != 0)
    {
        if (!m_contactSent)
            contactAppeared(x, y);
        sendEvent(x, y, m_pressed);
        m_contactSent = true;
    }
    else
    {
        // The release has to come before contactGone, after which sendEvent would ignore it.
        sendEvent(x, y, 0);
        if (m_contactSent)
            contactGone(x, y);
        m_contactSent = false;
    }
}

// Only traces the records; it opens no contact and publishes nothing.
void KlyEvDebug::handleRecord(KlyEvdevRecord const& r)
{
    static char const* const kAxes[6] = {"X ", "Y ", "Z ", "RX ", "RY ", "RZ "};
    char const* prefix = "[KlyEvDebug::readEvents] ";
    int32_t v = r.value;
    if (r.type == KlyEvSyn)
        trace(TraceLevelDebug, prefix, "EV_SYN");
    else if (r.type == KlyEvKey)
        trace(TraceLevelDebug, prefix, "EV_KEY Id: ", static_cast<uint32_t>(r.code), " status ", v);
    else if (r.type == KlyEvRel || r.type == KlyEvAbs)
    {
        char const* kind = r.type == KlyEvRel ? "EV_REL " : "EV_ABS ";
        // The test also keeps the code within the six axis names. Pressure and other codes are
        // handled by the branches below.
        if (r.code < 6)
            trace(TraceLevelDebug, prefix, kind, kAxes[r.code], v);
        else if (r.type == KlyEvAbs && r.code == KlyAbsPressure)
            trace(TraceLevelDebug, prefix, "EV_ABS PRESSURE ", v);
        else
        {
            // Joined into one string because traceHex takes a single prefix.
            String head;
            head.appendUTF8(prefix);
            head.appendUTF8(kind);
            head.appendUTF8("OTHER: ");
            traceHex(TraceLevelDebug, head.getUTF8(), r.code, v);
        }
    }
    else
        trace(TraceLevelDebug, prefix, "Event: ", static_cast<uint32_t>(r.type), " Code: ",
              static_cast<uint32_t>(r.code), " Value:", v);
}

// ------------------------------------------------------------- creation

namespace {

template <typename T, typename... A>
KlyInputDevice* make(A const&... args)
{
    // The object is built in a block of the memory manager, so it has to be given back through
    // klyDeleteInputDevice. Null when no block is left.
    void* block = KlyMemoryManager::allocMem(sizeof(T));
    return block != nullptr ? new (block) T(args...) : nullptr;
}

} // namespace

// Null stands for an unknown type or a failed allocation only. A path that cannot be opened still
// gives a device, which traces the failure and is refused by start.
KlyInputDevice* klyCreateTouchDevice(uint32_t type, uint32_t displayId, char const* path, uint32_t eventId,
                                     KlyTouchCalibration const& c)
{
    switch (type)
    {
    case 0: return make<KlySimpleTouchScreen>(displayId, path, eventId, c);
    case 1: return make<KlyWVGATS>(displayId, path, eventId, c);
    case 2: return make<KlyPointerDevice>(displayId, path, eventId, c);
    case 3: return make<KlyMixedInputTouchScreen>(displayId, path, eventId, c);
    default: return nullptr;
    }
}

KlyInputDevice* klyCreateEvDebug(uint32_t displayId, char const* path)
{
    return make<KlyEvDebug>(displayId, path);
}

void klyDeleteInputDevice(KlyInputDevice* device)
{
    if (device == nullptr)
        return;
    // Placement new calls for destruction and release as separate steps. The destructor goes
    // first, as it ends the reading and closes the descriptor while the object's memory is still
    // valid.
    device->~KlyInputDevice();
    KlyMemoryManager::freeMem(device);
}

#endif
