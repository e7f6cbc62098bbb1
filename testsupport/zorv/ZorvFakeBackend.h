#ifndef ZORV_FAKE_BACKEND_H
#define ZORV_FAKE_BACKEND_H

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "zorv/ResourceManagers.h"

namespace zorvtest {

// A recording back-end for the generic resource managers: each manager's
// back-end operations append a line to a shared log and can be told to
// fail.
struct BackendLog
{
    std::vector<std::string> calls;
    bool contains(std::string const& line) const;
    size_t count(std::string const& prefix) const;
};

struct FakeTexture
{
    zorv::TextureRecord generic;
    std::string label;
};

class FakeTextureManager : public zorv::TextureManager
{
public:
    FakeTextureManager(zorv::Allocator& allocator, zorv::TextureBudget& budget, BackendLog& log)
        : TextureManager(allocator, budget), log(log), failCreate(false), failDestroy(false)
    {
    }
    ~FakeTextureManager() override;

    // The descriptor's size field is the texture's byte size.
    uint32_t descriptorByteSize(zorv::TextureDescriptor const& d) override { return d.size; }
    bool destroyTexture(zorv::TextureRecord* texture, void* context) override;
    bool updateTexture(zorv::TextureRecord* texture, void const* data, void* context) override;
    zorv::TextureRecord* createTexture(zorv::TextureDescriptor const& d, zorv::TextureResourceKey const& key, void* a,
                                       void* b, void* c) override;

    static zorv::TextureDescriptor descriptor(uint32_t size)
    {
        zorv::TextureDescriptor d = {1, 1, 0, 1, 0, size};
        return d;
    }

    BackendLog& log;
    bool failCreate;
    bool failDestroy;
    std::set<FakeTexture*> live;
    // Called with each creation's descriptor and level data (the first
    // creation argument) before the texture is made. A creation whose second
    // argument is a command buffer then takes its creation command from the
    // buffer's allocator, as the back-ends do, and fails when that runs out.
    std::function<void(zorv::TextureDescriptor const&, void const*)> onCreate;
};

struct FakeBuffer
{
    zorv::BufferRecord generic;
};

class FakeBufferManager : public zorv::BufferManager
{
public:
    FakeBufferManager(zorv::Allocator& allocator, BackendLog& log) : BufferManager(allocator), log(log), failCreate(false)
    {
    }
    ~FakeBufferManager() override;
    zorv::BufferRecord* createBuffer(zorv::BufferDescriptor const& d, void const* data, void* argument) override;
    bool updateBuffer(zorv::BufferRecord* buffer, void const* data, uint32_t size, void* context) override;
    void freeHandle(zorv::BufferRecord* buffer) override;
    bool destroyBuffer(zorv::BufferRecord* buffer, void* context) override;

    BackendLog& log;
    bool failCreate;
    std::set<FakeBuffer*> live;
};

struct FakeShader
{
    zorv::ShaderRecord generic;
    std::string source;
    std::string preamble;
    bool hasPreamble;
    int id;
};

struct FakeProgram
{
    zorv::ProgramRecord generic;
    int id;
};

class FakeShaderProgramTable : public zorv::ShaderProgramTable
{
public:
    explicit FakeShaderProgramTable(BackendLog& log) : log(log), failProgram(false), failShader(false), m_next(1) {}
    ~FakeShaderProgramTable() override;
    zorv::ProgramRecord* createProgram(zorv::ProgramKey const& key, void* context, void* argument) override;
    zorv::ShaderRecord* createShader(zorv::ShaderKey const& key, void* context) override;
    void destroyShader(zorv::ShaderRecord* shader, void* context) override;
    void destroyProgram(zorv::ProgramRecord* program, void* context) override;

    BackendLog& log;
    bool failProgram;
    bool failShader;
    std::set<FakeShader*> liveShaders;
    std::set<FakeProgram*> livePrograms;

private:
    int m_next;
};

struct FakeFramebuffer
{
    zorv::FramebufferRecord generic;
};

class FakeFramebufferManager : public zorv::FramebufferManager
{
public:
    FakeFramebufferManager(zorv::Allocator& allocator, BackendLog& log)
        : FramebufferManager(allocator), log(log), failDestroy(false), failCreate(false)
    {
    }
    ~FakeFramebufferManager() override;
    zorv::FramebufferRecord* createFramebuffer(zorv::FramebufferDescriptor const& d, void* argument) override;
    bool destroyFramebuffer(zorv::FramebufferRecord* framebuffer, void* context) override;
    // words[0] * words[1] * 4.
    uint32_t descriptorByteSize(zorv::FramebufferDescriptor const& d) override { return d.words[0] * d.words[1] * 4u; }

    BackendLog& log;
    bool failDestroy;
    bool failCreate;
    std::set<FakeFramebuffer*> live;
};

} // namespace zorvtest

#endif
