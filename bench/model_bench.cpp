// 3D models: loading a 100k-triangle QW3D file through the reader (from a
// memory stream) against the baseline of reading the same bytes from the
// stream and copying its arrays into blocks of their own; and filling the
// traversal cache of that model against copying its sub-mesh matrices by
// hand. The reader should stay within 3x of the baseline.
//
// The frame half: one model widget's frame (the scene pass into its
// framebuffer and the composite onto the window, on a surfaceless pbuffer
// with Mesa's llvmpipe, LP_NUM_THREADS fixed) through the model renderer,
// against a hand-written GLES2 Phong draw of the same mesh into a
// framebuffer plus one textured quad. Both end in glFinish; within 1.5x.
//
// Shared sub-trees: loading a ladder of 40 nodes (20 layers, each node
// linking both nodes of the next, 2^19 paths) whose last node links 10,000
// more times back to its top (every such link closes a cycle and is cut),
// against loading a chain of 40 nodes whose top links 10,000 more times to
// its bottom (as many nodes and links, no sharing, no cycle); within 2x.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "CountingGles.h"
#include "Qw3dWriter.h"
#include "TestDisplay.h"
#include "ZorvModelLoader.h"
#include "ZorvWidgetBuilder.h"
#include "container/KlyString.h"
#include "io/KlyMemoryStream.h"
#include "zorv/Allocator.h"
#include "zorv/ModelRenderer.h"
#include "zorv/QW3DReader.h"
#include "rendercontext/RenderContextImpl.h"
#include "widgets/ModelRendererGL.h"
#include "widgets/PhongVariants.h"
#include "widgets/WidgetDraw.h"

namespace {

using zorvtest::Qw3dWriter;

// A sphere of about 100,000 triangles (100,352) under one node.
std::vector<uint8_t> const& bigModel()
{
    // Built on the first call and kept for the whole run. The benchmarks call filledStream() ahead
    // of their loops, so generating the sphere is not part of any timing.
    static std::vector<uint8_t> bytes =
        Qw3dWriter::meshAtRoot("Sphere", 1, Qw3dWriter::sphereMesh(224, 224), "I", 2, 3);
    return bytes;
}

// The caller owns the stream and deletes it. Its position after the write is not reset here;
// ReadBytesAndCopyArrays seeks to the start itself before each read.
kly::utils::io::Memory* filledStream()
{
    kly::utils::io::Memory* s = new kly::utils::io::Memory(kly::container::String("big.qw3d"));
    s->open();
    s->write(bigModel().data(), static_cast<unsigned>(bigModel().size()), nullptr);
    return s;
}

// Each round builds a fresh scene from the same stream and destroys it, so the time covers
// allocating and freeing the scene as well as parsing. The heap and the name counters are shared
// by all rounds.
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
        // The stream is reused, so each round has to rewind it; otherwise the second read would
        // start where the first one ended.
        stream->seek(0, kly::utils::io::SeekBegin);
        unsigned char* buffer = static_cast<unsigned char*>(malloc(size));
        unsigned n = 0;
        stream->read(buffer, static_cast<unsigned>(size), &n);
        // The mesh record's arrays make up nearly all of the file.
        size_t arrays = size - 256;
        // The offsets are an estimate and not parsed from the file: 128 bytes are left out at each
        // end and the rest is split in two. The second block takes arrays - half, so an odd size
        // loses no byte: with a size of 1001, arrays is 745 and the blocks are 372 and 373 bytes,
        // ending at offset 873, which is 128 short of the end.
        size_t half = arrays / 2;
        void* a = malloc(half);
        void* b = malloc(arrays - half);
        memcpy(a, buffer + 128, half);
        memcpy(b, buffer + 128 + half, arrays - half);
        // Letting the block pointers escape keeps the compiler from dropping the copies, whose
        // contents are not read again before the blocks are freed.
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        free(a);
        free(b);
        free(buffer);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
    delete stream;
}

// Times only the conversion of a loaded mesh into upload arrays and their release. The file is
// read once before the loop, and the scene has to live until the loop ends because the mesh is
// looked up in it. "Sphere" is the name bigModel() gives the mesh.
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


// ---------------------------------------------------------------------------
// Frames

