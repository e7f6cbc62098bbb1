#ifndef KLY_SINGLE_INSTANCE_H
#define KLY_SINGLE_INSTANCE_H

#include "KlyExport.h"
#include "messenger/KlyMessenger.h"
#include "pd/KlyInstanceDetectorPD.h"

class KlyPluginLoader;
class KlyWorkLoop;

// The single-instance check of kly_main (bound on the Windows build). It
// asks the start-up configuration for the instance name
// (KLY_MID_STARTUP_CONFIG_REQUEST for KLY_MID_INSTANCE_NAME, receipt
// KLY_MID_STARTUP_CONFIG_RECEIPT) and holds the loader (KLY_MID_LOADER_HOLD)
// until it has the answer (KLY_MID_INSTANCE_NAME, then
// KLY_MID_STARTUP_CONFIG_DONE), opens the instance detector with that name
// and releases (KLY_MID_LOADER_RELEASE). When a later start of the program
// signals this one, it publishes KLY_MID_INSTANCE_SIGNALLED once the run has
// reached level 0 going up.
class KLY_EXPORT KlySingleInstance : public KlyMsgReceiver
{
public:
    KlySingleInstance();
    ~KlySingleInstance();

    // Takes the messenger and the main work loop from the loader and
    // subscribes; sends nothing yet.
    bool bind(KlyPluginLoader* loader);
    // Publishes the hold and the request. Called once the start-up
    // configuration listens for requests and the loader counts holds, so
    // that neither is lost.
    void start();
    void unbind();

    void HandleMessage(KlyMsgHandle message) override;
    uint16_t HandleRunlevel(uint16_t level, int8_t direction) override;

    // The detector's notification: another start of the program.
    void onOtherInstance();

    char const* getInstanceName() const { return m_name; }
    bool isFinished() const { return m_finished; }

private:
    void finish();
    void publish(uint32_t id);

    KlyMessenger* m_messenger;
    KlyPluginLoader* m_loader;
    char const* m_name;  // owned by the start-up configuration
    KlyWorkLoop* m_loop;
    bool m_running;
    bool m_signalPending;
    bool m_started;
    bool m_finished;
    KlyInstanceDetectorPD m_detector;
};

#endif
