// QW3D model files: the input is the file. The reader must end every input
// with a result code; a read scene is then animated at a time taken from
// the input, its meshes turned into upload data and its node tree walked
// into a traversal cache, which must end (cycles are cut while loading) and
// touch only the objects of the scene.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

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
    check(alloc.liveBlocks() == 0);
    check(alloc.guardErrors() == 0);
    return 0;
}