constexpr uint32_t kWindowWidth = 400;
constexpr uint32_t kWindowHeight = 300;
// Side of the square widget and, in the hand-written frame, of its off-screen texture too, so one
// texel falls on one window pixel. At offset 20 the widget ends at pixel 276 and fits into the 400
// by 300 window; a larger size would be clipped and change the amount of work.
constexpr uint32_t kWidgetSize = 256;
constexpr uint32_t kWidgetX = 20;
constexpr uint32_t kWidgetY = 20;

// A sphere of 6,144 triangles, a camera on -X looking at it, a directional
// and a point light.
Qw3dWriter::MeshData const& frameMesh()
{
    static Qw3dWriter::MeshData mesh = Qw3dWriter::sphereMesh(48, 64);
    return mesh;
}

// Both frame benchmarks load this model, but the hand-written one repeats its colours and lights
// as constants. A change here has to be carried over there, or the two no longer draw the same
// picture.
std::vector<uint8_t> frameModel()
{
    Qw3dWriter::LitMesh o;
    o.mesh = frameMesh();
    o.coordinateSystem = false;
    o.textureTable = false;
    o.textured = false;
    // Without rotation the hand-written frame can use the identity as its object and normal
    // matrix.
    o.rotation[0] = o.rotation[1] = o.rotation[2] = 0;
    o.diffuse = 0xD04040FFu;
    o.emissive = 0x100808FFu;
    o.sunRotation = 0;
    return Qw3dWriter::litMesh(o);
}

// The drawing surface and GL context both frame benchmarks run on. A failed creation shows as a
// null context, which callers test before they issue GL calls. Declared first in each benchmark,
// it is destroyed last, after the GL objects have been deleted.
struct Pbuffer
{
    zorv::HeapAllocator heap;
    zorvtest::TestDisplay display;
    zorv::RenderContextDescription description;
    zorv::RenderContextImpl* context = nullptr;
    zorv::GlesApi const* api = nullptr;

    Pbuffer()
    {
        // The last argument 0 keeps a value already set in the environment, so a caller can choose
        // another platform or thread count. Both variables have to be set before the context is
        // created, because the driver reads them while it starts up.
        setenv("EGL_PLATFORM", "surfaceless", 0);
        setenv("LP_NUM_THREADS", "2", 0);
        display.width = kWindowWidth;
        display.height = kWindowHeight;
        // Both benchmarks draw through this counting table, which makes their gl_calls figures
        // comparable.
        api = &zorvtest::CountingGles::wrap(*zorv::systemGlesApi());
        context = zorv::RenderContextImpl::create(heap, description, &display, 0, *api,
                                                  zorv::RenderContextImpl::kPbufferSurface);
    }
    ~Pbuffer() { zorv::RenderContextImpl::destroy(heap, context); }
};

