/*
 * Turns the contacts on a widget into path reactions by feeding their points to a stroke
 * classifier read from a gesture file. contactsChanged() drives a state machine: one contact
 * draws, lifting it ends a stroke, and then either a timer waits for the next stroke or
 * recognize() classifies what was drawn. Once the path is long enough a start is reported, and
 * that start is followed by one end: recognised or not recognised. Without a classifier contact
 * changes are ignored.
 */
#include <string.h>

#include "KlyCoreTimer.h"
#include "KlyResourcer.h"
#include "KlyWidgetSetTrace.h"
#include "gestures/KlyGestureRecognizers.h"
#include "gestures/KlyPathGestures.h"
#include "input/KlyInputManager.h"
#include "io/KlyRomMappedFile.h"
#include "memory/KlyUniquePtr.h"
#include "path/KlyPath.h"

using klygesture::magnitude;
using klygesture::RecognizerBase;
using kly::tracing::TraceLevelDebug;
using kly::tracing::TraceLevelError;

namespace {

// Recognises drawn paths of one or more strokes with the classifier of the
// view's gesture file.
class PathRecognizer : public RecognizerBase
{
public:
    // Waiting lies between two strokes of one path. Rejected lasts from a refused point until the
    // contact lifts or another one draws alone.
    enum State
    {
        Idle,
        Recording,
        Waiting,
        Rejected
    };

    PathRecognizer(KlyGestureRecognizerFactory* f, KlyWidgetModel* w, KlyPath const& path) : RecognizerBase(f, w)
    {
        m_minX = readOr(GesturePathMinXBox, 50);
        m_minY = readOr(GesturePathMinYBox, 50);
        KlyRomMappedFile file;
        if (!file.mapFile(path))
        {
            KLYWS_TRACE(KLY_WidgetSet_Gestures, TraceLevelError,
                        s.appendUTF8("[KlyPathGestureRecognizer::KlyPathGestureRecognizer] can't open input file ");
                        kly::container::String text; s.append(path.getString(text)));
            // Leaving early keeps m_classifier null, which is what contactsChanged() and the
            // destructor test for.
            return;
        }
        klypath::WordReader r(file.data(), file.size());
        klypath::Header h;
        if (!klypath::readHeader(r, h))
            return;
        m_strokeCount = h.strokeCount;
        m_strokeTimeout = h.strokeTimeout;
        // The classifier takes the reader after the header has been read from it, so this order
        // matters.
        m_classifier = kly::makeUnique<klypath::Classifier>(r, h.strokeCount);
    }
    ~PathRecognizer() override
    {
        // A path still open is reported as not recognised. resetPath() uses the classifier, hence
        // the second test.
        if (m_state != Idle && m_classifier)
            resetPath();
        // The timer's functor points to this object, so it must not stay pending after
        // destruction.
        cancelTimer();
    }

    void contactsChanged(GestureContactList const& contacts) override
    {
        if (!m_classifier)
            return;
        size_t n = contacts.size();
        // Null stands for no contact as well as for several; the branches below tell them apart by
        // n.
        GestureContact const* c = n == 1 ? contacts[0] : nullptr;
        switch (m_state)
        {
        case Idle:
            if (c != nullptr)
                startWith(*c);
            break;
        case Recording:
            if (c != nullptr && m_tracking && c->contactId == m_contact)
                addContactPoint(*c);
            else if (c != nullptr)
            {
                // Another contact has taken over: the old path ends before the new one begins.
                resetPath();
                startWith(*c);
            }
            else if (n >= 2)
            {
                // A second finger ends the path. From Idle, whichever finger remains then starts a
                // fresh one.
                resetPath();
                m_state = Idle;
            }
            else
            {
                // All contacts are up. With a stroke count of 2, the first lift gives 1 and waits;
                // the second gives 2 and classifies.
                ++m_strokesDone;
                if (m_strokesDone < m_strokeCount)
                {
                    m_state = Waiting;
                    startTimer();
                }
                else
                    recognize();
            }
            break;
        case Waiting:
            cancelTimer();
            // Points and stroke count are kept, so the next contact continues the same path as a
            // new stroke.
            m_classifier->newStroke();
            if (c != nullptr)
                startWith(*c);
            break;
        case Rejected:
            // Further moves of the refused contact are ignored.
            if (c != nullptr && !(m_tracking && c->contactId == m_contact))
            {
                resetPath();
                startWith(*c);
            }
            else if (n == 0)
            {
                resetPath();
                m_state = Idle;
            }
            break;
        }
    }

private:
    // Doesn't clear earlier points: callers that want a new path call resetPath() first, while
    // Waiting relies on them staying.
    void startWith(GestureContact const& c)
    {
        m_tracking = true;
        m_contact = c.contactId;
        // Set before the point is added, because addContactPoint() may change the state to
        // Rejected.
        m_state = Recording;
        addContactPoint(c);
    }

