// QW3D model files: the input is the file. The reader must end every input
// with a result code; a read scene is then animated at a time taken from
// the input, its meshes turned into upload data and its node tree walked
// into a traversal cache, which must end (cycles are cut while loading) and
// touch only the objects of the scene. Then the same bytes go through the
// model renderer's caches over recording managers (textures, mesh buffers,
// framebuffer), one frame is rendered and everything is released again.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "ZorvFakeBackend.h"
#include "ZorvModelLoader.h"
#include "ZorvTestAllocator.h"
#include "container/KlyString.h"
#include "io/KlyMemoryStream.h"
#include "zorv/ModelRenderer.h"
#include "zorv/QW3DReader.h"

namespace {

using namespace zorv::scenegraph;

uint32_t resultSink = 0;

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

uint32_t walk(Node const* node, unsigned depth, uint32_t& visits)
{
    if (++visits > 200000 || depth >= Node::kMaxDepth)
        return 0;
    uint32_t sum = node->childCount();
    for (uint32_t i = 0; i < node->childCount(); ++i)
        sum += walk(node->child(i), depth + 1, visits);
    return sum;
}

// The model caches of one model widget over recording managers.
void modelCaches(uint8_t const* data, size_t size, uint32_t t, zorvtest::GuardedAllocator& alloc)
{
    zorvtest::GuardedAllocator frame;
    zorvtest::BackendLog log;
    zorv::TextureBudget budget = {0, zorv::TextureBudget::kDefaultLimit};
    zorvtest::FakeTextureManager textures(alloc, budget, log);
    zorvtest::FakeBufferManager buffers(alloc, log);
    zorvtest::FakeFramebufferManager framebuffers(alloc, log);
    check(textures.init() && framebuffers.init());
    zorv::CommandBuffer* buffer = nullptr;
    check(zorv::CommandBuffer::create(frame, buffer));
    zorvtest::MemoryModelLoader loader;
    loader.models[1] = {"fuzz/model.qw3d", std::vector<uint8_t>(data, data + size)};
    std::vector<uint8_t> px(16, 128);
    loader.anyFile = zorvtest::makeMemoryImage(KLY_IMAGE_LAYOUT_RGBA, KLY_PIXEL_RGBA, 2, 2, 8, px);
    {
        zorv::WidgetCache w(nullptr, zorv::kRenderModel);
        w.width = 8;
        w.height = 8;
        w.model.resource = 1;
        w.animationEnabled = true;
        w.animationTime = static_cast<int32_t>(t & 0x7FFFFFFF);
        zorv::ModelRenderer renderer;
        zorv::ModelResourceContext context = {&alloc, &textures, &framebuffers, &buffers, (t & 2) != 0, (t & 4) != 0,
                                                 false};
        zorv::WidgetCache* list[1] = {&w};
        check(renderer.update(list, 1, &loader, context, *buffer, frame));
        renderer.render(list, 1, nullptr, frame);
        renderer.release(list, 1, context, *buffer);
        check(zorv::ModelRenderer::modelCache(w) == nullptr);
    }
    zorv::CommandStatus status = 0;
    zorv::CommandBuffer::sort(*buffer);
    zorv::CommandBuffer::execute(status, *buffer, nullptr, nullptr, nullptr, &frame);
    textures.shutdown(buffer);
    zorv::CommandBuffer::destroy(frame, buffer);
    framebuffers.destroyTable();
    check(buffers.live.empty());
    check(framebuffers.live.empty());
    check(frame.liveBlocks() == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    zorvtest::GuardedAllocator alloc;
    NameCounters counters;
    Scene* scene = Scene::create(alloc, counters);
    check(scene != nullptr);
    {
        kly::utils::io::Memory stream(kly::container::String("fuzz.qw3d"));
        stream.open();
        if (size > 0)
            stream.write(data, static_cast<unsigned>(size), nullptr);
        kly::utils::io::ErrorCode e = zorv::QW3DReader::read(stream, *scene, nullptr);
        check(e >= 0 && e <= 8);
        uint32_t t = 0;
        if (size >= 4)
            memcpy(&t, data + size - 4, 4);
        scene->applyAnimations(t);
        scene->forEachObject([&](SceneObject* o) {
            check(o->userData() == nullptr);
            if (o->kind() == KindMesh)
            {
                Mesh* m = static_cast<Mesh*>(o);
                if (m->indices != nullptr)
                    check(alloc.sizeOf(m->indices) == m->indexCount * 4u);
                if (m->positions != nullptr)
                    check(alloc.sizeOf(m->positions) == m->vertexCount * 12u);
            }
        });
        if (scene->root() != nullptr)
        {
            uint32_t visits = 0;
            walk(scene->root(), 0, visits);
        }
        // Mesh upload data; a fake mesh cache marks the meshes that got it.
        static zorv::MeshCache fake = {0, nullptr, nullptr, 2};
        scene->forEachObject([&](SceneObject* o) {
            if (o->kind() != KindMesh)
                return;
            zorv::MeshData d;
            if (zorv::ModelRenderer::prepareMesh(*static_cast<Mesh*>(o), (t & 1) != 0, alloc, d))
            {
                check(d.vertexBytes == d.stride * static_cast<Mesh*>(o)->vertexCount);
                o->setUserData(&fake);
            }
            zorv::ModelRenderer::releaseMeshData(d, alloc);
        });
        zorv::TraversalCache cache;
        zorv::ModelRenderer::fillTraversalCache(*scene, zorv::Matrix4::identity(), alloc, cache);
        for (uint32_t i = 0; i < cache.subMeshes.count; ++i)
        {
            zorv::SubMeshEntry const& e = cache.subMeshes.entries[i];
            resultSink += zorv::ModelRenderer::depthKey(e, zorv::Matrix4::identity(), 0.1f, 100.0f);
            resultSink += static_cast<uint32_t>(zorv::ModelRenderer::shaderKey(e, 1, 2, 3) >> 32);
        }
        cache.release(alloc);
        scene->forEachObject([](SceneObject* o) { o->setUserData(nullptr); });
    }
    Scene::destroy(scene);
    uint32_t t = 0;
    if (size >= 4)
        memcpy(&t, data + size - 4, 4);
    modelCaches(data, size, t, alloc);
    check(alloc.liveBlocks() == 0);
    check(alloc.guardErrors() == 0);
    return 0;
}
