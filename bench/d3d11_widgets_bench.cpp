// A frame of 1,000 bordered 40 x 40 rectangles and 200 textured 40 x 40
// images at 800 x 480 through the Direct3D 11 back-end (render core,
// rectangle and image renderers, command buffer) against the same quads
// drawn by hand on the device (instanced fills and borders, one draw per
// image); both frames end in a staging read-back of the back buffer. The
// draw calls of a frame are printed for both. Windows builds; run under
// wine with a window:
//   tools/wine-window-test.sh build/windows-x86_64/bin/d3d11_widgets_bench.exe
#include <stdio.h>
#include <string.h>

#include <vector>

#include "D3dTestDisplay.h"
#include "d3d11_bench_support.h"
#include "KlyMiniBench.h"
#include "ZorvMemoryImages.h"
#include "ZorvTestAllocator.h"
#include "ZorvWidgetBuilder.h"
#include "commands/DrawSteps.h"
#include "commands/WidgetPipelines.h"
#include "commands/WidgetPrograms.h"
#include "datastore/D3d11DataStore.h"
#include "rendercontext/RenderContextImpl.h"
#include "rendercore/D3d11RenderCore.h"
#include "widgets/D3d11ImageRenderer.h"
#include "widgets/D3d11RectangleRenderer.h"

using namespace zorv::d3d11;

namespace {

constexpr uint32_t kWidth = 800;
constexpr uint32_t kHeight = 480;
constexpr uint32_t kRectangles = 1000;
constexpr uint32_t kImages = 200;
constexpr uint32_t kSize = 40;

// Holds one widget list and draws it in two ways: frameThroughBackEnd() hands it to the render
// core, frameByHand() turns the same widgets into device calls. Both leave their draw count in a
// member for the benchmarks to print.
struct Rig
{
    zorvd3dtest::TestDisplay display{kWidth, kHeight};
    zorvtest::GuardedAllocator allocator;
    // A plain heap here, with no rewind between frames, so command buffers and widget tables are
    // each given back with destroy.
    zorv::HeapAllocator frame;
    RenderContextImpl* context = nullptr;
    DataStore* store = nullptr;
    zorv::CommandBuffer* commands = nullptr;
    // The core is constructed from these four renderers, so they have to outlive it.
    RectangleRenderer rectangles;
    ImageRenderer images;
    NullWidgetRenderer labels;
    NullWidgetRenderer models;
    RenderCore* core = nullptr;
    zorvtest::MemoryImageLoader loader;
    zorvtest::WidgetBuilder widgets;
    uint32_t backEndDraws = 0;

    // The hand-written program's objects.
    PipelineStateRecord fill = {};
    PipelineStateRecord border = {};
    PipelineStateRecord image = {};
    ID3D11Buffer* quad = nullptr;
    ID3D11Buffer* strip = nullptr;
    ID3D11Buffer* imageQuad = nullptr;
    ID3D11Buffer* fills = nullptr;
    ID3D11Buffer* borders = nullptr;
    ID3D11Buffer* view = nullptr;
    // Takes the parameters of one image at a time and is rewritten before each image draw.
    ID3D11Buffer* params = nullptr;
    ID3D11ShaderResourceView* texture = nullptr;
    ID3D11SamplerState* sampler = nullptr;
    uint32_t byHandDraws = 0;

