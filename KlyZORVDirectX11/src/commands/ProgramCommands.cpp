/*
 * Compiles a program's two shaders and later frees the shader and program records, each as a
 * command run from a command buffer. A shader record and its key texts form one allocation made by
 * newShaderResource. Making a command just stores pointers, so the records must outlive the
 * commands that name them; execute then fills in the shader object, code and messages.
 * vertexShaderOf and pixelShaderOf read the results back, so the create command has to run before
 * they give anything but null objects.
 */
#include "commands/ProgramCommands.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "D3d11Trace.h"
#include "commands/TextureCommands.h"
#include "datastore/D3d11BufferManager.h"
#include "rendercontext/RenderContext.h"

using kly::tracing::TraceLevelError;

namespace zorv {
namespace d3d11 {

namespace {

char const kTag[] = "commands/ProgramCommands";

// Counts the terminator, so "abc" takes 4 bytes; a null text takes 0.
uint32_t textBytes(char const* text)
{
    return text != nullptr ? static_cast<uint32_t>(strlen(text)) + 1u : 0u;
}

uint32_t align16(uint32_t value)
{
    return (value + 15u) & ~15u;
}

void releaseInto(IUnknown*& object)
{
    if (object != nullptr)
        object->Release();
    object = nullptr;
}

// The compiler's messages (the blob's bytes up to its first terminator)
// behind a line naming the stage, composed in a block of the frame
// allocator; the line alone when that block cannot be had.
void traceCompileFailure(Allocator& frame, char const* stage, ID3DBlob* errors)
{
    char head[96];
    int const written =
        snprintf(head, sizeof(head), "[CreateProgramCommand::execute] The %s shader does not compile", stage);
    // snprintf returns the length it wanted, which can exceed the buffer, or a negative value on
    // error. The length is cut to the 95 characters that fit before the terminator.
    size_t headLength = written < 0 ? 0 : static_cast<size_t>(written);
    if (headLength >= sizeof(head))
        headLength = sizeof(head) - 1;
    char const* bytes = nullptr;
    size_t length = 0;
    if (errors != nullptr)
    {
        bytes = static_cast<char const*>(errors->GetBufferPointer());
        size_t const size = errors->GetBufferSize();
        // The blob's size bounds the scan when there is no terminator, and 0xFFFF keeps the total
        // below within 32 bits.
        while (bytes != nullptr && length < size && length < 0xFFFF && bytes[length] != '\0')
            ++length;
    }
    // Two bytes are for the ": " separator and two for the line feed and the terminator.
    uint32_t const total = static_cast<uint32_t>(headLength) + 2u + static_cast<uint32_t>(length) + 2u;
    char* text = static_cast<char*>(frame.allocate(total, kTag, __LINE__));
    if (text == nullptr)
    {
        traceText(KLY_ZORV_Init, TraceLevelError, head);
        return;
    }
    memcpy(text, head, headLength);
    size_t at = headLength;
    if (length != 0)
    {
        text[at++] = ':';
        text[at++] = ' ';
        memcpy(text + at, bytes, length);
        at += length;
    }
    text[at++] = '\n';
    text[at] = '\0';
    traceText(KLY_ZORV_Init, TraceLevelError, text);
    frame.free(text);
}

class CreateProgramCommand : public Command
{
public:
    explicit CreateProgramCommand(ProgramResource* program) : m_program(program) {}
    void execute(CommandStatus& status, void*, void* context3, void*, void* context4) override
    {
        RenderContext* context = commandRenderContext(context3);
        Allocator* frame = static_cast<Allocator*>(context4);
        if (context == nullptr || frame == nullptr)
        {
            status = kCommandCritical;
            return;
        }
        // Both shaders are compiled before the status is formed, so one run traces the messages of
        // both.
        bool const vs = compile(*context, *frame, static_cast<ShaderResource*>(m_program->key.vertex), true);
        bool const ps = compile(*context, *frame, static_cast<ShaderResource*>(m_program->key.fragment), false);
        status = vs && ps ? kCommandDone : kCommandFailed;
    }

private:
    static bool compile(RenderContext& context, Allocator& frame, ShaderResource* shader, bool vertex)
    {
        if (shader == nullptr)
            return false;
        // A shader record can serve several programs; the first create command to succeed compiles
        // it for the others.
        if (shader->shader != nullptr)
            return true;
        D3D_SHADER_MACRO* macros = nullptr;
        if (shader->key.preamble != nullptr)
        {
            macros = definesToMacros(shader->key.preamble, frame);
            // The preamble is present here, so null means the macro table could not be built, not
            // that there are no defines.
            if (macros == nullptr)
            {
                traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                          "[CreateProgramCommand::execute] Could not allocate memory for the macro list.\n");
                return false;
            }
        }
        // Code and messages of an earlier attempt are released first. releaseInto clears just
        // these local IUnknown copies, so the fields are set to null separately; otherwise they
        // could keep pointing at released blobs.
        IUnknown* code = shader->code;
        IUnknown* errors = shader->errors;
        releaseInto(code);
        releaseInto(errors);
        shader->code = nullptr;
        shader->errors = nullptr;
        if (vertex)
            shader->shader = context.compileVertexShader(shader->key.source, macros, &shader->code, &shader->errors);
        else
            shader->shader = context.compilePixelShader(shader->key.source, macros, &shader->code, &shader->errors);
        // The macro names and values point into this block, so it has to last until the compile
        // call returns.
        frame.free(macros);
        // The object stays null on failure, so a later create command tries again; the messages
        // remain in the record until then or until it is destroyed.
        if (shader->shader == nullptr)
        {
            traceCompileFailure(frame, vertex ? "vertex" : "pixel", shader->errors);
            return false;
        }
        return true;
    }

