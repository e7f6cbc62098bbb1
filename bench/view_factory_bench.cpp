// View factory: loading and checking a generated 5 MB view file of 20,000
// classes against a raw pass that sums every byte of it; and resolving 1,000
// property references against the same look-ups in a
// std::unordered_map<std::string, ...>.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "KlyBinaryViewFactory.h"
#include "KlyViewFileWriter.h"

namespace {

unsigned const ClassCount = 20000;
unsigned const OwnProperties = 2;

// 200 root classes with 99 children each; every class has two own
// properties and a defaults stream that fills the file to about 5 MB.
std::vector<uint8_t> const& bigFile()
{
    static std::vector<uint8_t> file = [] {
        klytest::ViewFileWriter w;
        std::vector<uint8_t> defaults(240, 0x05);
        uint16_t root = 0;
        for (unsigned i = 0; i < ClassCount; ++i)
        {
            std::string name = "WidgetClass" + std::to_string(i);
            std::vector<std::string> own;
            for (unsigned k = 0; k < OwnProperties; ++k)
                own.push_back("property" + std::to_string(k) + "_" + std::to_string(i));
            bool isRoot = i % 100 == 0;
            if (isRoot)
                root = static_cast<uint16_t>(i);
            w.addClass(name, isRoot ? 0xFFFF : root, own, defaults);
        }
        return w.bytes();
    }();
    return file;
}

void BM_ViewFileLoad(benchmark::State& state)
{
    std::vector<uint8_t> const& file = bigFile();
    for (auto _ : state)
    {
        KlyBinaryViewFactory factory(file.data(), file.size(), 1, KlyBinaryViewFactory::SceneCallback());
        if (!factory.isValid())
            abort();
        benchmark::DoNotOptimize(factory.getWidgetClassCount());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_ViewFileLoad)->Unit(benchmark::kMillisecond);

// Baseline: one pass over the same bytes, summing them.
void BM_ViewFileByteSum(benchmark::State& state)
{
    std::vector<uint8_t> const& file = bigFile();
    for (auto _ : state)
    {
        uint32_t sum = 0;
        for (uint8_t b : file)
            sum += b;
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_ViewFileByteSum)->Unit(benchmark::kMillisecond);

// 1,000 references to properties of the big file's classes, every one found
// among its class's own names.
struct References
{
    References() : factory(bigFile().data(), bigFile().size(), 1, KlyBinaryViewFactory::SceneCallback())
    {
        for (unsigned i = 0; i < 1000; ++i)
        {
            unsigned c = (i * 7919u) % ClassCount;
            typeNames.push_back("WidgetClass" + std::to_string(c));
            propertyNames.push_back("property" + std::to_string(i % OwnProperties) + "_" + std::to_string(c));
        }
        for (unsigned i = 0; i < 1000; ++i)
            refs.push_back(PropertyRef{typeNames[i].c_str(), 0xFFFF, propertyNames[i].c_str(), 0xFFFF});
        // The baseline's maps: class name -> index, and per class its own
        // property names -> index.
        for (unsigned c = 0; c < ClassCount; ++c)
        {
            classes[factory.getWidgetClassName(static_cast<uint16_t>(c))] = static_cast<uint16_t>(c);
            std::unordered_map<std::string, uint16_t> own;
            for (unsigned k = 0; k < OwnProperties; ++k)
            {
                uint16_t index = static_cast<uint16_t>(factory.getPropertyCount(static_cast<uint16_t>(c)) - OwnProperties + k);
                own[factory.getWidgetPropertyName(static_cast<uint16_t>(c), index)] = index;
            }
            properties.push_back(own);
        }
    }
    KlyBinaryViewFactory factory;
    std::vector<std::string> typeNames, propertyNames;
    std::vector<PropertyRef> refs;
    std::unordered_map<std::string, uint16_t> classes;
    std::vector<std::unordered_map<std::string, uint16_t>> properties;
};

References& references()
{
    static References r;
    return r;
}

void BM_ResolveProperties(benchmark::State& state)
{
    References& r = references();
    for (auto _ : state)
    {
        if (!r.factory.resolveProperties(r.refs.data(), static_cast<unsigned>(r.refs.size())))
            abort();
        benchmark::DoNotOptimize(r.refs.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(BM_ResolveProperties)->Unit(benchmark::kMicrosecond);

// Baseline: the same two look-ups per reference in std::unordered_map with
// std::string keys, writing the same indices.
void BM_ResolveUnorderedMap(benchmark::State& state)
{
    References& r = references();
    for (auto _ : state)
    {
        for (PropertyRef& ref : r.refs)
        {
            auto c = r.classes.find(ref.typeName);
            if (c == r.classes.end())
                abort();
            ref.typeIndex = c->second;
            auto p = r.properties[c->second].find(ref.propertyName);
            ref.propertyIndex = p != r.properties[c->second].end() ? p->second : 0xFFFF;
        }
        benchmark::DoNotOptimize(r.refs.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(BM_ResolveUnorderedMap)->Unit(benchmark::kMicrosecond);

} // namespace
