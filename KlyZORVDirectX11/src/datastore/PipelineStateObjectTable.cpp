/*
 * Shares pipeline state entries between users who ask for the same combination of input elements,
 * program and state entries. A look-up hashes and compares the description; a miss builds an entry
 * with its own copy of the elements and names, puts it in the table and queues the creation of its
 * input layout. The layout is therefore filled in after get has returned. The last release takes
 * the entry out of the table first and then queues its destruction. Comparison and hash have to
 * agree on which descriptions are equal, so they must be changed together.
 */
#include "datastore/PipelineStateObjectTable.h"

#include <stddef.h>
#include <string.h>

#include <new>

#include "commands/CommandQueueing.h"
#include "commands/ProgramCommands.h"
#include "datastore/D3d11BufferManager.h"
#include "rendercontext/RenderContext.h"

namespace zorv {
namespace d3d11 {

namespace {

char const kTag[] = "datastore/PipelineStateObjectTable";

// strcmp and memcmp promise just the sign of their result, so it is reduced to -1, 0 or 1.
int sign(int value)
{
    return value < 0 ? -1 : (value > 0 ? 1 : 0);
}

// Compares instead of subtracting, because an unsigned difference would wrap: 1 - 2 is a huge
// value, not a negative one.
int compareWords(uint32_t a, uint32_t b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

// A null name counts as the empty string in comparison, hash and copy alike, so both forms give
// the same key.
char const* nameOf(D3D11_INPUT_ELEMENT_DESC const& e)
{
    return e.SemanticName != nullptr ? e.SemanticName : "";
}

// Includes the terminator: "POSITION" takes 9 bytes.
uint32_t nameBytes(D3D11_INPUT_ELEMENT_DESC const& e)
{
    return static_cast<uint32_t>(strlen(nameOf(e))) + 1u;
}

class CreateInputLayoutCommand : public Command
{
public:
    explicit CreateInputLayoutCommand(PipelineStateEntry* entry) : m_entry(entry) {}
    void execute(CommandStatus& status, void*, void* context3, void*, void*) override
    {
        RenderContext* context = commandRenderContext(context3);
        // The compiled code is read when the command runs, not when it is queued, so the program's
        // own command must have run by then.
        CompiledShader const vs = vertexShaderOf(m_entry->key.program);
        // A vertex stage that did not compile (its program command reported
        // why) has no code to match: the layout stays empty and the meshes
        // of this variant are skipped. Only a device that refuses the
        // layout is critical.
        if (vs.code == nullptr)
        {
            m_entry->inputLayout = nullptr;
            status = kCommandFailed;
            return;
        }
        // A missing render context counts as critical, just like a refused layout.
        status = context != nullptr && context->createInputLayout(m_entry->key.elements, m_entry->key.elementCount,
                                                                  vs.code, &m_entry->inputLayout) == S_OK
                     ? kCommandDone
                     : kCommandCritical;
    }

private:
    PipelineStateEntry* m_entry;
};

class DestroyPipelineCommand : public Command
{
public:
    DestroyPipelineCommand(PipelineStateEntry* entry, Allocator& allocator) : m_entry(entry), m_allocator(allocator)
    {
    }
    void execute(CommandStatus& status, void*, void* context3, void*, void*) override
    {
        RenderContext* context = commandRenderContext(context3);
        if (context != nullptr)
            context->releaseObject(m_entry->inputLayout);
        else if (m_entry->inputLayout != nullptr)
            m_entry->inputLayout->Release();
        // One free covers the entry, its elements and their names, as they share a block. The
        // layout pointer is read from the entry, so this has to come last.
        m_allocator.free(m_entry);
        status = kCommandDone;
    }

private:
    PipelineStateEntry* m_entry;
    Allocator& m_allocator;
};

} // namespace

int compareInputElements(D3D11_INPUT_ELEMENT_DESC const& a, D3D11_INPUT_ELEMENT_DESC const& b)
{
    // Equal elements (what every look-up of an existing pipeline meets) are
    // told by one comparison of the six words behind the name.
    static_assert(offsetof(D3D11_INPUT_ELEMENT_DESC, InstanceDataStepRate) -
                          offsetof(D3D11_INPUT_ELEMENT_DESC, SemanticIndex) ==
                      5 * sizeof(uint32_t),
                  "the six words follow each other");
    // The memory comparison is used just to detect equality. On a little-endian machine it would
    // order 256 before 1, since the low bytes are 0 and 1, so unequal elements go on to be ordered
    // word by word.
    if (memcmp(&a.SemanticIndex, &b.SemanticIndex, 6 * sizeof(uint32_t)) == 0)
        return sign(strcmp(nameOf(a), nameOf(b)));
    int r = compareWords(a.SemanticIndex, b.SemanticIndex);
    if (r == 0)
        r = compareWords(static_cast<uint32_t>(a.Format), static_cast<uint32_t>(b.Format));
    if (r == 0)
        r = compareWords(a.InputSlot, b.InputSlot);
    if (r == 0)
        r = compareWords(a.AlignedByteOffset, b.AlignedByteOffset);
    if (r == 0)
        r = compareWords(static_cast<uint32_t>(a.InputSlotClass), static_cast<uint32_t>(b.InputSlotClass));
    if (r == 0)
        r = compareWords(a.InstanceDataStepRate, b.InstanceDataStepRate);
    if (r == 0)
        r = sign(strcmp(nameOf(a), nameOf(b)));
    return r;
}

int comparePipelineStateDescriptions(void const* a, void const* b)
{
    PipelineStateDescription const& x = *static_cast<PipelineStateDescription const*>(a);
    PipelineStateDescription const& y = *static_cast<PipelineStateDescription const*>(b);
    int r = compareWords(x.elementCount, y.elementCount);
    // The counts are known to be equal once the loop body runs, so indexing both arrays up to x's
    // count stays in range.
    for (uint32_t i = 0; r == 0 && i < x.elementCount; ++i)
        r = compareInputElements(x.elements[i], y.elements[i]);
    if (r != 0)
        return r;
    // The parts are compared by address, not by content. Two pipelines are shared only if they
    // name the very same program and state entries. The resulting order means nothing beyond being
    // consistent.
    void const* const px[4] = {x.program, x.blend, x.depthStencil, x.rasterizer};
    void const* const py[4] = {y.program, y.blend, y.depthStencil, y.rasterizer};
    return sign(memcmp(px, py, sizeof(px)));
}

uint32_t hashPipelineStateDescription(void const* key)
{
    PipelineStateDescription const& d = *static_cast<PipelineStateDescription const*>(key);
    uint32_t h = fnv1aWord(kFnvOffsetBasis, d.elementCount);
    for (uint32_t i = 0; i < d.elementCount; ++i)
    {
        D3D11_INPUT_ELEMENT_DESC const& e = d.elements[i];
        // The text of the name is hashed, not its address; otherwise equal descriptions from
        // different callers would land on different hashes.
        h = fnv1aText(h, nameOf(e));
        h = fnv1aWord(h, e.SemanticIndex);
        h = fnv1aWord(h, static_cast<uint32_t>(e.Format));
        h = fnv1aWord(h, e.InputSlot);
        h = fnv1aWord(h, e.AlignedByteOffset);
        h = fnv1aWord(h, static_cast<uint32_t>(e.InputSlotClass));
        h = fnv1aWord(h, e.InstanceDataStepRate);
    }
    void const* const parts[4] = {d.program, d.blend, d.depthStencil, d.rasterizer};
    return fnv1a(h, parts, sizeof(parts));
}

bool PipelineStateObjectTable::init(Allocator& allocator)
{
    // The allocator is kept by pointer and has to outlive the table. It is set even if the table's
    // own init fails, which is why get also asks whether the table is valid.
    m_allocator = &allocator;
    return m_table.init(allocator, &comparePipelineStateDescriptions, &hashPipelineStateDescription);
}

void PipelineStateObjectTable::destroy()
{
    if (m_allocator == nullptr)
        return;
    // A node can be freed as if it were the entry because link is the first member and so has the
    // address of the whole block. The cast in find relies on the same layout.
    m_table.forEach([&](HashNode* node) { m_allocator->free(node); });
    m_table.destroy(*m_allocator);
    // With the allocator cleared, a second destroy does nothing, and get and release return early.
    m_allocator = nullptr;
}

PipelineStateEntry* PipelineStateObjectTable::get(PipelineStateDescription const& description,
                                                  CommandBuffer& commands)
{
    // A null element pointer is accepted just when there are no elements.
    if (m_allocator == nullptr || !m_table.isValid() ||
        (description.elementCount != 0 && description.elements == nullptr))
        return nullptr;
    PipelineStateEntry* found = find(description);
    if (found != nullptr)
    {
        ++found->refCount;
        return found;
    }
    // Summed in 64 bits so that a huge element count cannot wrap. With 64-bit pointers an element
    // takes 32 bytes, so "POSITION" and "TEXCOORD" add 2 x 32 + 2 x 9 = 82 bytes to the entry.
    uint64_t size = sizeof(PipelineStateEntry) +
                    static_cast<uint64_t>(description.elementCount) * sizeof(D3D11_INPUT_ELEMENT_DESC);
    for (uint32_t i = 0; i < description.elementCount; ++i)
        size += nameBytes(description.elements[i]);
    if (size > 0xFFFFFFFFu)
        return nullptr;
    void* raw = m_allocator->allocate(static_cast<uint32_t>(size), kTag, __LINE__);
    if (raw == nullptr)
        return nullptr;
    memset(raw, 0, static_cast<size_t>(size));
    PipelineStateEntry* entry = new (raw) PipelineStateEntry();
    // The elements follow the entry directly, and the names come last because characters need no
    // alignment.
    D3D11_INPUT_ELEMENT_DESC* elements = reinterpret_cast<D3D11_INPUT_ELEMENT_DESC*>(entry + 1);
    char* names = reinterpret_cast<char*>(elements + description.elementCount);
    for (uint32_t i = 0; i < description.elementCount; ++i)
    {
        D3D11_INPUT_ELEMENT_DESC const& source = description.elements[i];
        uint32_t const bytes = nameBytes(source);
        memcpy(names, nameOf(source), bytes);
        elements[i] = source;
        // The struct copy brought the caller's name pointer along, so it is redirected to the copy
        // inside this block.
        elements[i].SemanticName = names;
        names += bytes;
    }
    entry->key = description;
    // From here the key refers to the entry's own memory, and the caller's description may go
    // away. The table reads the key through link, so both have to be set before the insert.
    entry->key.elements = elements;
    entry->link.key = &entry->key;
    // Anything but the node just passed in means that the entry was not added.
    if (m_table.insert(*m_allocator, &entry->link) != &entry->link)
    {
        m_allocator->free(entry);
        return nullptr;
    }
    if (!queueNewCommand<CreateInputLayoutCommand>(commands, CommandGroup::kFirst, kTag, entry))
    {
        // The entry leaves the table before it is freed, or the table would keep a dangling node.
        // The removal also reads the key, which lives in the entry.
        m_table.remove(&entry->key);
        m_allocator->free(entry);
        return nullptr;
    }
    entry->refCount = 1;
    // Taken after the last step that can fail, so a failed get uses up no key. Keys repeat: the
    // 255th new entry gets 255, the 256th gets 0 and the 257th gets 1 again.
    entry->pipelineKey = m_nextKey;
    ++m_nextKey;
    return entry;
}

bool PipelineStateObjectTable::release(PipelineStateEntry* entry, CommandBuffer& commands)
{
    // A count of 0 is refused, since the decrement would wrap it to the largest value.
    if (entry == nullptr || entry->refCount == 0 || m_allocator == nullptr)
        return false;
    // False here means that others still hold the entry, so a false result is not necessarily an
    // error.
    if (--entry->refCount != 0)
        return false;
    // Removed at once, although destruction may come later: a get for the same description in
    // between then builds a new entry instead of finding one that is about to be freed.
    m_table.remove(&entry->key);
    if (!queueNewCommand<DestroyPipelineCommand>(commands, CommandGroup::kLast, kTag, entry, *m_allocator))
    {
        if (entry->inputLayout != nullptr)
            entry->inputLayout->Release();
        m_allocator->free(entry);
    }
    return true;
}

} // namespace d3d11
} // namespace zorv
