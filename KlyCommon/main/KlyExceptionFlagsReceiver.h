#ifndef KLY_EXCEPTION_FLAGS_RECEIVER_H
#define KLY_EXCEPTION_FLAGS_RECEIVER_H

// The crash-handler flags receiver of kly_main (Windows build): KLY_MID_EXCEPTION_FLAGS
// with an Int32 at index 0 replaces the crash handler's configuration flags.
#if defined(_WIN32)

#include "KlyExport.h"
#include "messenger/KlyMessenger.h"

class KlyPluginLoader;

class KLY_EXPORT KlyExceptionFlagsReceiver : public KlyMsgReceiver
{
public:
    KlyExceptionFlagsReceiver();
    ~KlyExceptionFlagsReceiver();

    bool bind(KlyPluginLoader* loader);
    void unbind();
    void HandleMessage(KlyMsgHandle message) override;

private:
    KlyMessenger* m_messenger;
    KlyPluginLoader* m_loader;
};

#endif
#endif
