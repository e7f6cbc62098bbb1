/*
 * Recognises hold, long hold, flick, pinch and rotate from the contact lists that a dispatcher
 * passes to contactsChanged(). The list shows just the fingers now down, so each recogniser keeps
 * its own state between calls and draws its conclusions from how the list changed: hold and flick
 * want one contact, pinch and rotate want two. Results go to the widget's script through react(),
 * with a float sent as its bits in the first argument. The functions at the end build a recogniser
 * when the widget has the matching feature.
 */
#include "gestures/KlyGestureRecognizers.h"

#include <math.h>
#include <string.h>

#include "KlyCoreTimer.h"
#include "gestures/KlyGestures.h"
#include "input/KlyInputManager.h"
#include "memory/KlyUniquePtr.h"
#include "system/KlyTime.h"

using klygesture::magnitude;
using klygesture::RecognizerBase;

namespace {

// Carries a float through the integer argument array without converting it: 1.0f becomes
// 0x3F800000. The call to react() must then pass true as its last argument. Copying with memcpy
// keeps within the aliasing rules.
int32_t floatBits(float f)
{
    int32_t bits = 0;
    memcpy(&bits, &f, 4);
    return bits;
}

// Straight-line distance; differences of 30 and 40 give 50.
float distance(int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    float dx = static_cast<float>(magnitude(x0, x1));
    float dy = static_cast<float>(magnitude(y0, y1));
    return sqrtf(dx * dx + dy * dy);
}

int32_t centre(int32_t a, int32_t b)
{
    // The sum is made in 64 bits so that it cannot overflow. Halves are cut towards zero: 3 and 6
    // give 4.
    return static_cast<int32_t>((static_cast<int64_t>(a) + b) / 2);
}

// Null when memory runs out, which the caller treats as having no such recogniser. Otherwise the
// caller owns the result.
template <typename T, typename... A>
KlyGestureRecognizer* make(A&&... args)
{
    kly::UniquePtr<T> r = kly::makeUnique<T>(std::forward<A>(args)...);
    return r.release();
}

// Hold and long hold: a contact that stays within 10 pixels of where it was
// first seen for the duration.
class HoldRecognizer : public RecognizerBase
{
public:
    // One class serves both gestures; the two positions choose which duration is read and which
    // reaction is called. The duration is read here once, so later changes to the property have no
    // effect.
    HoldRecognizer(KlyGestureRecognizerFactory* f, KlyWidgetModel* w, unsigned durationAt, unsigned reactionAt)
        : RecognizerBase(f, w), m_reaction(reactionAt)
    {
        m_duration = readOr(durationAt, 0);
    }
    // The timer's callback points at this object, so it must not outlive it.
    ~HoldRecognizer() override { cancel(); }

    void contactsChanged(GestureContactList const& contacts) override
    {
        if (contacts.size() != 1)
        {
            cancel();
            m_tracking = false;
            return;
        }
        GestureContact const* c = contacts[0];
        // The same contact again: it can lose its hold by moving but does not get a new timer.
        // After a hold fired or was cancelled, it takes another contact or a change in the number
        // of contacts to start again.
        if (m_tracking && c->contactId == m_contact)
        {
            // Either axis alone is enough, and the limit itself still counts as staying: 10 keeps
            // the hold, 11 cancels it.
            if (m_pending && (magnitude(c->currentX, m_anchorX) > 10 || magnitude(c->currentY, m_anchorY) > 10))
                cancel();
            return;
        }
        m_tracking = true;
        m_contact = c->contactId;
        m_anchorX = c->currentX;
        m_anchorY = c->currentY;
        cancel();
        KlyCoreTimer* timer = m_factory->timer();
        if (timer == nullptr)
            return;
        // A negative duration becomes 0 instead of a huge unsigned wait.
        m_cookie = timer->createTimer(m_duration < 0 ? 0u : static_cast<uint32_t>(m_duration),
                                      KlyFunctor0<void>(this, &HoldRecognizer::expired));
        // A cookie of 0 means that no timer was made, so there is nothing to cancel later.
        m_pending = m_cookie != 0;
    }

private:
    void cancel()
    {
        if (m_pending && m_factory->timer() != nullptr)
            m_factory->timer()->cancelTimer(m_cookie);
        m_pending = false;
        m_cookie = 0;
    }
    void expired()
    {
        // The timer is spent, so the state is cleared before the reaction and cancel() will not
        // use the old cookie. The reaction receives the anchor, not the finger's latest position.
        m_pending = false;
        m_cookie = 0;
        int32_t args[2] = {m_anchorX, m_anchorY};
        react(m_reaction, args, 2, false);
    }

