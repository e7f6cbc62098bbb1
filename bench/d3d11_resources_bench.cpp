// Resource work of the Direct3D 11 back-end against the same work done by
// hand on the device: buffer updates and atlas uploads through command
// buffers against direct Map calls (both end in a read-back, so the GPU work
// is done), and getting an existing pipeline state against hashing its
// description. Windows builds; run under wine with a window:
//   tools/wine-window-test.sh build/windows-x86_64/bin/d3d11_resources_bench.exe
#include <string.h>

#include <vector>

#include "D3dStateDescriptions.h"
#include "D3dTestDisplay.h"
#include "KlyMiniBench.h"
#include "ZorvTestAllocator.h"
#include "datastore/D3d11DataStore.h"
#include "rendercontext/RenderContextImpl.h"
#include "zorv/Command.h"

using namespace zorv::d3d11;

namespace {

// One measured iteration of the buffer benchmarks makes 1,000 updates of 256 bytes and one of the
// atlas benchmarks 100 uploads of 256 x 256 bytes, so a reported time covers the whole batch plus
// one read-back, not a single update.
constexpr uint32_t kBufferBytes = 256;
constexpr uint32_t kBufferUpdates = 1000;
constexpr uint32_t kAtlasSize = 256;
constexpr uint32_t kAtlasUploads = 100;

// One device, data store and the resources the benchmarks use, made once.
struct Rig
{
    zorvd3dtest::TestDisplay display{64, 64};
    zorvtest::GuardedAllocator allocator;
    // The renderer's frame memory: a bump allocator rewound every frame.
    zorv::HeapAllocator heap;
    // Built on heap, so heap must stay declared before it: members are constructed in declaration
    // order.
    zorv::LinearAllocator frame{heap};
    RenderContextImpl* context = nullptr;
    DataStore* store = nullptr;
    // The buffer now being recorded. run() destroys it and makes another, so read this member
    // again after each run() instead of keeping a copy of the pointer.
    zorv::CommandBuffer* commands = nullptr;
    zorv::BufferRecord* buffer = nullptr;
    ID3D11Buffer* plainBuffer = nullptr;
    zorv::TextureRecord* atlas = nullptr;
    ID3D11Texture2D* plainAtlas = nullptr;
    std::vector<uint8_t> updates;
    std::vector<uint8_t> atlasPixels;
    PipelineStateEntry* pipeline = nullptr;
    PipelineStateDescription description;
    // The description points at this array, so the array has to live as long as the description; a
    // copied Rig would still point at the elements of the first one.
    D3D11_INPUT_ELEMENT_DESC elements[2];

