// The state-machine model reader: a checked walk over every machine, state,
// transition and mapping of a 10,000-state model against an unchecked walk
// of the same bytes; and a start-up to 65535 and back with KlyCore and the
// sample model against one no-op plug-in.
#include <benchmark/benchmark.h>

#include <string.h>
#include <filesystem>
#include <string>
#include <vector>

#include "../KlyCommon/loader/tests/KlyPluginTestSupport.h"
#include "KlyQwsmWriter.h"
#include "KlySampleModel.h"
#include "KlyStateMachineModel.h"
#include "main/KlyMain.h"

namespace {

// Walks one generated model twice, once through the reader's checked calls and once by raw
// offsets, and separately times whole program starts. The model bytes are built on first use and
// kept in a static, so both walks see the same data and neither times its creation. The start-up
// pair writes its configuration to a temporary folder before the loop and then calls run() once
// per iteration.
std::vector<uint8_t> const& model()
{
    static std::vector<uint8_t> bytes = [] {
        klytest::QwsmWriter w;
        w.stateMachines.push_back(klytest::QwsmWriter::wideMachine("Big", 10000, 3));
        for (uint32_t k = 0; k < 64; ++k)
        {
            klytest::QwsmWriter::KeyMapping m;
            m.keyId = k;
            m.behaviours = {{0, 1, 10, 0, 0}, {1, 1, 11, 800, 0}, {2, 1, 12, 500, 100}};
            w.keyMappings.push_back(m);
        }
        return w.bytes();
    }();
    return bytes;
}

uint32_t u32(unsigned char const* p)
{
    uint32_t v;
    // Copying the bytes avoids an unaligned or wrongly typed access, since fields can lie at any
    // address. The value is taken in the machine's own byte order.
    memcpy(&v, p, 4);
    return v;
}
uint16_t u16(unsigned char const* p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

void CheckedWalk(benchmark::State& state)
{
    std::vector<uint8_t> const& bytes = model();
    KlyStateMachineModel m(bytes.data(), bytes.size());
    for (auto _ : state)
    {
        uint64_t sum = 0;
        for (uint32_t id = 0; id < m.getStateMachineCount(); ++id)
        {
            KlyStateMachineInfo sm;
            if (m.readStateMachine(id, sm))
                sum += sm.rootState + sm.stateCount;
        }
        for (uint32_t s = 0; s < m.getStateCount(); ++s)
        {
            KlyStateInfo st;
            // An unreadable state is left out and the walk goes on with the next one.
            if (!m.readState(s, st))
                continue;
            sum += st.parent + st.flags;
            unsigned char const* at = st.transitions;
            for (uint32_t n = 0; n < st.transitionCount; ++n)
            {
                KlyTransitionInfo t;
                // Has to end the state's walk: the next transition is found only by adding this
                // one's size, which a failed read does not provide.
                if (!m.readTransitionAt(st, at, t))
                    break;
                // Forces the whole record to be produced; otherwise the compiler could drop the
                // fields that the sum does not use.
                benchmark::DoNotOptimize(t);
                sum += t.target + t.eventId + t.actionLength;
                at += t.size;
            }
        }
        for (uint32_t k = 0; k < m.getKeyMappingCount(); ++k)
        {
            uint32_t id = 0, press = 0, release = 0, n = 0;
            if (m.readKeyMapping(k, id, press, release, n))
                sum += id + n;
        }
        benchmark::DoNotOptimize(sum);
    }
}

// The same walk trusting every count and offset.
void UncheckedWalk(benchmark::State& state)
{
    std::vector<uint8_t> const& bytes = model();
    unsigned char const* d = bytes.data();
    uint16_t tableOffset = u16(d + 42), entries = u16(d + 44);
    // Indexed by kind, with the block offset in column 0 and the record count in column 1. A kind
    // missing from the file keeps the count 0, so its loop does not run.
    uint32_t tables[16][3] = {};
    for (uint32_t i = 0; i < entries; ++i)
    {
        // Entries are 12 bytes long: the kind in byte 0, the count at 4 and the block offset at 8.
        // The test on the kind keeps the writes inside the array.
        unsigned char const* e = d + tableOffset + 12 * i;
        if (e[0] < 16)
        {
            tables[e[0]][0] = u32(e + 8);
            tables[e[0]][1] = u32(e + 4);
        }
    }
    for (auto _ : state)
    {
        uint64_t sum = 0;
        // A block starts with the offset of its data, followed by one 32-bit offset per record.
        // For i = 2 the record's offset is read at block + 12 and added to that data offset.
        auto record = [&](int kind, uint32_t i) {
            unsigned char const* block = d + tables[kind][0];
            return d + u32(block) + u32(block + 4 + 4 * i);
        };
        for (uint32_t id = 0; id < tables[1][1]; ++id)
        {
            unsigned char const* r = record(1, id);
            sum += u32(r) + u32(r + 8);
        }
        for (uint32_t s = 0; s < tables[2][1]; ++s)
        {
            // The same fields into the same records as the checked walk.
            unsigned char const* r = record(2, s);
            KlyStateInfo st;
            st.parent = u32(r);
            st.descendantCount = u32(r + 4);
            st.flags = u16(r + 8);
            st.mediatorCount = r[10];
            st.popupStack = r[11];
            st.dialogId = u16(r + 12);
            st.transitionCount = u16(r + 14);
            // Either flag brings in both length fields, so the variable part starts at byte 20
            // instead of 16 even when only one code block follows.
            bool actions = (st.flags & 0x60) != 0;
            st.enterLength = actions ? u16(r + 16) : 0;
            st.exitLength = actions ? u16(r + 18) : 0;
            uint32_t at = actions ? 20 : 16;
            st.mediators = r + at;
            at += 4 * st.mediatorCount;
            st.enterCode = (st.flags & 0x20) ? r + at : nullptr;
            at += (st.flags & 0x20) ? st.enterLength : 0;
            st.exitCode = (st.flags & 0x40) ? r + at : nullptr;
            at += (st.flags & 0x40) ? st.exitLength : 0;
            // Transitions start at a multiple of four from the record's start. With flag 0x20, one
            // mediator and 5 bytes of enter code, at goes 20, 24, 29 and is rounded up to 32.
            at = (at + 3) & ~3u;
            st.transitions = r + at;
            sum += st.parent + st.flags;
            unsigned char const* t = st.transitions;
            for (uint32_t n = 0; n < st.transitionCount; ++n)
            {
                KlyTransitionInfo tr;
                tr.target = u32(t);
                tr.eventId = u32(t + 4);
                tr.groupId = u32(t + 8);
                tr.flags = u32(t + 12);
                uint32_t size = 16;
                // The optional lengths follow the 16 fixed bytes, and size moves on only for those
                // present. So the action's length is at 18 after a condition length, but at 16
                // without one.
                tr.conditionLength = (tr.flags & 0x100) ? u16(t + size) : 0;
                size += (tr.flags & 0x100) ? 2 : 0;
                tr.actionLength = (tr.flags & 0x200) ? u16(t + size) : 0;
                size += (tr.flags & 0x200) ? 2 : 0;
                tr.condition = (tr.flags & 0x100) ? t + size : nullptr;
                // The action follows the condition without padding. Given lengths 3 and 6, size is
                // 20, the condition is at 20 and the action at 23.
                tr.action = (tr.flags & 0x200) ? t + size + tr.conditionLength : nullptr;
                // Only the whole transition is padded: 20 + 3 + 6 = 29 becomes 32, the step to the
                // next one.
                tr.size = (size + tr.conditionLength + tr.actionLength + 3) & ~3u;
                benchmark::DoNotOptimize(tr);
                sum += tr.target + tr.eventId + tr.actionLength;
                t += tr.size;
            }
        }
        for (uint32_t k = 0; k < tables[13][1]; ++k)
        {
            unsigned char const* r = record(13, k);
            sum += u32(r) + u32(r + 12);
        }
        benchmark::DoNotOptimize(sum);
    }
}

std::string folder(char const* name)
{
    std::filesystem::path dir = std::filesystem::temp_directory_path() / name;
    // Clears what an earlier run left behind, so that old files cannot affect the start-up. The
    // two benchmarks use different names and do not disturb each other.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

class NoopPlugin : public KlyPlugin
{
public:
    uint32_t getInterfaceVersion() override { return KLY_PLUGIN_INTERFACE_VERSION; }
    uint32_t getInterfaceToken() override { return KLY_INTERFACE_TOKEN; }
    void setInterface(uint32_t, uint32_t, void*) override {}
    bool initialize() override { return true; }
    void shutdown() override {}
};
// One static object serves all the starts, which is why destroyNoop() must not delete it.
NoopPlugin g_noop;
KlyPlugin* createNoop(unsigned, char const* const*)
{
    return &g_noop;
}
void destroyNoop(KlyPlugin*) {}

void run(std::string const& config, KlyMainPluginParams plugin)
{
    KlyMainRomFSParams romfs = {0, nullptr, nullptr, nullptr};
    kly_main(romfs, plugin, kly::container::String(config.c_str()), KlyPath(), 0, nullptr);
}

void StartupWithCoreAndSample(benchmark::State& state)
{
    std::string dir = folder("kly_bench_core_sample");
    klytest::SampleModel sample;
    // The path must be set before write() puts the sample on disk. KlyCore is expected in the
    // directory of the benchmark program.
    sample.corePlugin = klytest::programDirectory() + klytest::separator() + "KlyCore";
    sample.write(dir);
    // No create or destroy function is passed here, unlike in the no-op benchmark.
    for (auto _ : state)
        run(dir + "/klyStartup.cfg", {nullptr, nullptr});
}

void StartupWithNoopPlugin(benchmark::State& state)
{
    std::string dir = folder("kly_bench_noop");
    klytest::StartupConfigWriter c;
    c.startup(65535, 101);
    c.writeFile(dir + "/klyStartup.cfg");
    for (auto _ : state)
        run(dir + "/klyStartup.cfg", {&createNoop, &destroyNoop});
}

} // namespace

BENCHMARK(CheckedWalk)->Unit(benchmark::kMicrosecond);
BENCHMARK(UncheckedWalk)->Unit(benchmark::kMicrosecond);
BENCHMARK(StartupWithCoreAndSample)->Unit(benchmark::kMillisecond);
BENCHMARK(StartupWithNoopPlugin)->Unit(benchmark::kMillisecond);