    unsigned m_reaction;
    int32_t m_duration = 0;
    bool m_tracking = false;
    uint32_t m_contact = 0;
    int32_t m_anchorX = 0, m_anchorY = 0;
    bool m_pending = false;
    uint32_t m_cookie = 0;
};

// Times a single contact from when it is first seen alone and judges it when the list becomes
// empty. A second finger drops the attempt; when one of the two leaves, the other starts afresh
// from where it is then.
class FlickRecognizer : public RecognizerBase
{
public:
    FlickRecognizer(KlyGestureRecognizerFactory* f, KlyWidgetModel* w) : RecognizerBase(f, w)
    {
        m_maxTime = readOr(GestureFlickMaxTime, 400);
        m_minLength = readOr(GestureFlickMinLength, 100);
    }

    void contactsChanged(GestureContactList const& contacts) override
    {
        if (contacts.size() == 1)
        {
            GestureContact const* c = contacts[0];
            if (!(m_tracking && c->contactId == m_contact))
            {
                m_tracking = true;
                m_contact = c->contactId;
                m_start = KlyTime::getCurrentTime();
                m_startX = c->currentX;
                m_startY = c->currentY;
            }
            // Remembered here because the list is already empty when the flick is judged.
            m_x = c->currentX;
            m_y = c->currentY;
            return;
        }
        if (contacts.size() > 1 || !m_tracking)
        {
            m_tracking = false;
            return;
        }
        m_tracking = false;
        evaluate();
    }

private:
    void evaluate()
    {
        // Unsigned subtraction stays right when the 32-bit count wraps: from 0xFFFFFFF0 to 0x10
        // gives 32.
        uint32_t elapsed = KlyTime::getCurrentTime() - m_start;
        // Compared in 64 bits, so a negative maximum refuses each flick instead of turning into a
        // very large limit.
        if (static_cast<int64_t>(elapsed) > m_maxTime)
            return;
        float dist = distance(m_x, m_y, m_startX, m_startY);
        // A flick needs a distance; the speed's denominators count at least 1.
        if (dist <= 0.0f || dist < static_cast<float>(m_minLength))
            return;
        float length = static_cast<float>(m_minLength < 1 ? 1 : m_minLength);
        float time = static_cast<float>(elapsed < 1 ? 1u : elapsed) / static_cast<float>(m_maxTime < 1 ? 1 : m_maxTime);
        // The speed is relative to the slowest flick allowed. With a minimum length of 100 and a
        // maximum time of 400, covering 200 in 200 gives (200 / 100) / (200 / 400) = 4, while 100
        // in 400 gives 1.
        float speed = (dist / length) / time;
        int32_t args[3] = {floatBits(speed), static_cast<int32_t>(static_cast<int64_t>(m_x) - m_startX),
                           static_cast<int32_t>(static_cast<int64_t>(m_y) - m_startY)};
        // Copied before the reaction, which can lead back into contactsChanged() and overwrite
        // m_contact.
        uint32_t contact = m_contact;
        react(GestureOnFlick, args, 3, true);
        if (m_factory->inputManager() != nullptr)
            m_factory->inputManager()->stealInput(contact);
    }

    int32_t m_maxTime, m_minLength;
    bool m_tracking = false;
    uint32_t m_contact = 0;
    uint32_t m_start = 0;
    int32_t m_startX = 0, m_startY = 0, m_x = 0, m_y = 0;
};

// Pinch and rotate: measured at the first notification with two contacts,
// started at the next one that passes the threshold.
class TwoContactRecognizer : public RecognizerBase
{
public:
    TwoContactRecognizer(KlyGestureRecognizerFactory* f, KlyWidgetModel* w, unsigned thresholdAt)
        : RecognizerBase(f, w)
    {
        m_threshold = readOr(thresholdAt, 0);
    }