    Rig()
    {
        context = RenderContextImpl::create(allocator, &display);
        store = new DataStore(allocator);
        // The command buffer is allocated from frame, so the frame has to be open before create.
        frame.beginFrame();
        zorv::CommandBuffer::create(frame, commands);
        // Records into the command buffer, which is why run() follows before the store is asked
        // for resources.
        store->init(1u << 24, *commands, frame);
        run();
        updates.resize(static_cast<size_t>(kBufferBytes) * kBufferUpdates);
        // The cast keeps the low 8 bits of i * 7: byte 36 is 252, and byte 37 is 259 - 256 = 3.
        for (size_t i = 0; i < updates.size(); ++i)
            updates[i] = static_cast<uint8_t>(i * 7);
        atlasPixels.resize(static_cast<size_t>(kAtlasSize) * kAtlasSize * kAtlasUploads);
        for (size_t i = 0; i < atlasPixels.size(); ++i)
            atlasPixels[i] = static_cast<uint8_t>(i * 13);

        buffer = store->getBufferManager().createBuffer({zorv::kVertexBuffer, zorv::kBufferUsageDynamic, kBufferBytes},
                                                        nullptr, commands);
        zorv::TextureResourceKey const none = {0, 0};
        atlas = store->getTextureManager().create({kAtlasSize, kAtlasSize, 1, 1, kTextureDynamic, 0}, none, nullptr,
                                                  commands, nullptr);
        // The counterpart of the store's buffer, with the same size. Map with WRITE_DISCARD needs
        // dynamic usage together with CPU write access.
        context->createBuffer(nullptr, kBufferBytes, D3D11_BIND_VERTEX_BUFFER, D3D11_CPU_ACCESS_WRITE,
                              D3D11_USAGE_DYNAMIC, &plainBuffer);
        D3D11_TEXTURE2D_DESC t;
        // Leaves the fields not set below, such as the sample quality and the misc flags, at zero.
        memset(&t, 0, sizeof(t));
        t.Width = t.Height = kAtlasSize;
        // Direct3D 11 wants one mip level and one array slice for a dynamic texture; a MipLevels
        // of 0 would ask for a full chain.
        t.MipLevels = t.ArraySize = 1;
        t.Format = DXGI_FORMAT_R8_UNORM;
        t.SampleDesc.Count = 1;
        t.Usage = D3D11_USAGE_DYNAMIC;
        t.BindFlags = D3D11_BIND_SHADER_RESOURCE;
        t.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
        context->createTexture2D(t, nullptr, &plainAtlas);

        static char const vs[] = "float4 main(float2 p : POSITION) : SV_POSITION { return float4(p, 0.0, 1.0); }";
        static char const ps[] = "float4 main() : SV_TARGET { return float4(1.0, 1.0, 1.0, 1.0); }";
        ProgramResource* program = store->getProgramTable().acquire(vs, nullptr, ps, nullptr, *commands);
        elements[0] = {"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0};
        // Offset 8 follows the two 4-byte floats of POSITION. The vertex shader reads only
        // POSITION; a layout may hold elements that the shader does not use.
        elements[1] = {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 8, D3D11_INPUT_PER_VERTEX_DATA, 0};
        description = {elements,
                       2,
                       program,
                       store->getBlendState(zorvd3dtest::opaqueBlend(), *commands),
                       store->getDepthStencilState(zorvd3dtest::lessDepth(), *commands),
                       store->getRasterizerState(zorvd3dtest::solidRasterizer(D3D11_CULL_NONE), *commands)};
        // This first get puts the entry in place, so that the gets timed later find an existing
        // one. The pointer is kept to check their result.
        pipeline = store->getPipelineStateObject(description, *commands);
        run();
    }

    // Executes what was recorded and opens a new command buffer. The old buffer is destroyed
    // before its frame memory is rewound, and the new one is created only after beginFrame, so
    // neither is used across the rewind.
    void run()
    {
        zorv::CommandStatus status = 0;
        zorv::CommandBuffer::execute(status, *commands, store, nullptr, context, &frame);
        zorv::CommandBuffer::destroy(frame, commands);
        frame.endFrame();
        frame.beginFrame();
        zorv::CommandBuffer::create(frame, commands);
    }
};

// The rig, made outside the measured time on first use.
Rig& preparedRig(klybench::State& state)
{
    // Runs on each call, but the static below is constructed only on the first one; later calls
    // stop and restart the clock around almost nothing.
    state.pause();
    static Rig r;
    state.resume();
    return r;
}

void BM_BufferUpdatesThroughCommands(klybench::State& state)
{
    Rig& r = preparedRig(state);
    while (state.keepRunning())
    {
        for (uint32_t i = 0; i < kBufferUpdates; ++i)
            r.store->getBufferManager().update(r.buffer, &r.updates[static_cast<size_t>(i) * kBufferBytes],
                                               kBufferBytes, r.commands);
        // The updates above go through the command buffer; executing it belongs to the measured
        // cost.
        r.run();
        zorvd3dtest::readBuffer(r.context->getDevice(), r.context->getDeviceContext(),
                                BufferManager::d3dBuffer(r.buffer));
    }
}
KLY_BENCH(BM_BufferUpdatesThroughCommands);

void BM_BufferUpdatesByHand(klybench::State& state)
{
    Rig& r = preparedRig(state);
    ID3D11DeviceContext* immediate = r.context->getDeviceContext();
    while (state.keepRunning())
    {
        for (uint32_t i = 0; i < kBufferUpdates; ++i)
        {
            D3D11_MAPPED_SUBRESOURCE mapped;
            // WRITE_DISCARD lets the driver hand out fresh memory instead of waiting until the GPU
            // has finished with the previous contents. If Map fails, mapped is not valid, so both
            // the copy and Unmap are skipped.
            if (SUCCEEDED(immediate->Map(r.plainBuffer, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped)))
            {
                memcpy(mapped.pData, &r.updates[static_cast<size_t>(i) * kBufferBytes], kBufferBytes);
                immediate->Unmap(r.plainBuffer, 0);
            }
        }
        zorvd3dtest::readBuffer(r.context->getDevice(), immediate, r.plainBuffer);
    }
}
KLY_BENCH(BM_BufferUpdatesByHand);

void BM_AtlasUploadsThroughCommands(klybench::State& state)
{
    Rig& r = preparedRig(state);
    while (state.keepRunning())
    {
        for (uint32_t i = 0; i < kAtlasUploads; ++i)
        {
            // One pointer and one pitch, as the atlas has a single level. Upload i starts at i *
            // 65,536, so upload 3 reads from byte 196,608.
            void const* data[] = {&r.atlasPixels[static_cast<size_t>(i) * kAtlasSize * kAtlasSize]};
            uint32_t const pitches[] = {kAtlasSize};
            TextureManager::LevelData const levels = {data, pitches};
            r.store->getTextureManager().update(r.atlas, &levels, r.commands);
        }
        r.run();
        zorvd3dtest::readBack(r.context->getDevice(), r.context->getDeviceContext(),
                              static_cast<Texture*>(r.atlas)->texture, 1);
    }
}
KLY_BENCH(BM_AtlasUploadsThroughCommands);

void BM_AtlasUploadsByHand(klybench::State& state)
{
    Rig& r = preparedRig(state);
    ID3D11DeviceContext* immediate = r.context->getDeviceContext();
    while (state.keepRunning())
    {
        for (uint32_t i = 0; i < kAtlasUploads; ++i)
        {
            uint8_t const* source = &r.atlasPixels[static_cast<size_t>(i) * kAtlasSize * kAtlasSize];
            D3D11_MAPPED_SUBRESOURCE mapped;
            if (SUCCEEDED(immediate->Map(r.plainAtlas, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped)))
            {
                // The driver may pad rows, so RowPitch can exceed 256 and one large memcpy would
                // shear the image. Row 2 is read at source + 512 but written at 2 * RowPitch.
                for (uint32_t row = 0; row < kAtlasSize; ++row)
                    memcpy(static_cast<uint8_t*>(mapped.pData) + static_cast<size_t>(row) * mapped.RowPitch,
                           source + static_cast<size_t>(row) * kAtlasSize, kAtlasSize);
                immediate->Unmap(r.plainAtlas, 0);
            }
        }
        zorvd3dtest::readBack(r.context->getDevice(), immediate, r.plainAtlas, 1);
    }
}
KLY_BENCH(BM_AtlasUploadsByHand);

// The get takes references on the entry and its parts; they are given back
// outside the measured time.
void BM_GetExistingPipelineState(klybench::State& state)
{
    Rig& r = preparedRig(state);
    // A shallow copy: it has its own address but shares the elements array and the state pointers
    // with the rig's description.
    PipelineStateDescription copy = r.description;
    PipelineStateEntry* found = nullptr;
    while (state.keepRunning())
        found = r.store->getPipelineStateObject(copy, *r.commands);
    state.pause();
    // One get per iteration, so the iteration count is also the number of references taken on the
    // entry and on each of its four parts.
    uint32_t const taken = static_cast<uint32_t>(state.iterations());
    // When no iteration ran, found is still null and nothing is subtracted.
    if (found == r.pipeline)
    {
        r.pipeline->refCount -= taken;
        r.description.program->refCount -= taken;
        r.description.blend->refCount -= taken;
        r.description.depthStencil->refCount -= taken;
        r.description.rasterizer->refCount -= taken;
    }
    state.resume();
}
KLY_BENCH(BM_GetExistingPipelineState);

void BM_HashPipelineDescription(klybench::State& state)
{
    Rig& r = preparedRig(state);
    PipelineStateDescription copy = r.description;
    // Writing each hash to a volatile keeps the compiler from dropping the calls; the unsigned sum
    // may wrap.
    volatile uint32_t sink = 0;
    while (state.keepRunning())
        sink = sink + hashPipelineStateDescription(&copy);
}
KLY_BENCH(BM_HashPipelineDescription);

} // namespace

KLY_BENCH_MAIN()