    ProgramResource* m_program;
};

class DestroyShaderCommand : public Command
{
public:
    DestroyShaderCommand(ShaderResource* shader, Allocator& records) : m_shader(shader), m_records(records) {}
    void execute(CommandStatus& status, void*, void* context3, void*, void*) override
    {
        RenderContext* context = commandRenderContext(context3);
        // Without a render context the objects are released directly, so the record can still be
        // freed afterwards.
        IUnknown* objects[3] = {m_shader->shader, m_shader->code, m_shader->errors};
        for (IUnknown* object : objects)
        {
            if (context != nullptr)
                context->releaseObject(object);
            else if (object != nullptr)
                object->Release();
        }
        // The record came from placement new, so its destructor is called by hand. Freeing the
        // block also takes the key texts stored behind it.
        m_shader->~ShaderResource();
        m_records.free(m_shader);
        status = kCommandDone;
    }

private:
    ShaderResource* m_shader;
    Allocator& m_records;
};

class DestroyProgramCommand : public Command
{
public:
    DestroyProgramCommand(ProgramResource* program, Allocator& records) : m_program(program), m_records(records) {}
    void execute(CommandStatus& status, void*, void*, void*, void*) override
    {
        m_program->~ProgramResource();
        m_records.free(m_program);
        status = kCommandDone;
    }

private:
    ProgramResource* m_program;
    Allocator& m_records;
};

} // namespace

uint32_t shaderResourceSize(zorv::ShaderKey const& key)
{
    uint32_t size = static_cast<uint32_t>(sizeof(ShaderResource)) + textBytes(key.source);
    // If the record took 64 bytes, a source of 3 characters would end at 68 and the defines would
    // start at 80.
    if (key.preamble != nullptr)
        size = align16(size) + textBytes(key.preamble);
    return size;
}

ShaderResource* newShaderResource(zorv::ShaderKey const& key, Allocator& allocator)
{
    if (key.source == nullptr)
        return nullptr;
    uint32_t const size = shaderResourceSize(key);
    void* raw = allocator.allocate(size, kTag, __LINE__);
    if (raw == nullptr)
        return nullptr;
    memset(raw, 0, size);
    ShaderResource* shader = new (raw) ShaderResource();
    shader->shader = nullptr;
    shader->code = nullptr;
    shader->errors = nullptr;
    shader->refCount = 0;
    char* bytes = static_cast<char*>(raw);
    uint32_t offset = static_cast<uint32_t>(sizeof(ShaderResource));
    memcpy(bytes + offset, key.source, textBytes(key.source));
    shader->key.type = key.type;
    shader->key.source = bytes + offset;
    shader->key.preamble = nullptr;
    if (key.preamble != nullptr)
    {
        // This is the same arithmetic as in shaderResourceSize; the two must change together, or
        // the copy runs past the allocation.
        offset = align16(offset + textBytes(key.source));
        memcpy(bytes + offset, key.preamble, textBytes(key.preamble));
        shader->key.preamble = bytes + offset;
    }
    return shader;
}

Command* createProgramCommand(ProgramResource* program, Allocator& allocator)
{
    void* raw = allocator.allocate(sizeof(CreateProgramCommand), kTag, __LINE__);
    return raw != nullptr ? new (raw) CreateProgramCommand(program) : nullptr;
}

Command* destroyShaderCommand(ShaderResource* shader, Allocator& recordAllocator, Allocator& allocator)
{
    // The command lives in memory of allocator, the record in that of recordAllocator; swapping
    // the two would free the record through the wrong one.
    void* raw = allocator.allocate(sizeof(DestroyShaderCommand), kTag, __LINE__);
    return raw != nullptr ? new (raw) DestroyShaderCommand(shader, recordAllocator) : nullptr;
}

Command* destroyProgramCommand(ProgramResource* program, Allocator& recordAllocator, Allocator& allocator)
{
    void* raw = allocator.allocate(sizeof(DestroyProgramCommand), kTag, __LINE__);
    return raw != nullptr ? new (raw) DestroyProgramCommand(program, recordAllocator) : nullptr;
}

CompiledShader vertexShaderOf(zorv::ProgramRecord const* program)
{
    CompiledShader c = {nullptr, nullptr};
    if (program != nullptr && program->key.vertex != nullptr)
    {
        // The cast holds as long as the key's shader was made by newShaderResource. The object is
        // null until the shader has compiled.
        ShaderResource const* s = static_cast<ShaderResource const*>(program->key.vertex);
        c.shader = s->shader;
        c.code = s->code;
    }
    return c;
}

CompiledShader pixelShaderOf(zorv::ProgramRecord const* program)
{
    CompiledShader c = {nullptr, nullptr};
    if (program != nullptr && program->key.fragment != nullptr)
    {
        ShaderResource const* s = static_cast<ShaderResource const*>(program->key.fragment);
        c.shader = s->shader;
        c.code = s->code;
    }
    return c;
}

} // namespace d3d11
} // namespace zorv