    void contactsChanged(GestureContactList const& contacts) override
    {
        if (contacts.size() != 2)
        {
            // Whatever changed the number of contacts, the gesture is over. An end is reported
            // only if a start was.
            if (m_state != 0)
            {
                finish();
                m_state = 0;
            }
            return;
        }
        GestureContact const* p = contacts[0];
        GestureContact const* q = contacts[1];
        if (m_state == 0)
        {
            measureStart(*p, *q);
            m_state = 1;
            m_first = p->contactId;
            m_second = q->contactId;
        }
        else if (m_state == 1)
        {
            // One finger past the threshold is enough, so a pinch with one finger resting still
            // starts. The distance is taken from the finger's own press point, not from where it
            // was when measured.
            if (!passes(*p) && !passes(*q))
                return;
            begin(*p, *q);
            m_state = 2;
            KlyInputManager* input = m_factory->inputManager();
            if (input != nullptr)
            {
                // Both ids are copied so that p and q are not read after the first stealInput()
                // call.
                uint32_t a = p->contactId, b = q->contactId;
                input->stealInput(a);
                input->stealInput(b);
            }
        }
        else
        {
            // The contacts are matched by id because the list order can change. Swapping the two
            // would turn the angle between them by half a circle.
            GestureContact const* a = p->contactId == m_first ? p : (q->contactId == m_first ? q : nullptr);
            GestureContact const* b = p->contactId == m_second ? p : (q->contactId == m_second ? q : nullptr);
            if (a != nullptr && b != nullptr && a != b)
                update(*a, *b);
            else
            {
                // Two contacts, but not the same pair: the running gesture ends, and the new pair
                // is measured at the next notification.
                finish();
                m_state = 0;
            }
        }
    }

protected:
    // Called in this order: measureStart() for a new pair, begin() once past the threshold,
    // update() for later notifications, and end() only after begin(). As end() gets no contacts,
    // it has to report from stored values.
    virtual void measureStart(GestureContact const& p, GestureContact const& q) = 0;
    virtual void begin(GestureContact const& p, GestureContact const& q) = 0;
    virtual void update(GestureContact const& p, GestureContact const& q) = 0;
    virtual void end() = 0;
    void setCentre(GestureContact const& p, GestureContact const& q)
    {
        m_centreX = centre(p.currentX, q.currentX);
        m_centreY = centre(p.currentY, q.currentY);
    }
    void report(unsigned position, float value)
    {
        int32_t args[3] = {floatBits(value), m_centreX, m_centreY};
        react(position, args, 3, true);
    }

    int32_t m_centreX = 0, m_centreY = 0;

private:
    bool passes(GestureContact const& c) const
    {
        // With a threshold of 0 the gesture starts at the notification after the measurement, even
        // if no finger has moved.
        return m_threshold == 0 ||
               distance(c.currentX, c.currentY, c.startX, c.startY) >= static_cast<float>(m_threshold);
    }
    void finish()
    {
        if (m_state == 2)
            end();
    }

    int32_t m_threshold;
    int m_state = 0;
    uint32_t m_first = 0, m_second = 0;
};

// Reports the distance between the fingers relative to the distance first measured: from 100 to
// 150 gives 1.5, and to 50 gives 0.5.
class PinchRecognizer : public TwoContactRecognizer
{
public:
    PinchRecognizer(KlyGestureRecognizerFactory* f, KlyWidgetModel* w) : TwoContactRecognizer(f, w, GesturePinchThreshold) {}

protected:
    void measureStart(GestureContact const& p, GestureContact const& q) override
    {
        m_startDistance = distance(p.currentX, p.currentY, q.currentX, q.currentY);
    }
    void begin(GestureContact const& p, GestureContact const& q) override
    {
        // A pinch measured from fingers on one point measures again.
        if (m_startDistance <= 0.0f)
            measureStart(p, q);
        m_distance = distance(p.currentX, p.currentY, q.currentX, q.currentY);
        // The fingers may still be on one point after measuring again; 1 stands for no change and
        // avoids a division by zero.
        m_ratio = m_startDistance > 0.0f ? m_distance / m_startDistance : 1.0f;
        setCentre(p, q);
        report(GestureOnPinchStart, m_ratio);
    }
    void update(GestureContact const& p, GestureContact const& q) override
    {
        float d = distance(p.currentX, p.currentY, q.currentX, q.currentY);
        if (d == m_distance)
            return;
        m_distance = d;
        // The first real distance becomes the base when the pinch began on one point. The ratio is
        // then 1, as it was at the start, so reports begin with the next change.
        if (m_startDistance <= 0.0f)
            m_startDistance = d;
        float r = m_distance / m_startDistance;
        if (r == m_ratio)
            return;
        m_ratio = r;
        setCentre(p, q);
        report(GestureOnPinchUpdate, m_ratio);
    }
    void end() override { report(GestureOnPinchEnd, m_ratio); }

private:
    float m_startDistance = 0.0f, m_distance = 0.0f, m_ratio = 1.0f;
};

class RotateRecognizer : public TwoContactRecognizer
{
public:
    RotateRecognizer(KlyGestureRecognizerFactory* f, KlyWidgetModel* w) : TwoContactRecognizer(f, w, GestureRotateThreshold) {}

