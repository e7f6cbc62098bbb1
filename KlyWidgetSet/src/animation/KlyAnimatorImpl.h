#ifndef KLY_ANIMATOR_IMPL_H
#define KLY_ANIMATOR_IMPL_H

#include <atomic>
#include <stdint.h>

#include "KlyAnimator.h"
#include "KlyWidgetLibraryRecords.h"
#include "memory/KlyGrowArray.h"

class KlyAnimationObject;
class KlyCoreContext;
class KlyCoreRuntime;
class KlyCoreTimer;
class KlyEventHandle;
class KlyParameterStackImpl;
class KlySceneRoot;
class KlyViewFactory;
class KlyWidgetModel;
struct KlyCreationRecord;
class KlyAnimatorImpl;

// Every animator of a plug-in, newest first. Animators are added while
// cores run (their scripts read the list), removed only when the plug-in
// goes away.
struct KlyAnimatorList
{
    std::atomic<KlyAnimatorImpl*> head{nullptr};
};

// The animator of one visual scene: one record per running or paused
// animation container, commands applied at the next processing step, a
// one-shot timer re-armed every period while something runs, and the
// container's reactions onPlay, onPause and onTerminate.
class KlyAnimatorImpl : public KlyAnimator
{
public:
    enum State : uint8_t
    {
        StateCreated = 0,
        StateForward = 1,
        StateBackward = 2,
        StatePaused = 3,
        StateStopped = 4
    };
    enum Op : uint8_t
    {
        OpCancel = 0,
        OpCancelEnd = 1,
        OpCancelReset = 2,
        OpSetTime = 4,
        OpPlay = 5,
        OpPause = 6,
        OpReverse = 7
    };

    // Binds the ten animation functions in the scene's core, subscribes the
    // processing-step marker and the scene widget's lifetime. `list` may be
    // null; the animator adds itself at its head.
    KlyAnimatorImpl(KlySceneRoot* scene, uint32_t periodMs, KlyAnimatorList* list);
    ~KlyAnimatorImpl() override;
    KlyAnimatorImpl(KlyAnimatorImpl const&) = delete;
    KlyAnimatorImpl& operator=(KlyAnimatorImpl const&) = delete;

    bool play(KlyWidgetModel* animation, CompletionCallback const& completion) override;
    bool cancel(KlyWidgetModel* animation) override;
    bool cancelEnd(KlyWidgetModel* animation) override;
    bool cancelReset(KlyWidgetModel* animation) override;
    void flushCommands() override;

    // The script functions' operations.
    bool reverse(KlyWidgetModel* animation);
    bool pause(KlyWidgetModel* animation);
    bool setTime(KlyWidgetModel* animation, int32_t time);
    bool running(KlyWidgetModel* animation);
    bool beyond(KlyWidgetModel* animation, int32_t time);
    bool before(KlyWidgetModel* animation, int32_t time);

    // The timer's due handler.
    void handleTimer();
    // Stops for good: timer, step marker, records (no reactions).
    void detach();

    uint32_t period() const { return m_period; }
    bool isDetached() const { return m_detached; }
    bool isTimerArmed() const { return m_timerArmed; }
    // Records alive (not yet swept).
    unsigned recordCount() const;
    KlySceneRoot* scene() const { return m_scene; }
    KlyAnimatorImpl* nextInList() const { return m_next; }
    // The animator whose scene holds the widget, searched from `self` and in
    // its list; null when none does.
    static KlyAnimatorImpl* forWidget(KlyAnimatorImpl* self, KlyWidgetModel* widget);

private:
    struct Command
    {
        uint8_t op;
        int32_t time;
    };
    struct Record
    {
        KlyAnimatorImpl* owner;
        Record* next;
        KlyWidgetModel* widget;
        CompletionCallback completion;
        uint8_t state;
        bool running;
        bool keep;
        bool dead;
        bool widgetGone;
        bool subscribed;
        kly::memory::GrowArray<Command> commands;
        bool started;
        uint32_t lastTick;
        uint32_t previousTick;
        int64_t pendingDelta;
        int32_t animationTime;
        int32_t direction;
        uint32_t advanceCount;
        uint32_t firstStepLimit;

        void destroyed(KlyEventHandle event);
    };

    bool isContainer(KlyWidgetModel* widget);
    KlyAnimationObject* animationOf(KlyWidgetModel* widget);
    Record* find(KlyWidgetModel* widget);
    // Finds or creates the record (created in `state`); null when memory
    // runs out.
    Record* obtain(KlyWidgetModel* widget, uint8_t state);
    bool queue(Record* record, uint8_t op, int32_t time = 0);
    bool exec(Record* record, uint32_t now);
    void apply(Record* record, Command const& command);
    void setRecordTime(Record* record, int32_t time);
    void terminate(Record* record, int32_t reason);
    bool timeStep();
    void sweep();
    void freeRecord(Record* record);
    void widgetDestroyed(Record* record);
    void sceneGone(KlyEventHandle event);
    void onStepMarker(KlyEventHandle event);
    KlyCoreTimer* timer();
    void arm();
    void cancelTimer();
    void callPlay(Record* record, bool forward);
    void callPause(Record* record);
    void callTerminate(Record* record, int32_t reason);
    void bindFunctions();

    KlySceneRoot* m_scene;
    KlyCreationRecord* m_record;
    KlyCoreContext* m_context;
    KlyCoreRuntime* m_core;
    KlyWidgetModel* m_sceneWidget;
    KlyViewFactory* m_factory;
    uint16_t m_containerType;
    PropertyRef m_onPlay, m_onPause, m_onTerminate;
    uint32_t m_timerId = 0;
    bool m_timerArmed = false;
    uint32_t m_now = 0;
    uint32_t m_period;
    Record* m_records = nullptr;
    Record* m_processing = nullptr;
    bool m_inTimeStep = false;
    bool m_flushAgain = false;
    bool m_idle = true;
    bool m_detached = false;
    KlyAnimatorList* m_list;
    KlyAnimatorImpl* m_next = nullptr;
};

#endif
