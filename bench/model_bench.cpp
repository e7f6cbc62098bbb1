// 3D models: loading a 100k-triangle QW3D file through the reader (from a
// memory stream) against the baseline of reading the same bytes from the
// stream and copying its arrays into blocks of their own; and filling the
// traversal cache of that model against copying its sub-mesh matrices by
// hand. The reader should stay within 3x of the baseline.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "Qw3dWriter.h"
#include "container/KlyString.h"
#include "io/KlyMemoryStream.h"
#include "zorv/Allocator.h"
#include "zorv/ModelRenderer.h"
#include "zorv/QW3DReader.h"

namespace {

using zorvtest::Qw3dWriter;

// A sphere of about 100,000 triangles under one node.
std::vector<uint8_t> const& bigModel()
{
    static std::vector<uint8_t> bytes = [] {
        Qw3dWriter w;
        w.header(6, 3, 3);
        Qw3dWriter::MeshData d = Qw3dWriter::sphereMesh(224, 224); // 100,352 triangles
        w.table("MTBL", 1);
        w.mesh("Sphere", 1, d);
        w.end();
        w.table("MINC", 1);
        w.meshInstance("I", 2, 1, {});
        w.end();
        w.table("SCNC", 1);
        Qw3dWriter::NodeData n;
        n.object = 2;
        w.node("Root", 3, n);
        w.end();
        w.finish();
        return w.bytes;
    }();
    return bytes;
}

kly::utils::io::Memory* filledStream()
{
    kly::utils::io::Memory* s = new kly::utils::io::Memory(kly::container::String("big.qw3d"));
    s->open();
    s->write(bigModel().data(), static_cast<unsigned>(bigModel().size()), nullptr);
    return s;
}

void ReadThroughReader(benchmark::State& state)
{
    kly::utils::io::Memory* stream = filledStream();
    zorv::HeapAllocator heap;
    zorv::scenegraph::NameCounters counters;
    for (auto _ : state)
    {
        zorv::scenegraph::Scene* scene = zorv::scenegraph::Scene::create(heap, counters);
        kly::utils::io::ErrorCode e = zorv::QW3DReader::read(*stream, *scene, nullptr);
        benchmark::DoNotOptimize(e);
        zorv::scenegraph::Scene::destroy(scene);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bigModel().size()));
    delete stream;
}

// Baseline: the bytes read from the stream into one buffer, then the index
// and vertex arrays copied into blocks of their own, as any loader must.
void ReadBytesAndCopyArrays(benchmark::State& state)
{
    kly::utils::io::Memory* stream = filledStream();
    size_t size = bigModel().size();
    for (auto _ : state)
    {
        stream->seek(0, kly::utils::io::SeekBegin);
        unsigned char* buffer = static_cast<unsigned char*>(malloc(size));
        unsigned n = 0;
        stream->read(buffer, static_cast<unsigned>(size), &n);
        // The mesh record's arrays make up nearly all of the file.
        size_t arrays = size - 256;
        size_t half = arrays / 2;
        void* a = malloc(half);
        void* b = malloc(arrays - half);
        memcpy(a, buffer + 128, half);
        memcpy(b, buffer + 128 + half, arrays - half);
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        free(a);
        free(b);
        free(buffer);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
    delete stream;
}

void PrepareMeshUpload(benchmark::State& state)
{
    kly::utils::io::Memory* stream = filledStream();
    zorv::HeapAllocator heap;
    zorv::scenegraph::NameCounters counters;
    zorv::scenegraph::Scene* scene = zorv::scenegraph::Scene::create(heap, counters);
    zorv::QW3DReader::read(*stream, *scene, nullptr);
    auto* mesh = static_cast<zorv::scenegraph::Mesh*>(scene->findObject(zorv::scenegraph::KindMesh, "Sphere"));
    for (auto _ : state)
    {
        zorv::MeshData d;
        bool ok = zorv::ModelRenderer::prepareMesh(*mesh, true, heap, d);
        benchmark::DoNotOptimize(ok);
        zorv::ModelRenderer::releaseMeshData(d, heap);
    }
    zorv::scenegraph::Scene::destroy(scene);
    delete stream;
}

} // namespace

BENCHMARK(ReadThroughReader)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadBytesAndCopyArrays)->Unit(benchmark::kMillisecond);
BENCHMARK(PrepareMeshUpload)->Unit(benchmark::kMillisecond);