    static float angleOf(GestureContact const& p, GestureContact const& q)
    {
        // Subtracting as unsigned wraps where signed arithmetic would overflow, which is
        // undefined.
        float dy = static_cast<float>(static_cast<int32_t>(static_cast<uint32_t>(p.currentY) - static_cast<uint32_t>(q.currentY)));
        float dx = static_cast<float>(static_cast<int32_t>(static_cast<uint32_t>(p.currentX) - static_cast<uint32_t>(q.currentX)));
        // The sign is flipped, so p at (0, 10) and q at (0, 0) give minus a quarter turn.
        return -atan2f(dy, dx);
    }

protected:
    void measureStart(GestureContact const& p, GestureContact const& q) override { m_startAngle = angleOf(p, q); }
    void begin(GestureContact const& p, GestureContact const& q) override
    {
        m_angle = angleOf(p, q);
        setCentre(p, q);
        report(GestureOnRotateStart, reported());
    }
    void update(GestureContact const& p, GestureContact const& q) override
    {
        float a = angleOf(p, q);
        // This is 0.9 degrees. The comparison is with the last angle reported, so a slow turn adds
        // up until it passes.
        if (fabsf(a - m_angle) < 0.015707964f)
            return;
        m_angle = a;
        setCentre(p, q);
        report(GestureOnRotateUpdate, reported());
    }
    void end() override { report(GestureOnRotateEnd, reported()); }

private:
    float reported() const
    {
        // Brings the turn into the range from -180 to 180 degrees, so crossing the seam of atan2f
        // causes no jump. A start of 3.0 and an angle of -3.0 differ by -6.0; adding a full circle
        // gives 0.283, about 16.2 degrees.
        float diff = m_angle - m_startAngle;
        return (diff - 6.2831855f * floorf((diff + 3.1415927f) / 6.2831855f)) * 180.0f / 3.1415927f;
    }

    float m_startAngle = 0.0f, m_angle = 0.0f;
};

} // namespace

KlyGestureRecognizer* klyCreateHoldRecognizer(KlyGestureRecognizerFactory* factory, KlyWidgetModel* widget)
{
    // One property stands for the whole feature, as the reaction belongs to GestureHold as well.
    if (factory->hasFeature(widget, GestureHoldDuration) == nullptr)
        return nullptr;
    return make<HoldRecognizer>(factory, widget, static_cast<unsigned>(GestureHoldDuration),
                                static_cast<unsigned>(GestureOnHold));
}

KlyGestureRecognizer* klyCreateLongHoldRecognizer(KlyGestureRecognizerFactory* factory, KlyWidgetModel* widget)
{
    if (factory->hasFeature(widget, GestureLongHoldDuration) == nullptr)
        return nullptr;
    // The same class as for hold, with its own duration and reaction, so a widget that has both
    // features runs two independent timers.
    return make<HoldRecognizer>(factory, widget, static_cast<unsigned>(GestureLongHoldDuration),
                                static_cast<unsigned>(GestureOnLongHold));
}

KlyGestureRecognizer* klyCreateFlickRecognizer(KlyGestureRecognizerFactory* factory, KlyWidgetModel* widget)
{
    if (factory->hasFeature(widget, GestureOnFlick) == nullptr)
        return nullptr;
    return make<FlickRecognizer>(factory, widget);
}

KlyGestureRecognizer* klyCreatePinchRecognizer(KlyGestureRecognizerFactory* factory, KlyWidgetModel* widget)
{
    // Tests the threshold's feature, which also carries the start, update and end reactions.
    if (factory->hasFeature(widget, GesturePinchThreshold) == nullptr)
        return nullptr;
    return make<PinchRecognizer>(factory, widget);
}

KlyGestureRecognizer* klyCreateRotateRecognizer(KlyGestureRecognizerFactory* factory, KlyWidgetModel* widget)
{
    if (factory->hasFeature(widget, GestureRotateThreshold) == nullptr)
        return nullptr;
    return make<RotateRecognizer>(factory, widget);
}