// Measures a whole widget frame through the command buffer: update() and render() record commands,
// and run() sorts and executes them. Setup and teardown go the same way, so each of their stages
// is followed by a run() before the next one relies on its results.
void ModelFrame(benchmark::State& state)
{
    using namespace zorv;
    using namespace zorv::gles20;
    Pbuffer p;
    if (p.context == nullptr)
    {
        // SkipWithError only marks the run as failed; the return is what keeps the code below from
        // using the null context.
        state.SkipWithError("no EGL pbuffer");
        return;
    }
    HeapAllocator frame;
    gles20::DataStore store(p.heap);
    RenderState renderState;
    CommandBuffer* buffer = nullptr;
    CommandBuffer::create(frame, buffer);
    // Sorts before executing, so the order of the work follows the command keys and not the order
    // of recording. A status of 0 counts as success in the loop below.
    auto run = [&] {
        CommandStatus s = 0;
        CommandBuffer::sort(*buffer);
        executeCommands(s, *buffer, *p.context, store, renderState, frame);
        return s;
    };
    store.init(*buffer, 0x2000000);
    run();
    renderState.init(store);
    gles20::ModelRenderer models;
    models.init(store, *buffer, frame);
    run();
    zorvtest::MemoryModelLoader loader;
    // The key 1 is the model id passed as the last argument of widgets.model() below; the two have
    // to match for the widget to find its model.
    loader.models[1] = {"sphere.qw3d", frameModel()};
    zorvtest::WidgetBuilder widgets;
    widgets.model(kWidgetX, kWidgetY, kWidgetSize, kWidgetSize, 1);
    std::vector<WidgetCache*> all = widgets.all();
    RenderView& view = *store.defaultView();
    uint64_t calls = 0;
    bool ok = true;
    for (auto _ : state)
    {
        // Resetting in each round makes gl_calls the count of the last frame alone and not a sum
        // over all frames.
        zorvtest::CountingGles::reset();
        // The clear is a queued command like the rest, built in memory from the buffer's own
        // allocator. Its kLayerSetup key places it within the view's layer when run() sorts, and
        // nothing is cleared until then.
        ClearCommand* c = new (buffer->allocator->allocate(sizeof(ClearCommand), "bench", __LINE__)) ClearCommand();
        c->framebuffer = view.target;
        c->mask = gl::COLOR_BUFFER_BIT | gl::DEPTH_BUFFER_BIT | gl::STENCIL_BUFFER_BIT;
        buffer->appendDraw(CommandKey::compose(view.layer, 0, CommandKey::kLayerSetup, 0, 0), c);
        // The call stands to the left of && ok, so it still runs after an earlier failure, and one
        // failed frame keeps ok false to the end. Swapping the operands would skip the work and
        // time empty frames.
        ok = models.update(all.data(), 1, &loader, view, store, *buffer, frame) && ok;
        ok = models.render(all.data(), 1, view, store, *buffer, frame) && ok;
        ok = run() == 0 && ok;
        // Waits until the drawing is complete. Without it the loop would time little more than
        // handing over the commands, and rendering could spill into the next frame.
        p.api->glFinish();
        calls = zorvtest::CountingGles::calls();
    }
    if (!ok)
        state.SkipWithError("the model frame failed");
    state.counters["gl_calls"] = static_cast<double>(calls);
    // The order matters: the widgets' models go first, then the renderer, then the store they were
    // created in. Each run() executes the recorded clean-up while the store and the context still
    // exist, and the buffer is destroyed last because run() needs it.
    models.release(all.data(), 1, store, *buffer);
    models.shutdown(store, *buffer, frame);
    run();
    store.shutdown(*buffer, frame);
    run();
    renderState.release(store);
    CommandBuffer::destroy(frame, buffer);
}

// The preamble goes in as a separate first string, which GL joins with the source. Without one,
// the array is entered at its second element with a count of 1, so GL does not see the null
// pointer. Null lengths mean that the strings are zero-terminated.
zorv::gl::GLuint compileShader(zorv::GlesApi const& gl, zorv::gl::GLenum type, char const* preamble,
                               char const* source)
{
    zorv::gl::GLuint s = gl.glCreateShader(type);
    char const* texts[2] = {preamble, source};
    gl.glShaderSource(s, preamble != nullptr ? 2 : 1, preamble != nullptr ? texts : texts + 1, nullptr);
    gl.glCompileShader(s);
    return s;
}

// Both stages get the same preamble, so their defines agree. The caller deletes the program.
zorv::gl::GLuint linkProgram(zorv::GlesApi const& gl, char const* preamble, char const* vertex, char const* fragment)
{
    zorv::gl::GLuint program = gl.glCreateProgram();
    gl.glAttachShader(program, compileShader(gl, zorv::gl::VERTEX_SHADER, preamble, vertex));
    gl.glAttachShader(program, compileShader(gl, zorv::gl::FRAGMENT_SHADER, preamble, fragment));
    gl.glLinkProgram(program);
    return program;
}