    Rig()
    {
        context = RenderContextImpl::create(allocator, &display);
        store = new DataStore(allocator);
        zorv::CommandBuffer::create(frame, commands);
        store->init(1u << 24, *commands, frame);
        run();
        // The store's own commands have been executed by now; the core's init records into the new
        // buffer, which the next run() executes.
        core = new RenderCore(rectangles, images, labels, models);
        core->init(*store, nullptr, *commands, frame);
        run();
        // Stored under id 1, the id that the image widgets below ask for. Its pixels have the same
        // value, 200 in every byte, as the texture made by hand.
        loader.images[1] = zorvtest::makeMemoryImage(KLY_IMAGE_LAYOUT_RGBA, KLY_PIXEL_RGBA, kSize, kSize, kSize * 4,
                                                     std::vector<uint8_t>(kSize * kSize * 4, 200));
        // The modulo by 760 and 440 keeps each 40-pixel rectangle inside the 800 x 480 target:
        // rectangle 109 lands at x = 763 % 760 = 3 and y = 1417 % 440 = 97.
        for (uint32_t i = 0; i < kRectangles; ++i)
            widgets.rectangle(static_cast<int>((i * 7) % (kWidth - kSize)), static_cast<int>((i * 13) % (kHeight - kSize)),
                              kSize, kSize, 0x3080C0FF, 2, 0xFFFFFFFF);
        // Images must be added after the rectangles, because frameByHand() looks for image i at
        // index kRectangles + i.
        for (uint32_t i = 0; i < kImages; ++i)
            widgets.image(static_cast<int>((i * 37) % (kWidth - kSize)), static_cast<int>((i * 17) % (kHeight - kSize)),
                          kSize, kSize, 1);
        makeByHand();
        // The first frames compile the pipelines and upload the image.
        frameThroughBackEnd();
        frameByHand();
    }
    // Sorts the recorded commands, executes them and replaces the buffer. Anything wanted from the
    // old buffer, such as its draw count, has to be read before this call.
    void run()
    {
        zorv::CommandStatus status = 0;
        zorv::CommandBuffer::sort(*commands);
        zorv::CommandBuffer::execute(status, *commands, store, nullptr, context, &frame);
        zorv::CommandBuffer::destroy(frame, commands);
        zorv::CommandBuffer::create(frame, commands);
    }
    void readBack() { d3d11bench::readBackBuffer(*context); }
    PipelineStateRecord program(WidgetProgramId id, InputLayout layout, PipelineStates const& states)
    {
        return d3d11bench::handPipeline(*context, id, layout, states);
    }
    ID3D11Buffer* buffer(void const* data, uint32_t size, uint32_t bind, bool dynamic)
    {
        return d3d11bench::handBuffer(*context, data, size, bind, dynamic);
    }
    void makeByHand()
    {
        fill = program(kRectangleProgram, rectangleInputLayout(), widgetVariantStates(0));
        border = program(kBorderProgram, borderInputLayout(), widgetVariantStates(0));
        image = program(kImageProgram, texturedInputLayout(), widgetVariantStates(1));
        quad = buffer(kUnitQuadVertices, sizeof(kUnitQuadVertices), D3D11_BIND_VERTEX_BUFFER, false);
        strip = buffer(kBorderStripVertices2D, sizeof(kBorderStripVertices2D), D3D11_BIND_VERTEX_BUFFER, false);
        imageQuad = buffer(kImageQuadVertices, sizeof(kImageQuadVertices), D3D11_BIND_VERTEX_BUFFER, false);
        // Room for one instance per rectangle. Both buffers start without data and are dynamic
        // because frameByHand() refills them in each frame.
        fills = buffer(nullptr, kRectangles * kRectangleInstanceStride, D3D11_BIND_VERTEX_BUFFER, true);
        borders = buffer(nullptr, kRectangles * kBorderInstanceStride, D3D11_BIND_VERTEX_BUFFER, true);
        // The view covers the whole target and does not change, so its constants are uploaded once
        // here.
        ViewCache v;
        v.setup(0, 0, kWidth, kHeight, 65534);
        view = buffer(&v.data, sizeof(v.data), D3D11_BIND_CONSTANT_BUFFER, true);
        // 96 bytes are the 64 of a 4 x 4 float matrix plus the 32 of the eight floats that
        // frameByHand() copies in behind it. Direct3D 11 wants constant buffer sizes in multiples
        // of 16.
        params = buffer(nullptr, 96, D3D11_BIND_CONSTANT_BUFFER, true);
        std::vector<uint8_t> pixels(kSize * kSize * 4, 200);
        D3D11_TEXTURE2D_DESC d = {};
        d.Width = d.Height = kSize;
        d.MipLevels = d.ArraySize = 1;
        d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        d.SampleDesc.Count = 1;
        d.BindFlags = D3D11_BIND_SHADER_RESOURCE;
        // The row pitch is 40 * 4 = 160 bytes.
        D3D11_SUBRESOURCE_DATA data = {pixels.data(), kSize * 4, 0};
        ID3D11Texture2D* t = nullptr;
        context->createTexture2D(d, &data, &t);
        context->createShaderResourceView(t, nullptr, &texture);
        // The shader resource view holds its own reference, so the texture lives on after this one
        // is given back.
        t->Release();
        context->createSamplerState(imageSamplerDescription(), &sampler);
    }
    // Builds a fresh widget table from the list, lets the core update and then render it into the
    // command buffer, executes that and waits for the result through the read-back. Table building
    // is thus part of the measured frame.
    void frameThroughBackEnd()
    {
        zorv::WidgetTable* table = nullptr;
        zorv::WidgetTable::create(frame, table);
        widgets.fill(*table);
        core->update(*table, &loader, *store, *commands, frame);
        core->render(*table, *store, *commands, frame);
        // Every sorted command but the pass's clear is one draw call.
        backEndDraws = commands->draw.count - 1;
        // Comes after the count above, since run() destroys the buffer that holds it.
        run();
        readBack();
        zorv::WidgetTable::destroy(frame, table);
    }
    // Writes the instance data of all rectangles, draws fills and borders with one instanced call
    // each, then draws the images one by one. It sets all the state it needs itself, as the other
    // frame shares the same immediate context.
    void frameByHand()
    {
        ID3D11DeviceContext* immediate = context->getDeviceContext();
        float const black[4] = {0, 0, 0, 0};
        context->clearRenderTarget(context->getDefaultRenderTargetView(), black);
        context->clearDepthStencil(context->getDefaultDepthStencilView(), 3, 1.0f, 0);
        std::vector<zorv::WidgetCache*> all = widgets.all();
        D3D11_MAPPED_SUBRESOURCE f, b;
        // WRITE_DISCARD leaves the old contents undefined, so the loop below has to write each of
        // the 1,000 instances again.
        immediate->Map(fills, 0, D3D11_MAP_WRITE_DISCARD, 0, &f);
        immediate->Map(borders, 0, D3D11_MAP_WRITE_DISCARD, 0, &b);
        uint8_t* fp = static_cast<uint8_t*>(f.pData);
        uint8_t* bp = static_cast<uint8_t*>(b.pData);
        for (uint32_t i = 0; i < kRectangles; ++i)
        {
            zorv::WidgetCache const& c = *all[i];
            zorv::Matrix4 const world = zorv::Matrix4::translation(static_cast<float>(c.x), static_cast<float>(c.y),
                                                                   static_cast<float>(c.drawOrder));
            // The fill lies inside the 2-pixel border: the origin moves by 2 and the scale is 40 -
            // 4 = 36. For rectangle 1 at (7, 13) the fill's origin is (9, 15).
            zorv::Matrix4 const inner =
                world * zorv::Matrix4::translation(2, 2, 0) * zorv::Matrix4::scale(kSize - 4.0f, kSize - 4.0f, 1);
            writeTransposed(inner.m, reinterpret_cast<float*>(fp + i * kRectangleInstanceStride));
            // The same colour as the widgets' 0x3080C0FF, byte by byte from the highest; it
            // follows the 64 bytes of the matrix.
            uint8_t const fillColor[4] = {0x30, 0x80, 0xC0, 0xFF};
            memcpy(fp + i * kRectangleInstanceStride + 64, fillColor, 4);
            // A border instance starts with 12 bytes for border width, width and height. The
            // matrix follows at 12 and the colour at 12 + 64 = 76.
            float const head[3] = {2.0f, static_cast<float>(kSize), static_cast<float>(kSize)};
            memcpy(bp + i * kBorderInstanceStride, head, 12);
            // Takes world and not inner, as the border belongs to the full 40 x 40 rectangle.
            writeTransposed(world.m, reinterpret_cast<float*>(bp + i * kBorderInstanceStride + 12));
            uint8_t const borderColor[4] = {0xFF, 0xFF, 0xFF, 0xFF};
            memcpy(bp + i * kBorderInstanceStride + 76, borderColor, 4);
        }
        immediate->Unmap(fills, 0);
        immediate->Unmap(borders, 0);
        D3D11_VIEWPORT const viewport = {0, 0, kWidth, kHeight, 0, 1};
        context->setRenderTarget(context->getDefaultRenderTargetView(), context->getDefaultDepthStencilView());
        // Has to be bound again in each frame: the image part below leaves params in slot 0 and
        // moves the view to slot 1.
        immediate->VSSetConstantBuffers(0, 1, &view);
        uint32_t const offsets[2] = {0, 0};
        // Starts again from zero so that the count is that of one frame: 2 instanced draws + 200
        // images = 202.
        byHandDraws = 0;
        setPipeline(*context, fill, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP, viewport);
        // Slot 0 holds the corners shared by all rectangles, slot 1 the data of each instance;
        // strides and offsets follow the same order.
        ID3D11Buffer* const fillInputs[2] = {quad, fills};
        uint32_t const fillStrides[2] = {kUnitQuadStride, kRectangleInstanceStride};
        context->setVertexBuffers(fillInputs, fillStrides, offsets, 2);
        // Four strip vertices make two triangles, repeated for each of the 1,000 instances.
        context->drawInstanced(4, kRectangles, 0, 0);
        setPipeline(*context, border, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP, viewport);
        ID3D11Buffer* const borderInputs[2] = {strip, borders};
        uint32_t const borderStrides[2] = {kBorderStripStride, kBorderInstanceStride};
        context->setVertexBuffers(borderInputs, borderStrides, offsets, 2);
        context->drawInstanced(kBorderStripVertices, kRectangles, 0, 0);
        byHandDraws += 2;
        setPipeline(*context, image, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP, viewport);
        ID3D11Buffer* const imageBuffers[2] = {params, view};
        // The image program takes its own parameters in slot 0 and the view in slot 1, unlike the
        // two programs above.
        immediate->VSSetConstantBuffers(0, 2, imageBuffers);
        immediate->PSSetShaderResources(0, 1, &texture);
        immediate->PSSetSamplers(0, 1, &sampler);
        uint32_t const stride = kImageQuadStride;
        context->setVertexBuffers(&imageQuad, &stride, offsets, 1);
        for (uint32_t i = 0; i < kImages; ++i)
        {
            zorv::WidgetCache const& c = *all[kRectangles + i];
            ImageParameters block;
            zorv::Matrix4 const m = zorv::Matrix4::translation(static_cast<float>(c.x), static_cast<float>(c.y),
                                                               static_cast<float>(c.drawOrder)) *
                                    zorv::Matrix4::scale(kSize, kSize, 1);
            writeTransposed(m.m, block.object2World);
            // These 32 bytes are the same for each image; only the matrix differs.
            float const rest[8] = {1, 1, 0, 0, 1, 1, 1, 1};
            memcpy(block.texScaleOffset, rest, sizeof(rest));
            // The draws share one buffer, so each update has to come directly before its own draw;
            // otherwise images would be drawn with another image's matrix.
            context->updateBuffer(&block, sizeof(block), params);
            context->draw(4, 0);
            ++byHandDraws;
        }
        readBack();
    }
};

// Constructed on the first call and shared by both benchmarks. That call also draws a first frame
// in both ways, so callers stop the clock around it.
Rig& rig()
{
    static Rig r;
    return r;
}

void BM_WidgetFrameThroughBackEnd(klybench::State& state)
{
    // The rig (made once, with its first frames) is not timed.
    state.pause();
    Rig& r = rig();
    state.resume();
    while (state.keepRunning())
        r.frameThroughBackEnd();
    // Static, so the line is printed once however often the function is called. The count is the
    // one left by the last frame.
    static bool printed = false;
    if (!printed)
        printf("draw calls per frame, back-end: %u\n", r.backEndDraws);
    printed = true;
}
KLY_BENCH(BM_WidgetFrameThroughBackEnd);

void BM_WidgetFrameByHand(klybench::State& state)
{
    // The rig (made once, with its first frames) is not timed.
    state.pause();
    Rig& r = rig();
    state.resume();
    // Each iteration includes the read-back at the end of the frame, as in the back-end benchmark,
    // so the two times compare finished frames.
    while (state.keepRunning())
        r.frameByHand();
    static bool printed = false;
    if (!printed)
        printf("draw calls per frame, by hand: %u\n", r.byHandDraws);
    printed = true;
}
KLY_BENCH(BM_WidgetFrameByHand);

} // namespace

KLY_BENCH_MAIN()
