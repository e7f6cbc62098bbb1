/*
 * Tells whether another instance is running by means of a named event shared between processes. In
 * open, the process that creates the event is the first instance and can register it with the work
 * loop; a process that finds it already there signals it instead. That signal leads to onSignal in
 * the first instance, which runs the notification. close ends the registration and gives up the
 * event.
 */
#include "pd/KlyInstanceDetectorPD.h"

#include <windows.h>
#include "container/KlyString.h"
#include "memory/KlyMemoryManager.h"
#include "workloop/KlyWorkLoop.h"

KlyInstanceDetectorPD::KlyInstanceDetectorPD()
    : m_status(StatusNotOpen), m_event(nullptr), m_loop(nullptr), m_signalTask(*this)
{
}

KlyInstanceDetectorPD::~KlyInstanceDetectorPD()
{
    close();
}

bool KlyInstanceDetectorPD::open(kly::container::String const& name, KlyWorkLoop* loop,
                                 KlyFunctor0<void> const& notification)
{
    if (m_status != StatusNotOpen)
        return false;

    // The event's name: the text with every backslash made a slash (a
    // backslash would name a kernel namespace), in UTF-16.
    kly::container::String eventName(name);
    eventName.replaceUnicode('\\', '/');
    unsigned units = eventName.getLengthUTF16() + 1;
    unsigned short* wide =
        static_cast<unsigned short*>(KlyMemoryManager::allocMem(units * static_cast<unsigned>(sizeof(unsigned short))));
    if (wide == nullptr)
        return false;
    eventName.toUTF16(wide, units);

    // The event is manual-reset, so it stays signalled until onSignal resets it.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, reinterpret_cast<wchar_t const*>(wide));
    // CreateEventW returns a valid handle for an existing event too, so only the error code tells
    // the cases apart. It is read before freeMem could change it.
    DWORD error = GetLastError();
    KlyMemoryManager::freeMem(wide);
    if (event == nullptr)
        return false;
    m_event = event;

    if (error == ERROR_ALREADY_EXISTS)
    {
        m_status = StatusOtherInstanceRunning;
        SetEvent(event);
        return true;
    }
    m_status = StatusFirstInstance;
    m_loop = loop;
    if (loop != nullptr && !notification.isEmpty())
    {
        m_notification = notification;
        loop->SetHandle(m_event, &m_signalTask, 0);
    }
    return true;
}

// On the loop thread, after a later instance signalled the event. A
// registration fires once, so the event is registered again.
void KlyInstanceDetectorPD::onSignal()
{
    if (m_event == nullptr)
        return;
    // Resetting before the notification keeps a signal that arrives while it runs; that signal
    // fires once the event is registered again.
    ResetEvent(static_cast<HANDLE>(m_event));
    m_notification();
    // Both are tested again because the notification may have called close.
    if (m_loop != nullptr && m_event != nullptr)
        m_loop->SetHandle(m_event, &m_signalTask, 0);
}

void KlyInstanceDetectorPD::close()
{
    m_status = StatusNotOpen;
    if (m_loop != nullptr)
    {
        // The loop has to let go of the event before its handle is closed.
        if (m_event != nullptr)
            m_loop->RemoveHandle(m_event);
        m_loop = nullptr;
    }
    if (m_event != nullptr)
    {
        CloseHandle(static_cast<HANDLE>(m_event));
        m_event = nullptr;
    }
}
