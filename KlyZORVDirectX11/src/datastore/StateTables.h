#ifndef ZORV_D3D11_STATE_TABLES_H
#define ZORV_D3D11_STATE_TABLES_H

#include <string.h>

#include <new>

#include <d3d11.h>

#include "D3d11Trace.h"
#include "datastore/D3d11BufferManager.h"
#include "rendercontext/RenderContext.h"
#include "zorv/Command.h"
#include "zorv/HashTable.h"

namespace zorv {
namespace d3d11 {

// An entry of a state table: the hash link whose key points at the stored
// description, the description, the reference count and the Direct3D
// object (none until the create command ran).
template <typename Desc, typename Object>
struct StateEntry
{
    HashNode link;
    Desc description;
    uint32_t refCount;
    Object* object;
};

// What differs between the four state tables: the description and object
// types, how the object is made, how a description is brought to its
// canonical bytes (padding zeroed, so equal fields mean equal keys) and the
// out-of-memory texts (empty: the failure is reported by the result only).
struct BlendStateTraits
{
    typedef D3D11_BLEND_DESC Desc;
    typedef ID3D11BlendState Object;
    static char const* const kTag;
    static char const* const kEntryText;
    static char const* const kCreateCommandText;
    static char const* const kDestroyCommandText;
    static void canonical(Desc const& in, Desc& out);
    static HRESULT create(RenderContext& context, Desc const& desc, Object** out)
    {
        return context.createBlendState(desc, out);
    }
};

struct RasterizerStateTraits
{
    typedef D3D11_RASTERIZER_DESC Desc;
    typedef ID3D11RasterizerState Object;
    static char const* const kTag;
    static char const* const kEntryText;
    static char const* const kCreateCommandText;
    static char const* const kDestroyCommandText;
    static void canonical(Desc const& in, Desc& out);
    static HRESULT create(RenderContext& context, Desc const& desc, Object** out)
    {
        return context.createRasterizerState(desc, out);
    }
};

struct DepthStencilStateTraits
{
    typedef D3D11_DEPTH_STENCIL_DESC Desc;
    typedef ID3D11DepthStencilState Object;
    static char const* const kTag;
    static char const* const kEntryText;
    static char const* const kCreateCommandText;
    static char const* const kDestroyCommandText;
    static void canonical(Desc const& in, Desc& out);
    static HRESULT create(RenderContext& context, Desc const& desc, Object** out)
    {
        return context.createDepthStencilState(desc, out);
    }
};

struct SamplerStateTraits
{
    typedef D3D11_SAMPLER_DESC Desc;
    typedef ID3D11SamplerState Object;
    static char const* const kTag;
    static char const* const kEntryText;
    static char const* const kCreateCommandText;
    static char const* const kDestroyCommandText;
    static void canonical(Desc const& in, Desc& out);
    static HRESULT create(RenderContext& context, Desc const& desc, Object** out)
    {
        return context.createSamplerState(desc, out);
    }
};

void traceOutOfMemory(char const* text);

// A reference-counted table of state objects shared by equal
// descriptions. get and release record the Direct3D work into the caller's
// command buffer: creation in its first group, release in its last.
template <typename Traits>
class StateTable
{
public:
    typedef typename Traits::Desc Desc;
    typedef typename Traits::Object Object;
    typedef StateEntry<Desc, Object> Entry;

    StateTable() : m_allocator(nullptr) {}

    bool init(Allocator& allocator)
    {
        m_allocator = &allocator;
        return m_table.init(allocator, &compare, &hash);
    }
    // Entries still in the table are freed with their objects released
    // through the render context (null: the objects are left).
    void destroy(RenderContext* context)
    {
        if (m_allocator == nullptr)
            return;
        m_table.forEach([&](HashNode* node) {
            Entry* e = reinterpret_cast<Entry*>(node);
            if (context != nullptr)
                context->releaseObject(e->object);
            m_allocator->free(e);
        });
        m_table.destroy(*m_allocator);
        m_allocator = nullptr;
    }

