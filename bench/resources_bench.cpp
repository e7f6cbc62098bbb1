// Resource data on a cache hit and along a one-loader chain, and reading a
// types file of 10^4 records.
#include <benchmark/benchmark.h>

#include <vector>

#include "KlyResourceAlloc.h"
#include "KlyResourcerImpl.h"
#include "KlyTypeManagerImpl.h"
#include "KlyTypesFileWriter.h"

namespace {

// Adds no payload to the base class, so the timings show the cost of lookup and conversion calls
// and not of handling content.
class Data : public KlyResourceData
{
public:
    Data(unsigned short type, KlyResourceLoader* owner) : KlyResourceData(type, owner) {}
};

// A converter that ignores the content of its source and creates an empty Data of the type in
// target. It names itself as the owner, and deleteData is the counterpart that frees what load
// created.
class Loader : public KlyResourceLoader
{
public:
    KlyResourceDataRef& load(KlyResourceDataRef& out, KlyResourceDataRef const& source, unsigned& status) override
    {
        out.reset(klyres::createData<Data>(target, this));
        // Status 0 reports success; 3 tells the caller that no data object could be created.
        status = out.isNull() ? 3u : 0u;
        return out;
    }
    void deleteData(KlyResourceData* data) override { KlyResourceData::destroyAndFree(data); }
    unsigned short target = KLY_RESOURCE_NO_TYPE;
};

// One resource with source data attached and one loader that leads from source to target. The flag
// decides whether the target type gets a cache, which is the only difference between the two
// format benchmarks.
struct Setup
{
    explicit Setup(bool cached)
    {
        r.setTypeManager(&tm);
        r.addDerivedType(39, "source");
        r.addDerivedType(39, "target");
        source = r.findType("source");
        // The type number exists only once the type is registered, and load needs it, so it is set
        // before the loader is registered.
        loader.target = r.findType("target");
        r.registerLoader(&loader, source, loader.target);
        if (cached)
            r.configureCache(loader.target, 1000);
        resource = r.createResource(39, 65535);
        // The source data belongs to origin and not to the registered loader, which keeps the
        // attached data apart from converted data.
        r.attachResourceData(resource, KlyResourceDataRef(klyres::createData<Data>(source, &origin)));
    }
    ~Setup()
    {
        // loader and origin are destroyed before r, so the resource and the registration are given
        // up while both objects still exist.
        r.removeRef(resource);
        r.unregisterLoader(&loader);
    }

    KlyTypeManagerImpl tm;
    KlyResourcerImpl r{nullptr, 0};
    Loader loader;
    Loader origin;
    unsigned short source = 0;
    KlyResourceValue resource = 0;
};

void BM_FormatDataCacheHit(benchmark::State& state)
{
    Setup s(true);
    KlyResourceDataRef out;
    unsigned status = 0;
    // The first request does the conversion and fills the cache, so the loop below times hits
    // alone.
    s.r.getResourceFormatData(out, s.resource, s.loader.target, status);
    out.release();
    for (auto _ : state)
    {
        s.r.getResourceFormatData(out, s.resource, s.loader.target, status);
        benchmark::DoNotOptimize(out.get());
        out.release();
    }
}
BENCHMARK(BM_FormatDataCacheHit);

void BM_FormatDataOneLoaderChain(benchmark::State& state)
{
    Setup s(false);
    KlyResourceDataRef out;
    unsigned status = 0;
    for (auto _ : state)
    {
        // Nobody keeps the result, so every request converts again.
        s.r.getResourceFormatData(out, s.resource, s.loader.target, status);
        benchmark::DoNotOptimize(out.get());
        out.release();
    }
}
BENCHMARK(BM_FormatDataOneLoaderChain);

void BM_TypesFile10000Records(benchmark::State& state)
{
    klytest::TypesFileWriter w;
    // Each turn writes two records, a resource type and a list of it: 200 and 201 for i = 0, up to
    // 10198 and 10199. That makes the 10,000 items reported at the end.
    for (unsigned i = 0; i < 5000; ++i)
    {
        w.resource(200 + 2 * i, "resource_type_" + std::to_string(i));
        w.list(201 + 2 * i, 200 + 2 * i);
    }
    std::vector<uint8_t> bytes = w.bytes();
    for (auto _ : state)
    {
        // Each load needs a fresh type manager. The inner block ends while timing is paused, so
        // neither its constructor nor its destructor is counted.
        state.PauseTiming();
        {
            KlyTypeManagerImpl tm;
            state.ResumeTiming();
            bool ok = tm.loadTypesData(bytes.data(), static_cast<unsigned>(bytes.size()));
            benchmark::DoNotOptimize(ok);
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_TypesFile10000Records)->Unit(benchmark::kMillisecond);

} // namespace
