#ifndef ZORVGL_FAKE_GLES_H
#define ZORVGL_FAKE_GLES_H

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rendercontext/GlesApi.h"

namespace zorvtest {

// Fake EGL and GLES entry points over one process-wide fake driver. Every
// call is logged as "name(arg, ...)"; EGL behaviour follows the knobs.
// Install one with FakeGles::Scope; the table's functions reach the
// installed fake.
class FakeGles
{
public:
    struct Config
    {
        int red, green, blue, alpha, depth, sampleBuffers, samples, level;
    };
    struct Variable
    {
        std::string name;
        unsigned type;
        int size;
        int location;
    };
    struct Program
    {
        std::vector<Variable> attributes;
        std::vector<Variable> uniforms;
    };

    // The configurations eglChooseConfig filters (sizes at least, level
    // exact, samples at least), in this order.
    std::vector<Config> configs;
    bool failGetDisplay = false;
    bool failInitialize = false;
    bool failBindApi = false;
    bool failChooseConfig = false;
    bool failConfigAttrib = false;
    bool failCreateContext = false;
    bool failWindowSurface = false;
    bool failMakeCurrent = false;
    bool failDestroyContext = false;
    int eglError = 0x3000;
    std::string extensions = "GL_OES_element_index_uint GL_OES_depth24";
    int maxVertexAttributes = 8;
    // Programs created next get this model.
    Program nextProgram;
    bool failCompile = false;
    bool failLink = false;
    // glGetError answers these in order, then 0.
    std::vector<unsigned> glErrors;
    // glTexImage2D of at least this width runs out of memory (0: never).
    int outOfMemoryFromWidth = 0;
    // GL state the fake tracks.
    bool scissorEnabled = false;

    std::vector<std::string> log;
    std::vector<std::vector<int>> chooseAttributes;
    int terminateCount = 0;
    std::map<unsigned, Program> programs;
    unsigned nextName = 1;

    // Installs a fake for the scope (one at a time; calls from any thread
    // reach it under its lock).
    class Scope
    {
    public:
        explicit Scope(FakeGles& fake);
        ~Scope();
    };

    static zorv::GlesApi const& api();
    static std::mutex& mutex();
    static FakeGles* current();

    // Log entries beginning with the prefix.
    std::vector<std::string> calls(std::string const& prefix) const;
    size_t count(std::string const& prefix) const { return calls(prefix).size(); }
    void clearLog() { log.clear(); }
};

} // namespace zorvtest

#endif
