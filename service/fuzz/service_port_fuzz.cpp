// Any bytes on a service-port connection: the first input byte picks the
// connection (0: the bytes go to the mapper as they are, id included; 1: a
// viewer, after id 1; 2: a report client, after id 5), the rest is sent,
// whatever comes back is read for a moment, then the client closes. The
// mapper, the remote frame buffer and the report service run on a loop
// thread over real loopback sockets, set up once; a test frame source keeps
// frames going while a viewer asks for them.
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "KlyInterfaceIds.h"
#include "KlyRemoteFramebufferImpl.h"
#include "KlyReportService.h"
#include "KlyServiceMapperImpl.h"
#include "container/KlyChunkArray.h"
#include "container/KlyChunkStringArray.h"
#include "pd/KlySocketServicePD.h"
#include "workloop/KlyWorkLoop.h"

namespace {

struct Port
{
    KlyWorkLoop loop;
    KlyServiceMapperImpl* mapper = nullptr;
    KlyRemoteFramebufferImpl* rfb = nullptr;
    KlyReportService* report = nullptr;
    std::thread frames;
    uint16_t port = 0;

    void onViewer(KlySocketServicePD* s) { rfb->attach(s); }
    void onReport(KlySocketServicePD* s)
    {
        report->attach(s, KlyReportService::DoneFunctor(static_cast<KlyServiceMapper*>(mapper), &KlyServiceMapper::release));
    }

    Port()
    {
        loop.Run("Main@KLY");
        std::atomic<bool> ready{false};
        struct Setup : kly::Task
        {
            Port& p;
            std::atomic<bool>& ready;
            Setup(Port& port, std::atomic<bool>& r) : p(port), ready(r) {}
            void execute() override
            {
                KlyServiceMapperImpl::Settings s;
                s.port = 0;
                s.idTimeoutMs = 50;
                p.mapper = new KlyServiceMapperImpl(p.loop, s);
                p.rfb = new KlyRemoteFramebufferImpl(*p.mapper, 200);
                p.report = new KlyReportService(nullptr, 50);
                p.mapper->registerHandler(KLY_SID_REMOTE_FRAMEBUFFER, KlyServiceHandler(&p, &Port::onViewer));
                p.mapper->registerHandler(KLY_SID_REPORT, KlyServiceHandler(&p, &Port::onReport));
                p.port = p.mapper->boundPort();
                ready = true;
            }
        } setup(*this, ready);
        loop.PerformTask(&setup, 16);
        while (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        frames = std::thread([this] {
            static uint8_t pixels[8 * 4 * 4];
            KlyChunkStringArray names;
            KlyChunkArray<uint32_t> quads;
            for (;;)
            {
                if (rfb->isRequested())
                {
                    KlyRemoteFrameInfo f;
                    f.width = 8;
                    f.height = 4;
                    f.stride = 32;
                    f.pixels = pixels;
                    rfb->sendFrame(7, f, names, quads);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        frames.detach();
    }
};

Port& port()
{
    static Port* p = new Port();  // lives for the whole run
    return *p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    Port& p = port();
    if (size == 0)
        return 0;
    std::vector<uint8_t> bytes;
    uint8_t kind = data[0] % 3;
    if (kind == 1)
        bytes = {0, 0, 0, KLY_SID_REMOTE_FRAMEBUFFER};
    else if (kind == 2)
        bytes = {0, 0, 0, KLY_SID_REPORT};
    bytes.insert(bytes.end(), data + 1, data + size);
    KlySocketServicePD client;
    client.setTimeouts(30, 200);
    if (!client.open("127.0.0.1", p.port))
        return 0;
    if (!bytes.empty())
        client.write(bytes.data(), static_cast<unsigned>(bytes.size()));
    unsigned char sink[4096];
    for (int i = 0; i < 4 && client.isOpen(); ++i)
        client.read(sink, sizeof(sink));
    client.close();
    // The service sees the close before the next input's connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 0;
}
