#ifndef KLY_STARTUP_CONFIG_RECEIVER_H
#define KLY_STARTUP_CONFIG_RECEIVER_H

#include "KlyExport.h"
#include "messenger/KlyMessenger.h"
#include "startup/KlyStartupConfig.h"

class KlyPluginLoader;

// The start-up configuration as a receiver of the loader's messenger: it
// answers requests (KLY_MID_STARTUP_CONFIG_REQUEST) and takes part in every run-level step.
class KLY_EXPORT KlyStartupConfigReceiver : public KlyMsgReceiver
{
public:
    KlyStartupConfigReceiver(KlyPath const& basePath, KlyPathOverrideMap const* overrides);
    ~KlyStartupConfigReceiver();

    KlyStartupConfig& config() { return m_config; }

    // Takes the messenger from the loader and subscribes the system messages
    // and KLY_MID_STARTUP_CONFIG_REQUEST. False when the loader has no messenger for us.
    bool bind(KlyPluginLoader* loader);
    // Only when bound.
    void unbind();
    bool parse(kly::container::String const& path) { return m_config.parse(path); }
    // Only when bound.
    void executeInitActions();

    void HandleMessage(KlyMsgHandle message) override;
    uint16_t HandleRunlevel(uint16_t level, int8_t direction) override;

private:
    KlyStartupConfig m_config;
    KlyMessenger* m_messenger;
    KlyPluginLoader* m_loader;
};

#endif
