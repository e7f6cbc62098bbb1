#ifndef KLY_MONITOR_SCRIPT_H
#define KLY_MONITOR_SCRIPT_H

// A monitor connection's byte stream for the tests and the fuzz target: the
// client's bytes are given up front, everything written is collected. A read
// past the script's end fails, as a closed connection does.

#include <stdint.h>
#include <string.h>

#include <vector>

#include "DpCore.h"
#include "KlyDatapoolAccessImpl.h"
#include "KlyDatapoolFileWriter.h"
#include "KlyInterfaceDoubles.h"
#include "KlyMonitorSession.h"
#include "KlyTypeManagerImpl.h"

namespace klytest {

class ScriptedMonitorChannel : public kly::service::MonitorChannel
{
public:
    ScriptedMonitorChannel() {}
    explicit ScriptedMonitorChannel(std::vector<uint8_t> const& bytes) : input(bytes) {}

    bool read(uint8_t* buffer, unsigned size) override
    {
        if (size > input.size() - position)
        {
            position = input.size();
            return false;
        }
        memcpy(buffer, input.data() + position, size);
        position += size;
        return true;
    }
    bool write(uint8_t const* data, unsigned size) override
    {
        if (failWrites)
            return false;
        output.insert(output.end(), data, data + size);
        return true;
    }
    // Runs every command of the script: false when one ended the connection.
    bool run(kly::service::MonitorCommands& commands)
    {
        while (position < input.size())
        {
            uint8_t command = input[position++];
            if (!commands.handle(command))
                return false;
        }
        return true;
    }

    std::vector<uint8_t> input;
    size_t position = 0;
    std::vector<uint8_t> output;
    bool failWrites = false;
};

// A model of id 77 with one core, over a real datapool of two contexts (1
// and 3): item 0 an unsigned 32-bit scalar holding 42, item 1 an int32
// scalar holding 7, both of context 1.
class MonitorModelDouble : public NullModelContext
{
public:
    uint32_t getModelId() override { return 77; }
    KlyDatapoolAccess* getDatapoolAccess() override { return access; }
    KlyDatapoolAccess* access = nullptr;
};

inline void monitorNoFileUsage(unsigned, int) {}

struct MonitorFixture
{
    MonitorFixture() : core(1, &types)
    {
        DatapoolDeclarationWriter declaration;
        declaration.addContext(1);
        declaration.addContext(3);
        declaration.addItem(declaration.addClass(3, DpCore::KindScalar, 0, 0));
        declaration.addItem(declaration.addClass(7, DpCore::KindScalar, 0, 0));
        declarationBytes = declaration.bytes();
        dp.loadDeclaration(declarationBytes.data(), static_cast<uint32_t>(declarationBytes.size()), &types, nullptr);
        DatapoolValueWriter values;
        values.identity = declaration.identity;
        values.contextId = 1;
        values.group().raw(0, 42).raw(1, 7);
        valueBytes = values.bytes();
        dp.loadValues(1, valueBytes.data(), static_cast<uint32_t>(valueBytes.size()), 0,
                      DpCore::FileUsageCallback(&monitorNoFileUsage), 0, true);
        model.access = &dp;
        core.context.modelContext = &model;
        table.addCore(&core);
    }
    ~MonitorFixture() { dp.unloadDeclaration(); }

    KlyTypeManagerImpl types;
    std::vector<uint8_t> declarationBytes;
    std::vector<uint8_t> valueBytes;
    KlyDatapoolAccessImpl dp;
    MonitorModelDouble model;
    StubCoreRuntime core;
    kly::service::MonitorModelTable table;
};

} // namespace klytest

#endif
