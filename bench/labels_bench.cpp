// Glyph cache and label passes against raw FreeType, in the same run:
// - a glyph-cache hit (register and release of a cached glyph) against a
//   FreeType load and render of the same glyph;
// - a cold label pass (fresh cache: layout, rendering, packing, stream) of
//   a 20-character label against FreeType rendering its glyphs into an
//   atlas block plus one glTexSubImage2D of that block (pbuffer);
// - on a surfaceless pbuffer (Mesa llvmpipe, LP_NUM_THREADS fixed), a frame
//   of 100 warm labels of 20 characters through the GLES2 label renderer
//   against a hand-written GLES2 program drawing as many quads from one
//   atlas of the same size.
#include <benchmark/benchmark.h>

#include <string.h>

#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <stdlib.h>

#include "KlyFontResourceDouble.h"
#include "KlyTextEngineImpl.h"
#include "TestDisplay.h"
#include "ZorvScriptedTextEngine.h"
#include "rendercontext/RenderContextImpl.h"
#include "widgets/LabelRenderer.h"
#include "ZorvTestAllocator.h"
#include "ZorvWidgetBuilder.h"
#include "zorv/LabelProcessor.h"

namespace {

// Exactly 20 characters, all ASCII, so the cold pass and the raw FreeType loop handle as many
// glyphs as a label in the GL frame benchmarks.
char const kText[] = "Label bench text 123";

// Owns a FreeType library and one face at 16 pixels, the font file and size that Fonts also uses.
// A width of 0 in FT_Set_Pixel_Sizes means "same as the height". The face belongs to the library,
// so it is released first.
struct Raw
{
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    Raw()
    {
        FT_Init_FreeType(&lib);
        FT_New_Face(lib, KLY_FONT_DEJAVU_SANS, 0, &face);
        FT_Set_Pixel_Sizes(face, 0, 16);
    }
    ~Raw()
    {
        FT_Done_Face(face);
        FT_Done_FreeType(lib);
    }
};

// Font source with a real text engine. Each acquireFont call creates a new 16-pixel resource
// whatever id it is given, and lookups by file name yield null. The allocator is held by reference
// and must outlive this object; the engine lives until the destructor.
class Fonts : public zorv::FontSource
{
public:
    explicit Fonts(zorv::Allocator& a) : m_allocator(a) { engine = KlyTextEngineImpl::create(); }
    ~Fonts() override { KlyTextEngineImpl::destroy(engine); }
    KlyFontResource* acquireFont(uintptr_t) override
    {
        return zorv::createFontFileResource(m_allocator, kly::container::String(KLY_FONT_DEJAVU_SANS), 16);
    }
    KlyFontResource* acquireFontFile(char const*, uint32_t) override { return nullptr; }
    KlyTextEngine* textEngine() override { return engine; }
    KlyTextEngineImpl* engine;

private:
    zorv::Allocator& m_allocator;
};

// Submit callback for the cold pass. It returns true without touching the stream it is given, so
// no GL context is needed and no upload is timed.
bool noSubmit(zorv::StreamBuffer const&, zorv::LabelRenderer&, zorv::Allocator&, zorv::CommandBuffer&,
              zorv::Allocator&, void*)
{
    return true;
}

void BM_GlyphCacheHit(benchmark::State& state)
{
    zorv::HeapAllocator a;
    zorv::GlyphCache cache;
    cache.init(a, 256, 512, 1000);
    std::vector<uint8_t> pixels(9 * 12, 200);
    KlyGlyphBitmap b = {pixels.data(), 9, 12, 0, 12};
    // This registration is held for the whole loop, so the unregisterGlyph inside the loop never
    // drops the last one for the key. Without it, the loop could measure insertion and removal
    // rather than a hit. It is given back before the cache is released.
    zorv::GlyphHashTableItem* item = cache.registerGlyph(a, zorv::GlyphKey{1, 36}, b);
    for (auto _ : state)
    {
        zorv::GlyphHashTableItem* hit = cache.registerGlyph(a, zorv::GlyphKey{1, 36}, b);
        benchmark::DoNotOptimize(hit);
        cache.unregisterGlyph(hit);
    }
    cache.unregisterGlyph(item);
    cache.release(a);
}
BENCHMARK(BM_GlyphCacheHit);

void BM_RawFreeTypeGlyph(benchmark::State& state)
{
    Raw raw;
    // The index lookup is done once, so the loop times loading and rasterizing alone. Each load
    // reuses the face's single glyph slot, which makes the previous bitmap pointer stale.
    FT_UInt g = FT_Get_Char_Index(raw.face, 'A');
    for (auto _ : state)
    {
        FT_Load_Glyph(raw.face, g, FT_LOAD_RENDER);
        benchmark::DoNotOptimize(raw.face->glyph->bitmap.buffer);
    }
}
BENCHMARK(BM_RawFreeTypeGlyph);

void BM_ColdLabelPass(benchmark::State& state)
{
    zorv::HeapAllocator heap;
    zorvtest::GuardedAllocator frame;
    Fonts fonts(heap);
    zorvtest::WidgetBuilder widgets;
    widgets.label(0, 0, 400, 30, kText);
    std::vector<zorv::WidgetCache*> labels = widgets.of(zorv::kRenderLabel);
    zorv::CommandBuffer* buffer = nullptr;
    zorv::CommandBuffer::create(heap, buffer);
    // The engine's own font caches are warm, as they are in a running
    // system; the glyph cache and the label are cold every time.
    for (int i = 0; i < 2; ++i)
    {
        zorv::LabelRenderer r;
        r.initGlyphCache(heap, 256, 512, 1000);
        r.process(labels.data(), 1, noSubmit, nullptr, fonts, heap, *buffer, frame);
        r.releaseLabelCaches(labels.data(), 1, heap);
        r.releaseGlyphCache(heap);
        zorv::CommandStatus s = 0;
        zorv::CommandBuffer::execute(s, *buffer, nullptr, nullptr, nullptr, &frame);
    }
    for (auto _ : state)
    {
        // A new renderer alone would not make the pass cold, because the widgets live outside the
        // loop; their label caches are therefore released each turn as well, while the glyph cache
        // still exists. The command buffer is shared by all turns, so each one ends by executing
        // it.
        zorv::LabelRenderer r;
        r.initGlyphCache(heap, 256, 512, 1000);
        benchmark::DoNotOptimize(r.process(labels.data(), 1, noSubmit, nullptr, fonts, heap, *buffer, frame));
        r.releaseLabelCaches(labels.data(), 1, heap);
        r.releaseGlyphCache(heap);
        zorv::CommandStatus s = 0;
        zorv::CommandBuffer::execute(s, *buffer, nullptr, nullptr, nullptr, &frame);
    }
    zorv::CommandBuffer::destroy(heap, buffer);
}
BENCHMARK(BM_ColdLabelPass);



constexpr uint32_t kWidth = 800;
constexpr uint32_t kHeight = 480;
constexpr int kLabels = 100;

// Sets up a pbuffer context for the GL benchmarks. The context can be null, so users test it
// before doing anything else. The destructor body runs before the members go, so the heap and
// display are still alive when the context is destroyed.
struct GlFrame
{
    zorv::HeapAllocator heap;
    zorv::HeapAllocator frame;
    zorvtest::TestDisplay display;
    zorv::RenderContextDescription description;
    zorv::RenderContextImpl* context = nullptr;
    GlFrame()
    {
        // Both variables must be set before the context is created, since EGL and llvmpipe read
        // them when they start up. The final 0 leaves a value already in the environment alone, so
        // a run can override them.
        setenv("EGL_PLATFORM", "surfaceless", 0);
        setenv("LP_NUM_THREADS", "2", 0);
        display.width = kWidth;
        display.height = kHeight;
        context = zorv::RenderContextImpl::create(heap, description, &display, 0, *zorv::systemGlesApi(),
                                                  zorv::RenderContextImpl::kPbufferSurface);
    }
    ~GlFrame() { zorv::RenderContextImpl::destroy(heap, context); }
};

// FreeType renders the label's glyphs into an atlas block, and one
// glTexSubImage2D hands the block to the atlas texture.
void BM_RawFreeTypeLabelGlyphs(benchmark::State& state)
{
    GlFrame f;
    if (f.context == nullptr)
    {
        state.SkipWithError("no EGL pbuffer");
        return;
    }
    namespace gl = zorv::gl;
    zorv::GlesApi const& api = *zorv::systemGlesApi();
    // The back-end's GLES table does not carry glTexSubImage2D; Mesa's EGL
    // hands out core entry points too.
    typedef void(ZORV_GL_APIENTRY * TexSubImage)(gl::GLenum, gl::GLint, gl::GLint, gl::GLint, gl::GLsizei,
                                                 gl::GLsizei, gl::GLenum, gl::GLenum, void const*);
    TexSubImage texSubImage = reinterpret_cast<TexSubImage>(api.eglGetProcAddress("glTexSubImage2D"));
    if (texSubImage == nullptr)
    {
        state.SkipWithError("no glTexSubImage2D");
        return;
    }
    Raw raw;
    std::vector<uint8_t> atlas(256 * 512);
    gl::GLuint texture = 0;
    api.glGenTextures(1, &texture);
    api.glBindTexture(gl::TEXTURE_2D, texture);
    api.glPixelStorei(gl::UNPACK_ALIGNMENT, 1);
    // Allocates the full 256 x 512 texture once. It stays bound, so the glTexSubImage2D calls in
    // the loop need no further bind.
    api.glTexImage2D(gl::TEXTURE_2D, 0, gl::LUMINANCE, 256, 512, 0, gl::LUMINANCE, gl::UNSIGNED_BYTE, atlas.data());
    for (auto _ : state)
    {
        uint32_t x = 0;
        unsigned rows = 0;
        for (char const* c = kText; *c != 0; ++c)
        {
            // The cast is fine for ASCII; a negative char would turn into a huge character code. A
            // space has an empty bitmap, so it copies nothing and moves x by 1.
            FT_Load_Char(raw.face, static_cast<FT_ULong>(*c), FT_LOAD_RENDER);
            FT_Bitmap const& bm = raw.face->glyph->bitmap;
            for (unsigned row = 0; row < bm.rows && row < 512; ++row)
                memcpy(&atlas[row * 256 + (x % 200)], bm.buffer + row * bm.pitch, bm.width < 56 ? bm.width : 56);
            if (bm.rows > rows)
                rows = bm.rows < 512 ? bm.rows : 512;
            x += bm.width + 1;
        }
        // Uploads full-width rows down to the tallest glyph, because GLES2 has no row-length
        // setting for a narrower block. The call has read the atlas by the time it returns, so the
        // next turn may write to it again.
        texSubImage(gl::TEXTURE_2D, 0, 0, 0, 256, static_cast<gl::GLsizei>(rows), gl::LUMINANCE, gl::UNSIGNED_BYTE,
                    atlas.data());
        benchmark::DoNotOptimize(atlas.data());
    }
    // Waits once after the loop, so the timings cover handing over the data and not necessarily
    // the driver's later work.
    api.glFinish();
    api.glDeleteTextures(1, &texture);
}
BENCHMARK(BM_RawFreeTypeLabelGlyphs);

// Font source that hands out the same member font each time. It adds a reference per acquire, so
// that callers can release what they got while the member stays alive. It must outlive the label
// renderer that points to it.
class ScriptedFonts : public zorv::FontSource
{
public:
    KlyFontResource* acquireFont(uintptr_t) override
    {
        font.addRef();
        return &font;
    }
    KlyFontResource* acquireFontFile(char const*, uint32_t) override { return nullptr; }
    KlyTextEngine* textEngine() override { return &engine; }
    klytest::FontResourceDouble font{"scripted", 12};
    zorvtest::ScriptedTextEngine engine;
};

void BM_WarmLabelFrameGL(benchmark::State& state)
{
    GlFrame f;
    if (f.context == nullptr)
    {
        state.SkipWithError("no EGL pbuffer");
        return;
    }
    using namespace zorv::gles20;
    DataStore store(f.heap);
    RenderState rs;
    zorv::CommandBuffer* buffer = nullptr;
    zorv::CommandBuffer::create(f.frame, buffer);
    // The GL context is passed to executeCommands alone, so the init, update, render and shutdown
    // calls that take the buffer record work that happens here. Setup and teardown depend on
    // calling this at the right points.
    auto run = [&]() {
        zorv::CommandStatus s = 0;
        zorv::CommandBuffer::sort(*buffer);
        executeCommands(s, *buffer, *f.context, store, rs, f.frame);
    };
    store.init(*buffer, 0x2000000);
    run();
    // Takes no command buffer, so it comes after the run that carried out the store's queued
    // setup.
    rs.init(store);
    ScriptedFonts fonts;
    // Not the zorv::LabelRenderer of the cold pass but the GLES2 class of the same name, with the
    // same 256, 512 and 1000 settings.
    zorv::gles20::LabelRenderer labels(256, 512, 1000);
    labels.setFontSource(&fonts);
    labels.init(store, *buffer, f.frame);
    run();
    zorvtest::WidgetBuilder widgets;
    for (int i = 0; i < kLabels; ++i)
    {
        std::string text;
        for (int c = 0; c < 20; ++c)
            text.push_back(static_cast<char>('!' + (i + c) % 90));
        // Five columns of 160 and twenty rows of 24 fill the 800 x 480 surface exactly. Label 7
        // goes to (320, 24).
        widgets.label((i % 5) * 160, (i / 5) * 24, 150, 20, text);
    }
    std::vector<zorv::WidgetCache*> all = widgets.of(zorv::kRenderLabel);
    RenderView& view = *store.defaultView();
    // The first update and run happen outside the loop, so layout and glyph uploads are done
    // before timing starts.
    labels.update(all.data(), kLabels, nullptr, view, store, *buffer, f.frame);
    run();
    for (auto _ : state)
    {
        labels.update(all.data(), kLabels, nullptr, view, store, *buffer, f.frame);
        labels.render(all.data(), kLabels, view, store, *buffer, f.frame);
        run();
        // Without this wait the loop would time command submission and leave out rasterization.
        // The hand-written frame ends the same way.
        zorv::systemGlesApi()->glFinish();
    }
    // The releases are queued in the buffer, so the run below must come before the buffer is
    // destroyed, and all of it before f takes the context down.
    labels.release(all.data(), kLabels, store, *buffer);
    labels.shutdown(store, *buffer, f.frame);
    store.shutdown(*buffer, f.frame);
    run();
    rs.release(store);
    zorv::CommandBuffer::destroy(f.frame, buffer);
}
BENCHMARK(BM_WarmLabelFrameGL)->Unit(benchmark::kMillisecond)->MinTime(0.5);

char const kVertex[] = "attribute vec2 a_position0;\n"
                       "attribute vec2 a_texcoord0;\n"
                       "uniform mat4 u_mvp;\n"
                       "varying vec2 v_uv;\n"
                       "void main() { v_uv = a_texcoord0; gl_Position = u_mvp * vec4(a_position0, 0.0, 1.0); }\n";
// The atlas is a luminance texture, so its coverage value arrives in the red channel and scales
// the alpha. GLES2 fragment shaders have no default float precision, hence the first line.
char const kFragment[] = "precision mediump float;\n"
                         "uniform sampler2D u_texture;\n"
                         "uniform lowp vec4 u_color;\n"
                         "varying vec2 v_uv;\n"
                         "void main() { gl_FragColor = vec4(u_color.rgb, texture2D(u_texture, v_uv).r * u_color.a); }\n";

zorv::gl::GLuint compileShader(zorv::GlesApi const& gl, zorv::gl::GLenum type, char const* source)
{
    zorv::gl::GLuint s = gl.glCreateShader(type);
    // The null length array tells GL that the source ends with a zero byte.
    gl.glShaderSource(s, 1, &source, nullptr);
    gl.glCompileShader(s);
    return s;
}

void BM_HandWrittenLabelFrameGL(benchmark::State& state)
{
    GlFrame f;
    if (f.context == nullptr)
    {
        state.SkipWithError("no EGL pbuffer");
        return;
    }
    namespace gl = zorv::gl;
    zorv::GlesApi const& api = *zorv::systemGlesApi();
    gl::GLuint program = api.glCreateProgram();
    api.glAttachShader(program, compileShader(api, gl::VERTEX_SHADER, kVertex));
    api.glAttachShader(program, compileShader(api, gl::FRAGMENT_SHADER, kFragment));
    api.glLinkProgram(program);
    gl::GLint position = api.glGetAttribLocation(program, "a_position0");
    gl::GLint uv = api.glGetAttribLocation(program, "a_texcoord0");
    gl::GLint mvpLocation = api.glGetUniformLocation(program, "u_mvp");
    gl::GLint colorLocation = api.glGetUniformLocation(program, "u_color");
    // 100 labels of 20 glyph quads (6 x 10 pixels) in one buffer.
    std::vector<float> vertices;
    for (int l = 0; l < kLabels; ++l)
        for (int g = 0; g < 20; ++g)
        {
            float x0 = g * 7.0f, x1 = x0 + 6, y0 = 0, y1 = 10;
            float u0 = (g * 7) / 256.0f, u1 = (g * 7 + 6) / 256.0f, v0 = 0, v1 = 10 / 512.0f;
            // Two triangles of three vertices, each x, y, u, v. Glyph 3 spans x = 21 to 27 and the
            // same 21 to 27 texels of the atlas, one texel per pixel. All labels get identical
            // vertices; the matrix moves them into place.
            float q[24] = {x0, y1, u0, v1, x0, y0, u0, v0, x1, y1, u1, v1, x1, y1, u1, v1, x0, y0, u0, v0, x1, y0, u1, v0};
            vertices.insert(vertices.end(), q, q + 24);
        }
    gl::GLuint vbo = 0;
    api.glGenBuffers(1, &vbo);
    api.glBindBuffer(gl::ARRAY_BUFFER, vbo);
    api.glBufferData(gl::ARRAY_BUFFER, static_cast<gl::GLsizeiptr>(vertices.size() * 4), vertices.data(),
                     gl::STATIC_DRAW);
    std::vector<uint8_t> atlas(256 * 512, 200);
    gl::GLuint texture = 0;
    api.glGenTextures(1, &texture);
    api.glBindTexture(gl::TEXTURE_2D, texture);
    // The default minifying filter expects mipmaps, and with level 0 alone the texture would be
    // incomplete and sample as black.
    api.glTexParameteri(gl::TEXTURE_2D, gl::TEXTURE_MIN_FILTER, gl::NEAREST);
    api.glTexParameteri(gl::TEXTURE_2D, gl::TEXTURE_MAG_FILTER, gl::NEAREST);
    api.glPixelStorei(gl::UNPACK_ALIGNMENT, 1);
    api.glTexImage2D(gl::TEXTURE_2D, 0, gl::LUMINANCE, 256, 512, 0, gl::LUMINANCE, gl::UNSIGNED_BYTE, atlas.data());
    api.glViewport(0, 0, kWidth, kHeight);
    for (auto _ : state)
    {
        api.glUseProgram(program);
        api.glEnable(gl::BLEND);
        api.glBlendFuncSeparate(gl::SRC_ALPHA, gl::ONE_MINUS_SRC_ALPHA, gl::ONE, gl::ONE_MINUS_SRC_ALPHA);
        api.glBindBuffer(gl::ARRAY_BUFFER, vbo);
        api.glEnableVertexAttribArray(static_cast<gl::GLuint>(position));
        api.glVertexAttribPointer(static_cast<gl::GLuint>(position), 2, gl::FLOAT, 0, 16, nullptr);
        api.glEnableVertexAttribArray(static_cast<gl::GLuint>(uv));
        // Vertices are 16 bytes apart and the texture coordinates follow two position floats,
        // hence offset 8. Both pointers refer to the buffer bound at the time of the call, so the
        // bind must come first.
        api.glVertexAttribPointer(static_cast<gl::GLuint>(uv), 2, gl::FLOAT, 0, 16, reinterpret_cast<void*>(8));
        api.glBindTexture(gl::TEXTURE_2D, texture);
        float const color[4] = {1, 1, 1, 1};
        for (int l = 0; l < kLabels; ++l)
        {
            float x = static_cast<float>((l % 5) * 160), y = static_cast<float>((l / 5) * 24);
            // Column by column, as GLES2 requires: scales pixels to clip space, flips y so it
            // grows downwards, and moves the origin to the label. Label 7 at (320, 24) gets the
            // translation 640 / 800 - 1 = -0.2 and 1 - 48 / 480 = 0.9.
            float mvp[16] = {2.0f / kWidth, 0, 0, 0, 0, -2.0f / kHeight, 0, 0, 0, 0, 1, 0,
                             2.0f * x / kWidth - 1, 1 - 2.0f * y / kHeight, 0, 1};
            api.glUniformMatrix4fv(mvpLocation, 1, 0, mvp);
            api.glUniform4fv(colorLocation, 1, color);
            // A label owns 20 quads of 6 vertices, so label 7 starts at vertex 840.
            api.glDrawArrays(gl::TRIANGLES, l * 120, 120);
        }
        api.glFinish();
    }
    api.glDeleteTextures(1, &texture);
    api.glDeleteBuffers(1, &vbo);
    api.glDeleteProgram(program);
}
BENCHMARK(BM_HandWrittenLabelFrameGL)->Unit(benchmark::kMillisecond)->MinTime(0.5);

} // namespace
