/*
 * Maps the named resources of a program to the registers its compiled shaders use. Creation lays
 * out a table sorted by stage and kind with every register unknown, then queues a command that
 * reflects the vertex and pixel code and fills the registers in. Names are matched by hash, so the
 * table keeps no pointer to the caller's strings. The caller gets the table at once, but its
 * registers mean something only after that command has run. Release is queued too, so the table
 * stays valid until the last group executes.
 */
#include "datastore/ShaderResourceTable.h"

#include <d3d11shader.h>

#include "D3d11Trace.h"
#include "commands/CommandQueueing.h"
#include "datastore/D3d11BufferManager.h"
#include "rendercontext/RenderContext.h"
#include "zorv/Command.h"
#include "zorv/HashTable.h"

using kly::tracing::TraceLevelError;

namespace zorv {
namespace d3d11 {

namespace {

char const kTag[] = "datastore/DataStore";

// Holds the addresses of the code slots rather than the blobs, so both slots must still exist when
// the command runs. It reports done even without a render context or when reflection fails; the
// entries concerned then keep kRegisterNotFound.
class BindCommand : public Command
{
public:
    BindCommand(ShaderResourceTable* table, ID3DBlob* const* vertexCode, ID3DBlob* const* pixelCode)
        : m_table(table), m_vertexCode(vertexCode), m_pixelCode(pixelCode)
    {
    }
    void execute(CommandStatus& status, void*, void* context3, void*, void*) override
    {
        RenderContext* context = commandRenderContext(context3);
        if (context != nullptr)
        {
            if (m_vertexCode != nullptr)
                reflectShaderResources(*m_table, *context, *m_vertexCode, 1);
            if (m_pixelCode != nullptr)
                reflectShaderResources(*m_table, *context, *m_pixelCode, 2);
        }
        status = kCommandDone;
    }

private:
    ShaderResourceTable* m_table;
    ID3DBlob* const* m_vertexCode;
    ID3DBlob* const* m_pixelCode;
};

// Keeps the allocator by reference, so the allocator must live until the last group has run. The
// table is plain data and needs no destructor call before its memory goes.
class DestroyCommand : public Command
{
public:
    DestroyCommand(Allocator& allocator, ShaderResourceTable* table) : m_allocator(allocator), m_table(table) {}
    void execute(CommandStatus& status, void*, void*, void*, void*) override
    {
        m_allocator.free(m_table);
        status = kCommandDone;
    }

private:
    Allocator& m_allocator;
    ShaderResourceTable* m_table;
};

// Equal stage and kind compare false in both directions, which keeps the insertion below stable.
bool entryBefore(ShaderResourceEntry const& a, ShaderResourceEntry const& b)
{
    return a.stage != b.stage ? a.stage < b.stage : a.kind < b.kind;
}

} // namespace

uint32_t resourceKindOfInput(D3D_SHADER_INPUT_TYPE type)
{
    switch (type)
    {
    case D3D_SIT_CBUFFER:
        return 0;
    case D3D_SIT_TEXTURE:
        return 1;
    case D3D_SIT_SAMPLER:
        return 2;
    // Other input types, such as structured buffers and unordered access views, share this one
    // kind.
    default:
        return 3;
    }
}

ShaderResourceTable* allocateShaderResourceTable(Allocator& allocator, ShaderResourceDescriptor const* descriptors,
                                                 uint32_t count)
{
    // Refuses a count whose block size would not fit 32 bits. With a 16-byte header and 20-byte
    // entries, as in a 64-bit build, the largest count is (4294967295 - 16) / 20 = 214748363.
    if (count > (0xFFFFFFFFu - sizeof(ShaderResourceTable)) / sizeof(ShaderResourceEntry))
        return nullptr;
    uint32_t const bytes =
        static_cast<uint32_t>(sizeof(ShaderResourceTable) + count * sizeof(ShaderResourceEntry));
    void* raw = allocator.allocate(bytes, kTag, __LINE__);
    if (raw == nullptr)
        return nullptr;
    ShaderResourceTable* table = static_cast<ShaderResourceTable*>(raw);
    // The entries begin right behind the header, so a single free of the table releases both.
    table->entries = reinterpret_cast<ShaderResourceEntry*>(table + 1);
    table->count = count;
    for (uint32_t i = 0; i < count; ++i)
    {
        ShaderResourceEntry e = {fnv1aText(kFnvOffsetBasis, descriptors[i].name), kRegisterNotFound,
                                 descriptors[i].kind, descriptors[i].stage, descriptors[i].offset};
        // Insertion keeps the descriptors' order within one stage and kind.
        uint32_t j = i;
        // Larger entries move up one place until e fits: (stage, kind) pairs (2, 0), (1, 1), (1,
        // 0) end as (1, 0), (1, 1), (2, 0).
        while (j > 0 && entryBefore(e, table->entries[j - 1]))
        {
            table->entries[j] = table->entries[j - 1];
            --j;
        }
        table->entries[j] = e;
    }
    return table;
}

void reflectShaderResources(ShaderResourceTable& table, RenderContext& context, ID3DBlob* code, uint32_t stage)
{
    if (code == nullptr)
        return;
    ID3D11ShaderReflection* reflection = nullptr;
    if (context.reflectShader(code, &reflection) != S_OK || reflection == nullptr)
        return;
    // The number of bindings is not asked for: the index rises until a call returns something
    // other than S_OK.
    for (uint32_t index = 0;; ++index)
    {
        D3D11_SHADER_INPUT_BIND_DESC binding;
        if (context.getResourceBindingDesc(reflection, index, &binding) != S_OK)
            break;
        uint32_t const kind = resourceKindOfInput(binding.Type);
        uint32_t const hash = fnv1aText(kFnvOffsetBasis, binding.Name != nullptr ? binding.Name : "");
        for (uint32_t i = 0; i < table.count; ++i)
        {
            ShaderResourceEntry& e = table.entries[i];
            // The stage must match as well as the hash, since both shaders may use one name with
            // different registers. A binding that matches no entry is ignored.
            if (e.stage == stage && e.kind == kind && e.nameHash == hash)
            {
                e.registerIndex = binding.BindPoint;
                break;
            }
        }
    }
    // The loop has no early return, so each successful reflection reaches this release.
    context.releaseObject(reflection);
}

ShaderResourceTable* createShaderResourceTable(Allocator& allocator, ID3DBlob* const* vertexCode,
                                               ID3DBlob* const* pixelCode, ShaderResourceDescriptor const* descriptors,
                                               uint32_t count, CommandBuffer& commands)
{
    ShaderResourceTable* table = allocateShaderResourceTable(allocator, descriptors, count);
    if (table == nullptr)
        return nullptr;
    // Without its command the table would never get its registers, so it is freed here, before the
    // caller has seen it.
    if (!queueNewCommand<BindCommand>(commands, CommandGroup::kLast, kTag, table, vertexCode, pixelCode))
    {
        allocator.free(table);
        return nullptr;
    }
    return table;
}

void destroyShaderResourceTable(Allocator& allocator, ShaderResourceTable* table, CommandBuffer& commands)
{
    if (table == nullptr)
        return;
    if (!queueNewCommand<DestroyCommand>(commands, CommandGroup::kLast, kTag, allocator, table))
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[DataStore::destroyShaderResourceTable]: Could not allocate memory for command.\n");
    }
}

} // namespace d3d11
} // namespace zorv
