/*
 * Stands in for a GPU back-end behind the generic resource managers: create calls allocate a small
 * wrapper and hand out the generic record inside it, and destroy calls cast that record back to
 * its wrapper and delete it. The log line is written before a failure switch is tested, so the log
 * shows attempts, not successes. Sets of live wrappers let a test see what is still held, and the
 * destructors free the rest without logging. The log is held by reference and must outlive the
 * calls.
 */
#include "ZorvFakeBackend.h"

#include "zorv/Command.h"

namespace zorvtest {

bool BackendLog::contains(std::string const& line) const
{
    for (auto const& c : calls)
        if (c == line)
            return true;
    return false;
}

// A line shorter than the prefix does not match, and an empty prefix counts the whole log. With
// "destroy", both "destroyProgram" and "destroyTexture size64" count.
size_t BackendLog::count(std::string const& prefix) const
{
    size_t n = 0;
    for (auto const& c : calls)
        if (c.compare(0, prefix.size(), prefix) == 0)
            ++n;
    return n;
}

// ---------------------------------------------------------------------------

FakeTextureManager::~FakeTextureManager()
{
    // Still here are textures never destroyed and those whose destruction failDestroy refused.
    for (FakeTexture* t : live)
        delete t;
}

zorv::TextureRecord* FakeTextureManager::createTexture(zorv::TextureDescriptor const& d,
                                                       zorv::TextureResourceKey const& key, void* a, void* b, void*)
{
    // Runs before the log line and the failCreate test, so the hook also sees creations that then
    // fail.
    if (onCreate)
        onCreate(d, a);
    // The label falls back to the byte size: 64 bytes with kind 1 and value 7 gives "handle7",
    // while kind 2 with value 0 stays "size64". For kind 2 a nonzero value must point to a
    // zero-terminated text.
    std::string label = "size" + std::to_string(d.size);
    if (key.kind == 2 && key.value != 0)
        label = reinterpret_cast<char const*>(key.value);
    else if (key.kind == 1)
        label = "handle" + std::to_string(key.value);
    log.calls.push_back("createTexture " + label);
    if (failCreate)
        return nullptr;
    zorv::CommandBuffer* buffer = static_cast<zorv::CommandBuffer*>(b);
    if (buffer != nullptr)
    {
        // The creation command: nothing runs it, its block goes at once.
        void* command = buffer->allocator->allocate(64, "FakeTextureCommand", __LINE__);
        if (command == nullptr)
        {
            // No wrapper exists yet, so there is nothing to undo; the log line above remains.
            createRanOutOfMemory();
            return nullptr;
        }
        buffer->allocator->free(command);
    }
    FakeTexture* t = new FakeTexture();
    t->label = label;
    live.insert(t);
    return &t->generic;
}

bool FakeTextureManager::destroyTexture(zorv::TextureRecord* texture, void*)
{
    // The cast works because generic is the first member of the wrapper, so both share one
    // address. It must stay first, here and in the other wrappers.
    FakeTexture* t = reinterpret_cast<FakeTexture*>(texture);
    log.calls.push_back("destroyTexture " + t->label);
    // A refused destruction leaves the texture in live, and its pointer stays valid for a later
    // attempt.
    if (failDestroy)
        return false;
    live.erase(t);
    delete t;
    return true;
}

bool FakeTextureManager::updateTexture(zorv::TextureRecord* texture, void const*, void*)
{
    log.calls.push_back("updateTexture " + reinterpret_cast<FakeTexture*>(texture)->label);
    return true;
}

// ---------------------------------------------------------------------------

FakeBufferManager::~FakeBufferManager()
{
    for (FakeBuffer* b : live)
        delete b;
}

zorv::BufferRecord* FakeBufferManager::createBuffer(zorv::BufferDescriptor const& d, void const*, void*)
{
    log.calls.push_back("createBuffer " + std::to_string(d.size));
    if (failCreate)
        return nullptr;
    FakeBuffer* b = new FakeBuffer();
    live.insert(b);
    return &b->generic;
}

bool FakeBufferManager::updateBuffer(zorv::BufferRecord* buffer, void const*, uint32_t size, void*)
{
    log.calls.push_back("updateBuffer " + std::to_string(size));
    // A null buffer is still logged, then reported as a failure.
    return buffer != nullptr;
}

void FakeBufferManager::freeHandle(zorv::BufferRecord*)
{
    // Only logs; the record stays allocated and live until destroyBuffer.
    log.calls.push_back("freeHandle");
}

bool FakeBufferManager::destroyBuffer(zorv::BufferRecord* buffer, void*)
{
    FakeBuffer* b = reinterpret_cast<FakeBuffer*>(buffer);
    // The size is read from the record, so this has to come before the delete.
    log.calls.push_back("destroyBuffer " + std::to_string(buffer->size));
    live.erase(b);
    delete b;
    return true;
}

// ---------------------------------------------------------------------------

FakeShaderProgramTable::~FakeShaderProgramTable()
{
    for (FakeProgram* p : livePrograms)
        delete p;
    for (FakeShader* s : liveShaders)
        delete s;
}

zorv::ShaderRecord* FakeShaderProgramTable::createShader(zorv::ShaderKey const& key, void*)
{
    log.calls.push_back("createShader " + std::string(key.source != nullptr ? key.source : ""));
    if (failShader)
        return nullptr;
    FakeShader* s = new FakeShader();
    s->source = key.source != nullptr ? key.source : "";
    // Keeps a null preamble apart from an empty one, since both are stored as an empty string.
    s->hasPreamble = key.preamble != nullptr;
    s->preamble = key.preamble != nullptr ? key.preamble : "";
    // Shaders and programs draw from one counter, so two shaders and then a program get 1, 2 and
    // 3. A failed creation uses up no number.
    s->id = m_next++;
    // The record owns copies of its texts.
    s->generic.refCount = 0;
    // The key points into the wrapper's own strings, so they must be filled first and not changed
    // afterwards. The pointers end with the wrapper in destroyShader.
    s->generic.key.type = key.type;
    s->generic.key.source = s->source.c_str();
    s->generic.key.preamble = s->hasPreamble ? s->preamble.c_str() : nullptr;
    liveShaders.insert(s);
    return &s->generic;
}

zorv::ProgramRecord* FakeShaderProgramTable::createProgram(zorv::ProgramKey const& key, void*, void*)
{
    // Both shaders are read for the log line even when failProgram is set, so they must be
    // non-null records made by createShader.
    FakeShader* vs = reinterpret_cast<FakeShader*>(key.vertex);
    FakeShader* fs = reinterpret_cast<FakeShader*>(key.fragment);
    log.calls.push_back("createProgram " + vs->source + "+" + fs->source);
    if (failProgram)
        return nullptr;
    FakeProgram* p = new FakeProgram();
    p->id = m_next++;
    p->generic.refCount = 0;
    livePrograms.insert(p);
    return &p->generic;
}

void FakeShaderProgramTable::destroyShader(zorv::ShaderRecord* shader, void*)
{
    FakeShader* s = reinterpret_cast<FakeShader*>(shader);
    log.calls.push_back("destroyShader " + s->source);
    liveShaders.erase(s);
    delete s;
}

void FakeShaderProgramTable::destroyProgram(zorv::ProgramRecord* program, void*)
{
    FakeProgram* p = reinterpret_cast<FakeProgram*>(program);
    log.calls.push_back("destroyProgram");
    livePrograms.erase(p);
    delete p;
}

// ---------------------------------------------------------------------------

FakeFramebufferManager::~FakeFramebufferManager()
{
    for (FakeFramebuffer* f : live)
        delete f;
}

zorv::FramebufferRecord* FakeFramebufferManager::createFramebuffer(zorv::FramebufferDescriptor const&, void*)
{
    log.calls.push_back("createFramebuffer");
    if (failCreate)
        return nullptr;
    FakeFramebuffer* f = new FakeFramebuffer();
    live.insert(f);
    return &f->generic;
}

bool FakeFramebufferManager::destroyFramebuffer(zorv::FramebufferRecord* framebuffer, void*)
{
    log.calls.push_back("destroyFramebuffer");
    // As with textures, a refused framebuffer stays live and is freed by the destructor at the
    // latest.
    if (failDestroy)
        return false;
    FakeFramebuffer* f = reinterpret_cast<FakeFramebuffer*>(framebuffer);
    live.erase(f);
    delete f;
    return true;
}

} // namespace zorvtest