    void addContactPoint(GestureContact const& c)
    {
        if (m_classifier->addPoint(static_cast<uint32_t>(c.currentX), static_cast<uint32_t>(c.currentY)))
        {
            if (m_started)
                return;
            // Measured from where the contact was pressed, not from the path's first point, so a
            // path begun in mid-touch can start at once. Reaching the minimum on one axis is
            // enough.
            if (magnitude(c.currentX, c.startX) >= m_minX)
                m_xReached = true;
            if (magnitude(c.currentY, c.startY) >= m_minY)
                m_yReached = true;
            if (m_xReached || m_yReached)
            {
                m_started = true;
                react(GestureOnPathStart, nullptr, 0, false);
            }
            return;
        }
        if (m_started)
        {
            // Cleared here so that the later resetPath() doesn't report the same end again.
            m_started = false;
            react(GestureOnPathNotRecognized, nullptr, 0, false);
        }
        m_state = Rejected;
    }

    // Needs a classifier and leaves m_state alone, so callers set the next state themselves.
    void resetPath()
    {
        m_classifier->clearPoints();
        m_tracking = false;
        m_xReached = m_yReached = false;
        m_strokesDone = 0;
        cancelTimer();
        if (m_started)
        {
            m_started = false;
            react(GestureOnPathNotRecognized, nullptr, 0, false);
        }
    }

    void recognize()
    {
        // No start was reported for so short a path, so it ends without a reaction.
        if (!m_xReached && !m_yReached)
        {
            klyws::traceText(KLY_WidgetSet_Gestures, TraceLevelDebug,
                             "[KlyPathGestureRecognizer::recognize] path too short, ignoring");
        }
        else
        {
            uint32_t id = 0;
            if (m_classifier->recognize(id))
            {
                KLYWS_TRACE(KLY_WidgetSet_Gestures, TraceLevelDebug,
                            s.appendUTF8("[KlyPathGestureRecognizer::recognize] recognized gesture #");
                            s.append(static_cast<unsigned>(id)));
                int32_t args[1] = {static_cast<int32_t>(id)};
                react(GestureOnPath, args, 1, false);
                // m_contact still names the last drawing contact, even if the timer led here after
                // it lifted.
                if (m_factory->inputManager() != nullptr)
                    m_factory->inputManager()->stealInput(m_contact);
                // Keeps resetPath() from also reporting not recognised; a failed classification
                // leaves the flag set for just that.
                m_started = false;
            }
        }
        resetPath();
        m_state = Idle;
    }

    void startTimer()
    {
        KlyCoreTimer* t = m_factory->timer();
        if (t != nullptr)
            m_cookie = t->createTimer(m_strokeTimeout, KlyFunctor0<void>(this, &PathRecognizer::expired));
    }
    void cancelTimer()
    {
        if (m_cookie != 0 && m_factory->timer() != nullptr)
            m_factory->timer()->cancelTimer(m_cookie);
        m_cookie = 0;
    }
    void expired()
    {
        // This timer has fired, so there is nothing left to cancel. The strokes drawn so far are
        // classified, even if fewer than the file's count.
        m_cookie = 0;
        if (m_state == Waiting)
            recognize();
    }

    int32_t m_minX, m_minY;
    uint32_t m_strokeCount = 1, m_strokeTimeout = 0;
    kly::UniquePtr<klypath::Classifier> m_classifier;
    State m_state = Idle;
    bool m_tracking = false;
    uint32_t m_contact = 0;
    bool m_xReached = false, m_yReached = false, m_started = false;
    uint32_t m_strokesDone = 0;
    // 0 means that no timer is pending.
    uint32_t m_cookie = 0;
};

} // namespace

// Returns null without the path feature, a resourcer or the gesture file; otherwise the caller
// owns the result. A file that exists but can't be read still gives a recogniser, an inactive one.
KlyGestureRecognizer* klyCreatePathRecognizer(KlyGestureRecognizerFactory* factory, KlyWidgetModel* widget)
{
    if (factory->hasFeature(widget, GestureOnPath) == nullptr || factory->resourcer() == nullptr)
        return nullptr;
    KlyPath path(factory->resourcer()->getBasePath());
    path.toChild("gestures");
    path.toChild("path_gestures.bgf");
    if (!path.isFile())
    {
        KLYWS_TRACE(KLY_WidgetSet_Gestures, TraceLevelError,
                    s.appendUTF8("[KlyPathGestureRecognizer::create] can't load gestures: '");
                    kly::container::String text; s.append(path.getString(text)); s.appendUTF8("' is not a file."));
        return nullptr;
    }
    kly::UniquePtr<PathRecognizer> r = kly::makeUnique<PathRecognizer>(factory, widget, path);
    return r.release();
}
