// A frame of 1,000 textured 40 x 40 quads at 800 x 480 on a surfaceless
// pbuffer (Mesa llvmpipe, LP_NUM_THREADS fixed): through DrawCommands and the
// render state cache, against a minimal hand-written GLES2 program drawing
// the same quads. Both end in glFinish; "gl_calls" counts the GL calls of
// one frame.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "CountingGles.h"
#include "QuadScene.h"
#include "TestDisplay.h"
#include "rendercontext/RenderContextImpl.h"

namespace {

using namespace zorv;

constexpr int kQuads = 1000;
// Quad i takes texture i % kTextures, so neighbouring quads never share one and each draw needs a
// different texture bound. At 16, the largest colour term in texels is 15 * 16 = 240, which still
// fits a byte.
constexpr int kTextures = 16;
constexpr uint32_t kWidth = 800;
constexpr uint32_t kHeight = 480;

// Setup shared by both benchmarks, so that they draw the same quads with the same texels through
// the same counted GL table. context stays null when creation fails, and each benchmark has to
// test it before using the frame.
struct Frame
{
    HeapAllocator heap;
    zorvtest::TestDisplay display;
    RenderContextDescription description;
    RenderContextImpl* context = nullptr;
    GlesApi const* api = nullptr;

    Frame()
    {
        // The last argument 0 keeps a value already set in the environment. Both variables have to
        // be in place before the context is created, because Mesa reads them while it starts up.
        setenv("EGL_PLATFORM", "surfaceless", 0);
        setenv("LP_NUM_THREADS", "2", 0);
        display.width = kWidth;
        display.height = kHeight;
        api = &zorvtest::CountingGles::wrap(*systemGlesApi());
        // The hand-written benchmark calls GL directly after this, so it relies on the new context
        // being current on this thread.
        context = RenderContextImpl::create(heap, description, &display, 0, *api, RenderContextImpl::kPbufferSurface);
    }
    ~Frame() { RenderContextImpl::destroy(heap, context); }