// The baseline: the same Phong program (same defines) drawing the same
// mesh into a framebuffer of the widget's size, then one textured quad of
// that framebuffer onto the window, every state set by hand each frame.
void HandWrittenPhongFrame(benchmark::State& state)
{
    using namespace zorv;
    namespace g = zorv::gl;
    Pbuffer p;
    if (p.context == nullptr)
    {
        state.SkipWithError("no EGL pbuffer");
        return;
    }
    GlesApi const& gl = *p.api;
    // Sets bits 45, 53 and 57 (13, 21 and 25 of the upper word) and 19 in the lower word. The cast
    // comes before the shift because shifting a 32-bit value by 32 is undefined.
    // writePhongPreamble() turns the key into the shader's defines, so it has to stay in step with
    // the model and its lights.
    uint64_t key = (static_cast<uint64_t>((1u << 13) | (1u << 21) | (1u << 25)) << 32) | 19u;
    char preamble[1024];
    gles20::writePhongPreamble(key, preamble, sizeof preamble);
    g::GLuint phong = linkProgram(gl, preamble, gles20::kPhongVertexShader, gles20::kPhongFragmentShader);
    g::GLuint image = linkProgram(gl, nullptr, gles20::kLabelVertexShader, gles20::kImageFragmentShader);

    // The mesh, interleaved as the renderer uploads it.
    HeapAllocator heap;
    scenegraph::NameCounters counters;
    scenegraph::Scene* scene = scenegraph::Scene::create(heap, counters);
    {
        // The bytes and the stream end with this block, so the scene has to stand on its own when
        // the mesh is prepared from it.
        std::vector<uint8_t> bytes = frameModel();
        kly::utils::io::Memory stream(kly::container::String("sphere"));
        stream.open();
        stream.write(bytes.data(), static_cast<unsigned>(bytes.size()), nullptr);
        QW3DReader::read(stream, *scene, nullptr);
    }
    MeshData mesh;
    ModelRenderer::prepareMesh(*static_cast<scenegraph::Mesh*>(scene->findObject(scenegraph::KindMesh, "Mesh")), true,
                               heap, mesh);
    // 6,144 triangles make 18,432 indices. The draw call below passes UNSIGNED_SHORT whatever
    // indexSize says, so the mesh has to stay small enough for 16-bit indices.
    uint32_t indexCount = mesh.indexBytes / mesh.indexSize;
    // Slot 0 holds the mesh vertices, 1 its indices and 2 the quad.
    g::GLuint buffers[3];
    gl.glGenBuffers(3, buffers);
    gl.glBindBuffer(g::ARRAY_BUFFER, buffers[0]);
    gl.glBufferData(g::ARRAY_BUFFER, mesh.vertexBytes, mesh.vertices, g::STATIC_DRAW);
    gl.glBindBuffer(g::ELEMENT_ARRAY_BUFFER, buffers[1]);
    gl.glBufferData(g::ELEMENT_ARRAY_BUFFER, mesh.indexBytes, mesh.indices, g::STATIC_DRAW);
    // Four vertices of x, y, u, v in triangle strip order: (0,0), (0,1), (1,0), (1,1). Texture
    // coordinates equal positions, and quadMvp scales the unit square to the widget's place.
    float const quad[16] = {0, 0, 0, 0, 0, 1, 0, 1, 1, 0, 1, 0, 1, 1, 1, 1};
    gl.glBindBuffer(g::ARRAY_BUFFER, buffers[2]);
    gl.glBufferData(g::ARRAY_BUFFER, sizeof quad, quad, g::STATIC_DRAW);
    // glBufferData has copied the arrays by now, so the CPU side can go.
    ModelRenderer::releaseMeshData(mesh, heap);

    // The off-screen target.
    g::GLuint color = 0, depth = 0, fbo = 0;
    gl.glGenTextures(1, &color);
    gl.glBindTexture(g::TEXTURE_2D, color);
    gl.glTexImage2D(g::TEXTURE_2D, 0, g::RGBA, kWidgetSize, kWidgetSize, 0, g::RGBA, g::UNSIGNED_BYTE, nullptr);
    // The texture has a single level, while GL's default minification filter expects mipmaps;
    // without this line the texture would be incomplete and sample as black.
    gl.glTexParameteri(g::TEXTURE_2D, g::TEXTURE_MIN_FILTER, g::LINEAR);
    gl.glTexParameteri(g::TEXTURE_2D, g::TEXTURE_MAG_FILTER, g::LINEAR);
    gl.glTexParameteri(g::TEXTURE_2D, g::TEXTURE_WRAP_S, g::CLAMP_TO_EDGE);
    gl.glTexParameteri(g::TEXTURE_2D, g::TEXTURE_WRAP_T, g::CLAMP_TO_EDGE);
    gl.glGenRenderbuffers(1, &depth);
    gl.glBindRenderbuffer(g::RENDERBUFFER, depth);
    gl.glRenderbufferStorage(g::RENDERBUFFER, g::DEPTH_COMPONENT24_OES, kWidgetSize, kWidgetSize);
    gl.glGenFramebuffers(1, &fbo);
    gl.glBindFramebuffer(g::FRAMEBUFFER, fbo);
    gl.glFramebufferTexture2D(g::FRAMEBUFFER, g::COLOR_ATTACHMENT0, g::TEXTURE_2D, color, 0);
    gl.glFramebufferRenderbuffer(g::FRAMEBUFFER, g::DEPTH_ATTACHMENT, g::RENDERBUFFER, depth);

    // The frame's uniforms, as the scene pass computes them.
    float eye[3] = {-5, 0, 0}, dir[3] = {1, 0, 0}, up[3] = {0, 1, 0};
    // The camera sits at x = -5 and looks along +X. The projection is multiplied from the left, so
    // points go through the view first. No object matrix takes part, as the model is not rotated.
    Matrix4 viewMatrix = gles20::ModelRenderer::lookAt(eye, dir, up);
    Matrix4 mvp = gles20::ModelRenderer::projection(gles20::ModelRenderer::doubledTangentFocalScale(45.0f), 1.0f,
                                                    0.5f, 20.0f) *
                  viewMatrix;
    Matrix4 identity = Matrix4::identity();
    float const camPos[4] = {-5, 0, 0, 1};
    // These are the model's packed colours divided by 255: 0x10 gives 16/255 = 0.0627 and 0x08
    // gives 0.0314; for the diffuse colour 0xD0 gives 0.8157 and 0x40 gives 0.251.
    float const emissive[4] = {0.0627f, 0.0314f, 0.0314f, 1};
    float const diffuse[4] = {0.8157f, 0.251f, 0.251f, 1};
    float const specular[4] = {0.5f, 0.5f, 0.5f, 20};
    float const sunDir[4] = {0, -1, 0, 0}, sunRadiance[4] = {0.8f, 0.8f, 0.8f, 0};
    float const lampPos[4] = {-3, 2, 2, 1}, lampRadiance[4] = {0.6f, 0.48f, 0.36f, 0}, lampAtt[4] = {1, 0, 0, 0};
    // Locations are fixed once a program is linked, so they are looked up here and the timed
    // frames do not pay for searches by name.
    auto loc = [&](char const* name) { return gl.glGetUniformLocation(phong, name); };
    g::GLint uCam = loc("u_camPos"), uMvp = loc("u_modelViewProjMat"), uObject = loc("u_object2World"),
             uNormal = loc("u_normal2World"), uEmissive = loc("u_cEmissive"), uDiffuse = loc("u_cDiffuse"),
             uSpecular = loc("u_cSpecular"), uSunDir = loc("u_directLightDir[0]"),
             uSunRad = loc("u_directLightIntensity[0]"), uLampPos = loc("u_pointLightPos[0]"),
             uLampRad = loc("u_pointLightIntensity[0]"), uLampAtt = loc("u_pointLightAtt[0]");
    g::GLint aPosition = gl.glGetAttribLocation(phong, "a_position0");
    g::GLint aNormal = gl.glGetAttribLocation(phong, "a_normal0");
    g::GLint aTexcoord = gl.glGetAttribLocation(phong, "a_texcoord0");
    g::GLint iPosition = gl.glGetAttribLocation(image, "a_position0");
    g::GLint iTexcoord = gl.glGetAttribLocation(image, "a_texcoord0");
    g::GLint iMvp = gl.glGetUniformLocation(image, "u_modelViewProjMat");
    g::GLint iColor = gl.glGetUniformLocation(image, "u_coloration");
    g::GLint iTexture = gl.glGetUniformLocation(image, "u_texture0");
    // The widget's quad in the window's top-left orthographic view.
    float const quadMvp[16] = {2.0f * kWidgetSize / kWindowWidth, 0, 0, 0, 0, -2.0f * kWidgetSize / kWindowHeight, 0,
                               0, 0, 0, 1, 0, 2.0f * kWidgetX / kWindowWidth - 1, 1 - 2.0f * kWidgetY / kWindowHeight,
                               0, 1};
    float const white[4] = {1, 1, 1, 1};
    uint64_t calls = 0;
    for (auto _ : state)
    {
        zorvtest::CountingGles::reset();
        // Scene pass.
        gl.glBindFramebuffer(g::FRAMEBUFFER, fbo);
        // Viewport, clear values, depth and blend state are set again in each frame because the
        // composite step leaves its own behind.
        gl.glViewport(0, 0, kWidgetSize, kWidgetSize);
        // Alpha 0 leaves the pixels the sphere does not cover transparent, so the window shows
        // through them when the quad is blended.
        gl.glClearColor(0, 0, 0, 0);
        gl.glClearDepthf(1);
        gl.glClear(g::COLOR_BUFFER_BIT | g::DEPTH_BUFFER_BIT);
        gl.glEnable(g::DEPTH_TEST);
        gl.glDepthFunc(g::LESS);
        gl.glDisable(g::BLEND);
        gl.glUseProgram(phong);
        gl.glUniform4fv(uCam, 1, camPos);
        // The third argument is the transpose flag, which OpenGL ES 2 requires to be false; the
        // matrices are therefore stored by columns.
        gl.glUniformMatrix4fv(uMvp, 1, 0, mvp.m);
        gl.glUniformMatrix4fv(uObject, 1, 0, identity.m);
        gl.glUniformMatrix4fv(uNormal, 1, 0, identity.m);
        gl.glUniform4fv(uEmissive, 1, emissive);
        gl.glUniform4fv(uDiffuse, 1, diffuse);
        gl.glUniform4fv(uSpecular, 1, specular);
        gl.glUniform4fv(uSunDir, 1, sunDir);
        gl.glUniform4fv(uSunRad, 1, sunRadiance);
        gl.glUniform4fv(uLampPos, 1, lampPos);
        gl.glUniform4fv(uLampRad, 1, lampRadiance);
        gl.glUniform4fv(uLampAtt, 1, lampAtt);
        // glVertexAttribPointer records the buffer bound at the time of the call, so this has to
        // come before the three pointers. A vertex takes 32 bytes: position at 0, normal at 12,
        // texture coordinates at 24.
        gl.glBindBuffer(g::ARRAY_BUFFER, buffers[0]);
        gl.glEnableVertexAttribArray(static_cast<g::GLuint>(aPosition));
        gl.glVertexAttribPointer(static_cast<g::GLuint>(aPosition), 3, g::FLOAT, 0, 32, nullptr);
        gl.glEnableVertexAttribArray(static_cast<g::GLuint>(aNormal));
        gl.glVertexAttribPointer(static_cast<g::GLuint>(aNormal), 3, g::FLOAT, 0, 32, reinterpret_cast<void*>(12));
        gl.glEnableVertexAttribArray(static_cast<g::GLuint>(aTexcoord));
        gl.glVertexAttribPointer(static_cast<g::GLuint>(aTexcoord), 2, g::FLOAT, 0, 32, reinterpret_cast<void*>(24));
        gl.glBindBuffer(g::ELEMENT_ARRAY_BUFFER, buffers[1]);
        gl.glDrawElements(g::TRIANGLES, static_cast<g::GLsizei>(indexCount), g::UNSIGNED_SHORT, nullptr);
        // Left enabled, these arrays would still point into the mesh buffer during the quad's
        // draw.
        gl.glDisableVertexAttribArray(static_cast<g::GLuint>(aNormal));
        gl.glDisableVertexAttribArray(static_cast<g::GLuint>(aTexcoord));
        // Composite.
        gl.glBindFramebuffer(g::FRAMEBUFFER, 0);
        gl.glViewport(0, 0, kWindowWidth, kWindowHeight);
        gl.glClearColor(0, 0, 0, 1);
        // The depth test is still on with LESS, so depth is cleared here too; otherwise the
        // previous frame's quad, at the same depth, could reject this one.
        gl.glClear(g::COLOR_BUFFER_BIT | g::DEPTH_BUFFER_BIT);
        gl.glEnable(g::BLEND);
        // Alpha gets its own source factor of ONE so that an opaque window stays opaque: for a
        // source alpha of 0.5 over 1 the result is 0.5 + 0.5 = 1, while SRC_ALPHA would give 0.25
        // + 0.5 = 0.75.
        gl.glBlendFuncSeparate(g::SRC_ALPHA, g::ONE_MINUS_SRC_ALPHA, g::ONE, g::ONE_MINUS_SRC_ALPHA);
        gl.glUseProgram(image);
        // Maps the unit square to clip space with y pointing down. In x, 0 goes to 40/400 - 1 =
        // -0.9 and 1 to -0.9 + 1.28 = 0.38, which are pixels 20 and 276.
        gl.glUniformMatrix4fv(iMvp, 1, 0, quadMvp);
        gl.glUniform4fv(iColor, 1, white);
        gl.glActiveTexture(g::TEXTURE0);
        // Sampling this texture is defined only because the framebuffer it is attached to is no
        // longer bound; reading and writing it in one draw would be a feedback loop.
        gl.glBindTexture(g::TEXTURE_2D, color);
        gl.glUniform1i(iTexture, 0);
        gl.glBindBuffer(g::ARRAY_BUFFER, buffers[2]);
        gl.glEnableVertexAttribArray(static_cast<g::GLuint>(iPosition));
        gl.glVertexAttribPointer(static_cast<g::GLuint>(iPosition), 2, g::FLOAT, 0, 16, nullptr);
        gl.glEnableVertexAttribArray(static_cast<g::GLuint>(iTexcoord));
        gl.glVertexAttribPointer(static_cast<g::GLuint>(iTexcoord), 2, g::FLOAT, 0, 16, reinterpret_cast<void*>(8));
        gl.glDrawArrays(g::TRIANGLE_STRIP, 0, 4);
        gl.glFinish();
        calls = zorvtest::CountingGles::calls();
    }
    state.counters["gl_calls"] = static_cast<double>(calls);
    gl.glDeleteFramebuffers(1, &fbo);
    gl.glDeleteRenderbuffers(1, &depth);
    gl.glDeleteTextures(1, &color);
    gl.glDeleteBuffers(3, buffers);
    gl.glDeleteProgram(phong);
    gl.glDeleteProgram(image);
    scenegraph::Scene::destroy(scene);
}

// Common loop of the two node graph benchmarks, so they differ only in the bytes they load. One
// stream serves all rounds, and each round's time includes destroying the scene.
void loadNodeGraph(benchmark::State& state, std::vector<uint8_t> const& bytes)
{
    kly::utils::io::Memory stream(kly::container::String("graph.qw3d"));
    stream.open();
    stream.write(bytes.data(), static_cast<unsigned>(bytes.size()), nullptr);
    zorv::HeapAllocator heap;
    zorv::scenegraph::NameCounters counters;
    for (auto _ : state)
    {
        zorv::scenegraph::Scene* scene = zorv::scenegraph::Scene::create(heap, counters);
        kly::utils::io::ErrorCode e = zorv::QW3DReader::read(stream, *scene, nullptr);
        // A missing root counts as a failure as well as an error code, so a load that yields no
        // graph cannot pass as a fast one.
        if (e != kly::utils::io::Success || scene->root() == nullptr)
            state.SkipWithError("the node graph did not load");
        zorv::scenegraph::Scene::destroy(scene);
    }
}

void LoadLadderWithLinksToItsTop(benchmark::State& state)
{
    // Static, because the benchmark library may call this function several times while it settles
    // the number of iterations; the file is built only once.
    static std::vector<uint8_t> const bytes = Qw3dWriter::ladder(20, 10000, false);
    loadNodeGraph(state, bytes);
}

// Baseline: as many nodes and links without shared sub-trees or cycles.
void LoadChainWithAsManyLinks(benchmark::State& state)
{
    // The ladder has 19 steps between its layers with 2 * 2 links each, 76 in all, plus the 10,000
    // to its top. A chain of 40 nodes already has 39 links, so 10,076 - 39 = 10,037 more make the
    // totals equal.
    static std::vector<uint8_t> const bytes = Qw3dWriter::chain(40, 10000 + 2 * 2 * 19 - 39);
    loadNodeGraph(state, bytes);
}

} // namespace

BENCHMARK(LoadLadderWithLinksToItsTop)->Unit(benchmark::kMicrosecond);
BENCHMARK(LoadChainWithAsManyLinks)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadThroughReader)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadBytesAndCopyArrays)->Unit(benchmark::kMillisecond);
BENCHMARK(PrepareMeshUpload)->Unit(benchmark::kMillisecond);
// The frame benchmarks run for at least one second each, which averages out the variation between
// single frames.
BENCHMARK(ModelFrame)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(HandWrittenPhongFrame)->Unit(benchmark::kMillisecond)->MinTime(1.0);
