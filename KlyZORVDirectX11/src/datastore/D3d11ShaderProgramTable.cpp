/*
 * Supplies the create and destroy steps for shaders and programs. Making a shader just builds a
 * record from its key, while making a program also queues the command that compiles it, so a
 * program returned by acquire may not be compiled yet. Destruction is queued too where possible,
 * and otherwise done on the spot. Records belong to the table's allocator, whereas queued commands
 * are allocated from the command buffer's.
 */
#include "datastore/D3d11ShaderProgramTable.h"

#include <string.h>

#include <new>

#include "D3d11Trace.h"
#include "commands/CommandQueueing.h"
#include "rendercontext/RenderContext.h"

using kly::tracing::TraceLevelError;

namespace zorv {
namespace d3d11 {

namespace {

char const kTag[] = "datastore/ShaderProgramTable";

// Runs a command that could not be queued at once, without a render
// context: the CPU side is freed and the objects are released directly.
void runNow(Command* command, Allocator& commandAllocator)
{
    CommandStatus status = kCommandDone;
    // Every pointer is null, so this suits just those commands that can do their work without a
    // context.
    command->execute(status, nullptr, nullptr, nullptr, nullptr);
    // The command was never in a queue, so it is destroyed and freed here, with the allocator it
    // was created from.
    command->~Command();
    commandAllocator.free(command);
}

} // namespace

// No command is queued and nothing is compiled here, which is why the context is ignored. Running
// out of memory is traced and gives null.
zorv::ShaderRecord* ShaderProgramTable::createShader(zorv::ShaderKey const& key, void* context)
{
    (void)context;
    ShaderResource* shader = newShaderResource(key, m_allocator);
    if (shader == nullptr)
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[ShaderProgramTable::createShader] Could not allocate memory for the shader.\n");
    return shader;
}

// Tries three ways in turn: a queued command, the same command run immediately, and finally a
// release by hand that needs no memory at all. Each way ends the shader's life, so the caller must
// not touch the record afterwards.
void ShaderProgramTable::destroyShader(zorv::ShaderRecord* record, void* context)
{
    ShaderResource* shader = static_cast<ShaderResource*>(record);
    if (shader == nullptr)
        return;
    CommandBuffer* commands = static_cast<CommandBuffer*>(context);
    if (commands != nullptr && queueCommand(*commands, CommandGroup::kLast, destroyShaderCommand(shader, m_allocator, *commands->allocator)))
        return;
    // Without a command the shader goes now.
    Command* now = destroyShaderCommand(shader, m_allocator, m_allocator);
    // This command was made with m_allocator in both roles, so runNow has to return it to that
    // same allocator.
    if (now != nullptr)
    {
        runNow(now, m_allocator);
        return;
    }
    // The COM objects are released before the record is destroyed, because their pointers are
    // stored in it. Each of the three may be null.
    IUnknown* objects[3] = {shader->shader, shader->code, shader->errors};
    for (IUnknown* object : objects)
    {
        if (object != nullptr)
            object->Release();
    }
    shader->~ShaderResource();
    m_allocator.free(shader);
}

zorv::ProgramRecord* ShaderProgramTable::createProgram(zorv::ProgramKey const& key, void* context, void* argument)
{
    (void)argument;
    CommandBuffer* commands = static_cast<CommandBuffer*>(context);
    // Compilation happens in a queued command, so without a buffer no program is made and nothing
    // is allocated.
    if (commands == nullptr)
        return nullptr;
    void* raw = m_allocator.allocate(sizeof(ProgramResource), kTag, __LINE__);
    if (raw == nullptr)
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[ShaderProgramTable::createProgram] Could not allocate memory for the program.\n");
        return nullptr;
    }
    memset(raw, 0, sizeof(ProgramResource));
    ProgramResource* program = new (raw) ProgramResource();
    program->key = key;
    // A new program carries no reference of its own; creating it and counting its users are
    // separate steps.
    program->refCount = 0;
    if (!queueCommand(*commands, CommandGroup::kFirst, createProgramCommand(program, *commands->allocator)))
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[ShaderProgramTable::createProgram] Could not allocate memory for the create command.\n");
        // The command did not get into the queue, so the record can be taken back at once.
        program->~ProgramResource();
        m_allocator.free(program);
        return nullptr;
    }
    return program;
}

void ShaderProgramTable::destroyProgram(zorv::ProgramRecord* record, void* context)
{
    ProgramResource* program = static_cast<ProgramResource*>(record);
    if (program == nullptr)
        return;
    CommandBuffer* commands = static_cast<CommandBuffer*>(context);
    if (commands != nullptr &&
        queueCommand(*commands, CommandGroup::kLast, destroyProgramCommand(program, m_allocator, *commands->allocator)))
        return;
    // Reached without a buffer or when the command could not be queued; the record then goes
    // immediately.
    program->~ProgramResource();
    m_allocator.free(program);
}

ProgramResource* ShaderProgramTable::acquire(char const* vertexSource, char const* vertexDefines,
                                             char const* pixelSource, char const* pixelDefines,
                                             CommandBuffer& commands)
{
    // The keys hold the caller's text pointers, not copies, so the texts have to stay valid for
    // the length of this call.
    zorv::ShaderKey const vertex = {kVertexShaderStage, vertexSource, vertexDefines};
    zorv::ShaderKey const pixel = {kPixelShaderStage, pixelSource, pixelDefines};
    // The downcast holds because createProgram makes every program of this table as a
    // ProgramResource. A null result stays null.
    return static_cast<ProgramResource*>(acquireProgram(vertex, pixel, &commands, nullptr));
}

} // namespace d3d11
} // namespace zorv