    Entry* get(Desc const& description, CommandBuffer& commands)
    {
        Desc key;
        Traits::canonical(description, key);
        Entry* found = reinterpret_cast<Entry*>(m_table.find(&key));
        if (found != nullptr)
        {
            ++found->refCount;
            return found;
        }
        void* raw = m_allocator->allocate(sizeof(Entry), Traits::kTag, __LINE__);
        if (raw == nullptr)
        {
            traceOutOfMemory(Traits::kEntryText);
            return nullptr;
        }
        memset(raw, 0, sizeof(Entry));
        Entry* e = static_cast<Entry*>(raw);
        e->description = key;
        e->link.key = &e->description;
        if (m_table.insert(*m_allocator, &e->link) != &e->link)
        {
            m_allocator->free(e);
            return nullptr;
        }
        CreateCommand* command = make<CreateCommand>(commands, e);
        if (command == nullptr || !commands.appendSetup(command))
        {
            if (command != nullptr)
                drop(commands, command);
            traceOutOfMemory(Traits::kCreateCommandText);
            m_table.remove(&e->description);
            m_allocator->free(e);
            return nullptr;
        }
        e->refCount = 1;
        return e;
    }

    // At the last reference the entry leaves the table and its object is
    // released by a command of the last group.
    void release(Entry* entry, CommandBuffer& commands)
    {
        if (entry == nullptr || entry->refCount == 0)
            return;
        if (--entry->refCount != 0)
            return;
        m_table.remove(&entry->description);
        DestroyCommand* command = make<DestroyCommand>(commands, entry, *m_allocator);
        if (command == nullptr || !commands.appendTeardown(command))
        {
            if (command != nullptr)
                drop(commands, command);
            traceOutOfMemory(Traits::kDestroyCommandText);
            // The entry is out of the table: without its command it is
            // freed now; its object stays with the device.
            m_allocator->free(entry);
        }
    }

    Entry* find(Desc const& description) const
    {
        Desc key;
        Traits::canonical(description, key);
        return reinterpret_cast<Entry*>(m_table.find(&key));
    }
    uint32_t count() const { return m_table.count(); }

private:
    class CreateCommand : public Command
    {
    public:
        explicit CreateCommand(Entry* entry) : m_entry(entry) {}
        void execute(CommandStatus& status, void*, void* context3, void*, void*) override
        {
            RenderContext* context = commandRenderContext(context3);
            status = context != nullptr && Traits::create(*context, m_entry->description, &m_entry->object) == S_OK
                         ? kCommandDone
                         : kCommandCritical;
        }

    private:
        Entry* m_entry;
    };

    class DestroyCommand : public Command
    {
    public:
        DestroyCommand(Entry* entry, Allocator& allocator) : m_entry(entry), m_allocator(allocator) {}
        void execute(CommandStatus& status, void*, void* context3, void*, void*) override
        {
            RenderContext* context = commandRenderContext(context3);
            if (context != nullptr)
                context->releaseObject(m_entry->object);
            m_allocator.free(m_entry);
            status = kCommandDone;
        }

    private:
        Entry* m_entry;
        Allocator& m_allocator;
    };

    template <typename C, typename... Args>
    static C* make(CommandBuffer& commands, Args&&... args)
    {
        void* raw = commands.allocator->allocate(sizeof(C), Traits::kTag, __LINE__);
        return raw != nullptr ? new (raw) C(args...) : nullptr;
    }
    template <typename C>
    static void drop(CommandBuffer& commands, C* command)
    {
        command->~C();
        commands.allocator->free(command);
    }

    static int compare(void const* a, void const* b)
    {
        int const r = memcmp(a, b, sizeof(Desc));
        return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    static uint32_t hash(void const* key) { return fnv1a(kFnvOffsetBasis, key, sizeof(Desc)); }

    Allocator* m_allocator;
    HashTable m_table;
};

typedef StateTable<BlendStateTraits> BlendStateTable;
typedef StateTable<RasterizerStateTraits> RasterizerStateTable;
typedef StateTable<DepthStencilStateTraits> DepthStencilStateTable;
typedef StateTable<SamplerStateTraits> SamplerStateTable;

} // namespace d3d11
} // namespace zorv

#endif
