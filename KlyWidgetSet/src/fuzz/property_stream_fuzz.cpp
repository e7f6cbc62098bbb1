// Reads any bytes as a property-container stream over a constant-object
// table of any bytes into a mediator model of 16 properties, then uses every
// property: reads and writes of both forms, sizes, list operations,
// subscriptions, a step marker and an item change, execute and observe;
// finally destroys the model. Each input gets a core of its own (real type
// manager, interpreter and event system) and the memory manager must hold
// afterwards what it held before.
//
// Input layout:
//   bytes 0-1  stream length L (little-endian, cut to what is there)
//   L bytes    the stream
//   the rest   the constant-object table image: offset words from its
//              start, at most 16 objects, base = start of the image
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("vptr"))), apply_to = function)
#endif

#include <vector>

#include "KlyActionInterpreterImpl.h"
#include "KlyCoreContext.h"
#include "KlyFakeTypeManager.h"
#include "KlyInterfaceDoubles.h"
#include "KlyMediatorModel.h"
#include "KlyPropertyContainerFactory.h"
#include "KlyTypeManagerImpl.h"
#include "container/KlyString.h"
#include "events/KlyInternalEventSystem.h"
#include "memory/KlyMemoryManager.h"
#include "report/KlyReport.h"
#include "types/KlyType.h"
#include "types/KlyTypeIds.h"

namespace {

void dropReport(KlyReportMsgData const&) {}

unsigned g_sink = 0;

void publish(KlyInternalEventSystemImpl& events, unsigned group, unsigned event)
{
    KlyEventTractor* record = events.Create(events, group, event, event);
    if (record == nullptr)
        return;
    KlyEvent ev(record);
    events.Publish(ev, nullptr);
    events.DecrementRef(*record);
    events.DeliverEvents();
}

void exercise(KlyMediatorModel& model, KlyCoreContext* c, uint16_t i)
{
    uint32_t type = model.getPropertyType(c, i);
    uint8_t buffer[16] = {0};
    for (uint32_t size : {1u, 2u, 4u, 8u})
        if (model.readValue(c, i, type, buffer, size) == KlyPropertyStatus::OK)
            g_sink += buffer[0];
    // The object form takes an object of the property's type.
    bool isResource = false;
    KlyPropertyContainerImpl::resourceManager(c, type, isResource);
    if (KlyPropertyContainerImpl::baseType(c, type) == KLY_TYPE_STRING)
    {
        kly::container::String text;
        model.readObject(c, i, type, &text);
    }
    else if (isResource)
    {
        KlyResourceHandle handle;
        model.readObject(c, i, type, &handle);
    }
    else
    {
        uint64_t bits = 0;
        model.readObject(c, i, type, &bits);
    }
    uint32_t size = 0;
    model.getValueSize(c, i, type, size);
    uint32_t length = 0;
    if (model.getListLength(c, i, length) == KlyPropertyStatus::OK)
        g_sink += length;
    for (uint32_t p = 0; p < 3; ++p)
    {
        model.readListValue(c, i, p, 7, buffer, 4);
        model.readListValue(c, i, p, 11, buffer, sizeof buffer);
        model.getListElementSize(c, i, p, 11, size);
    }
    int32_t v = 3;
    model.writeValue(c, i, 7, &v, 4);
    model.writeValue(c, i, 11, "fz", 3);
    model.appendListValue(c, i, 7, &v, 4);
    model.insertListValue(c, i, 1, 7, &v, 4);
    model.writeListValue(c, i, 0, 7, &v, 4);
    model.appendListValue(c, i, 11, "x", 2);
    model.removeListElements(c, i, 0, 1);
    model.execute(c, i);
    model.observe(c, i, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    static bool once = [] {
        KlyReport::setReporterCallback(KlyReporterFunctor(&dropReport));
        return true;
    }();
    (void)once;
    if (size < 2)
        return 0;
    size_t streamLength = data[0] | (static_cast<size_t>(data[1]) << 8);
    if (streamLength > size - 2)
        streamLength = size - 2;
    // Exact-size copies, so any read past either part is caught.
    std::vector<uint8_t> stream(data + 2, data + 2 + streamLength);
    std::vector<uint8_t> image(data + 2 + streamLength, data + size);
    unsigned long long before = KlyMemoryManager::getSysMemSize();
    {
        KlyTypeManagerImpl types;
        klytest::CountingResourceMgr images;
        types.setResourceManager("image", &images);
        klytest::StubCoreRuntime runtime(1, &types);
        runtime.running = true;
        KlyInternalEventSystemImpl events(false);
        events.SetTypeManager(types);
        KlyCoreContext* c = &runtime.context;
        c->internalEventSystem = &events;
        KlyActionInterpreterImpl* interpreter = new KlyActionInterpreterImpl(*c);
        interpreter->setInstructionBudget(2000);
        c->actionInterpreter = interpreter;
        {
            uint16_t const count = 16;
            KlyMediatorModel model(1, KlyPropertyContainerImpl::allocateRecords(count), count);
            uint32_t objects = static_cast<uint32_t>(image.size() / 4);
            if (objects > 16)
                objects = 16;
            uint8_t const* base = image.empty() ? nullptr : image.data();
            KlyConstantObjectTable table(base, base, objects, base != nullptr ? base + image.size() : nullptr);
            KlyPropertyContainerFactory factory(c, table);
            uint8_t const* cursor = stream.empty() ? nullptr : stream.data();
            if (cursor != nullptr)
                factory.interpretStream(model, &cursor, static_cast<uint32_t>(stream.size()));
            int calls = 0;
            for (uint16_t i = 0; i < count; ++i)
                model.subscribe(c, i, 1000 + i, KlyFunctor0<void>::fromCallable([&calls]() { ++calls; }), false);
            for (uint16_t i = 0; i < count; ++i)
                exercise(model, c, i);
            publish(events, 5, 1);
            publish(events, 4, 1);
            publish(events, 2, 1);
            for (uint16_t i = 0; i < count; i += 2)
                model.removeObserver(c, i, 1000 + i);
            g_sink += static_cast<unsigned>(calls);
            model.destroyProperties(c);
        }
        publish(events, 5, 1);
        delete interpreter;
        c->actionInterpreter = nullptr;
        c->internalEventSystem = nullptr;
        if (images.overReleased())
            abort();
    }
    if (KlyMemoryManager::getSysMemSize() != before)
        abort();
    return 0;
}

#if defined(__clang__)
#pragma clang attribute pop
#endif