    // The remainders keep a quad wholly on screen: x stays below 760 and y below 440. Quad 21
    // lands at 777 % 760 = 17 and 483 % 440 = 43.
    static void position(int i, float& x, float& y)
    {
        x = static_cast<float>((i * 37) % (kWidth - 40));
        y = static_cast<float>((i * 23) % (kHeight - 40));
    }
    // Opaque RGBA texels, 6400 bytes. Red and green depend on t alone, while blue climbs by 4 per
    // pixel and starts again every 64 pixels.
    static std::vector<uint8_t> texels(int t)
    {
        std::vector<uint8_t> p(40 * 40 * 4);
        for (size_t i = 0; i < p.size(); i += 4)
        {
            p[i] = static_cast<uint8_t>(t * 16);
            p[i + 1] = static_cast<uint8_t>(255 - t * 16);
            p[i + 2] = static_cast<uint8_t>(i % 256);
            p[i + 3] = 255;
        }
        return p;
    }
};

void BM_DrawCommands(benchmark::State& state)
{
    Frame f;
    if (f.context == nullptr)
    {
        state.SkipWithError("no EGL pbuffer");
        return;
    }
    // Declared after f, so it is destroyed before the context it refers to.
    zorvtest::QuadScene scene(*f.context);
    if (!scene.init())
    {
        state.SkipWithError("scene");
        return;
    }
    // Keeps the texels alive for the whole benchmark, since the textures are given only a pointer.
    // Growth of the outer vector moves the inner ones without changing their data() addresses.
    std::vector<std::vector<uint8_t>> pixels;
    std::vector<gles20::Texture*> textures;
    for (int t = 0; t < kTextures; ++t)
    {
        pixels.push_back(Frame::texels(t));
        textures.push_back(scene.texture(40, 40, 5, pixels.back().data()));
    }
    // Run once ahead of the loop to keep the texture setup out of the first timed frame.
    scene.run();
    uint64_t calls = 0;
    for (auto _ : state)
    {
        // Reset per frame, so the counter reports the last frame and not a sum over the
        // iterations.
        zorvtest::CountingGles::reset();
        scene.clear(nullptr, 0x000000FF);
        for (int i = 0; i < kQuads; ++i)
        {
            float x, y;
            Frame::position(i, x, y);
            scene.textureQuad(x, y, 40, 40, textures[i % kTextures]);
        }
        scene.run();
        // GL may return before the drawing is done; waiting here puts the rasterising inside the
        // measured time. The call goes through the counting table too.
        f.api->glFinish();
        calls = zorvtest::CountingGles::calls();
    }
    state.counters["gl_calls"] = static_cast<double>(calls);
    for (auto* t : textures)
        scene.releaseTexture(t);
    scene.run();
}

char const kVertex[] = "attribute vec2 a_position;\n"
                       "attribute vec2 a_uv;\n"
                       "uniform mat4 u_mvp;\n"
                       "varying vec2 v_uv;\n"
                       "void main() { v_uv = a_uv; gl_Position = u_mvp * vec4(a_position, 0.0, 1.0); }\n";
char const kFragment[] = "precision mediump float;\n"
                         "uniform sampler2D u_texture;\n"
                         "varying vec2 v_uv;\n"
                         "void main() { gl_FragColor = texture2D(u_texture, v_uv); }\n";

gl::GLuint compile(GlesApi const& gl, gl::GLenum type, char const* source)
{
    gl::GLuint s = gl.glCreateShader(type);
    gl.glShaderSource(s, 1, &source, nullptr);
    gl.glCompileShader(s);
    return s;
}

// The baseline: one program, one vertex buffer, per quad its texture, its
// matrix and the draw.
void BM_HandWrittenGles(benchmark::State& state)
{
    Frame f;
    if (f.context == nullptr)
    {
        state.SkipWithError("no EGL pbuffer");
        return;
    }
    GlesApi const& gl = *f.api;
    gl::GLuint program = gl.glCreateProgram();
    gl.glAttachShader(program, compile(gl, gl::VERTEX_SHADER, kVertex));
    gl.glAttachShader(program, compile(gl, gl::FRAGMENT_SHADER, kFragment));
    gl.glLinkProgram(program);
    // Locations exist only once the program is linked.
    gl::GLint position = gl.glGetAttribLocation(program, "a_position");
    gl::GLint uv = gl.glGetAttribLocation(program, "a_uv");
    gl::GLint mvpLocation = gl.glGetUniformLocation(program, "u_mvp");
    // Four vertices of x, y, u, v in triangle strip order. It is a unit square, so position equals
    // texture coordinate and the matrix does the scaling to 40 x 40.
    float const quad[16] = {0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1, 1};
    gl::GLuint vbo = 0;
    gl.glGenBuffers(1, &vbo);
    gl.glBindBuffer(gl::ARRAY_BUFFER, vbo);
    gl.glBufferData(gl::ARRAY_BUFFER, sizeof(quad), quad, gl::STATIC_DRAW);
    gl::GLuint textures[kTextures];
    gl.glGenTextures(kTextures, textures);
    for (int t = 0; t < kTextures; ++t)
    {
        std::vector<uint8_t> p = Frame::texels(t);
        gl.glBindTexture(gl::TEXTURE_2D, textures[t]);
        // The default minifying filter expects mipmaps; with only level 0 uploaded the texture
        // would be incomplete and sample as black.
        gl.glTexParameteri(gl::TEXTURE_2D, gl::TEXTURE_MIN_FILTER, gl::NEAREST);
        gl.glTexParameteri(gl::TEXTURE_2D, gl::TEXTURE_MAG_FILTER, gl::NEAREST);
        gl.glTexImage2D(gl::TEXTURE_2D, 0, gl::RGBA, 40, 40, 0, gl::RGBA, gl::UNSIGNED_BYTE, p.data());
    }
    gl.glViewport(0, 0, kWidth, kHeight);
    uint64_t calls = 0;
    for (auto _ : state)
    {
        // From here a frame makes 10 setup calls, 3 per quad and the finish: 3011 in all.
        zorvtest::CountingGles::reset();
        gl.glClearColor(0, 0, 0, 1);
        gl.glClear(gl::COLOR_BUFFER_BIT | gl::DEPTH_BUFFER_BIT | gl::STENCIL_BUFFER_BIT);
        gl.glUseProgram(program);
        gl.glEnable(gl::BLEND);
        gl.glBlendFuncSeparate(gl::SRC_ALPHA, gl::ONE_MINUS_SRC_ALPHA, gl::ONE, gl::ONE_MINUS_SRC_ALPHA);
        gl.glBindBuffer(gl::ARRAY_BUFFER, vbo);
        gl.glEnableVertexAttribArray(static_cast<gl::GLuint>(position));
        // With a buffer bound, the pointer argument is a byte offset into it: 0 for the position,
        // 8 for the texture coordinate, 16 bytes from vertex to vertex.
        gl.glVertexAttribPointer(static_cast<gl::GLuint>(position), 2, gl::FLOAT, 0, 16, nullptr);
        gl.glEnableVertexAttribArray(static_cast<gl::GLuint>(uv));
        gl.glVertexAttribPointer(static_cast<gl::GLuint>(uv), 2, gl::FLOAT, 0, 16, reinterpret_cast<void*>(8));
        for (int i = 0; i < kQuads; ++i)
        {
            float x, y;
            // The matrix is column-major, with the translation in its last four values. A quad at
            // 0, 0 spans -1 to -0.9 across and 1 down to about 0.833.
            Frame::position(i, x, y);
            // The same orthographic top-left projection as the default view.
            float mvp[16] = {2.0f * 40 / kWidth, 0, 0, 0, 0, -2.0f * 40 / kHeight, 0, 0, 0, 0, 1, 0,
                             2.0f * x / kWidth - 1, 1 - 2.0f * y / kHeight, 0, 1};
            gl.glBindTexture(gl::TEXTURE_2D, textures[i % kTextures]);
            gl.glUniformMatrix4fv(mvpLocation, 1, 0, mvp);
            gl.glDrawArrays(gl::TRIANGLE_STRIP, 0, 4);
        }
        gl.glFinish();
        calls = zorvtest::CountingGles::calls();
    }
    state.counters["gl_calls"] = static_cast<double>(calls);
    // Done while f still holds the context, which these calls need.
    gl.glDeleteTextures(kTextures, textures);
    gl.glDeleteBuffers(1, &vbo);
    gl.glDeleteProgram(program);
}

BENCHMARK(BM_DrawCommands)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_HandWrittenGles)->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace
