#ifndef ZORV_RESOURCE_MANAGERS_H
#define ZORV_RESOURCE_MANAGERS_H

#include <stdint.h>

#include "zorv/Allocator.h"
#include "zorv/HashTable.h"
#include "zorv/Tables.h"

namespace kly {
namespace container {
class String;
}
}

namespace zorv {

// The cache key of a texture: kind 0 none, 1 a resource handle, 2 a name
// (value points to a zero-terminated text).
struct TextureResourceKey
{
    enum Kind
    {
        kNone = 0,
        kHandle = 1,
        kName = 2
    };
    uint32_t kind;
    uintptr_t value;

    bool isValid() const { return kind != 0 && value != 0; }

    static TextureResourceKey fromHandle(uint32_t handle);
    static TextureResourceKey fromName(char const* text);
    // Kind 1 unchanged; kind 2 with its own copy of the text ({0, 0} when the
    // copy cannot be allocated); other kinds with value 0.
    static TextureResourceKey clone(TextureResourceKey const& key, Allocator& allocator);
    static void release(TextureResourceKey& key, Allocator& allocator);
    static int compare(TextureResourceKey const& a, TextureResourceKey const& b);
    static uint32_t hash(TextureResourceKey const& key);
};

// Two 32-bit words on 32-bit targets; the value holds a pointer elsewhere.
static_assert(sizeof(void*) != 4 || sizeof(TextureResourceKey) == 8, "texture key: kind and value");

// What a texture is created from; the back-end reads the fields it needs.
struct TextureDescriptor
{
    uint32_t width;
    uint32_t height;
    uint32_t format;
    uint32_t levels;
    uint32_t flags;
    uint32_t size;
};

// The initial data of a texture as a back-end that also takes row pitches
// reads it: one pointer and one pitch per subresource.
struct TextureLevels
{
    void const* const* data;
    uint32_t const* pitches;
};

// One mip level: bit 1 of flags marks a compressed level whose size is
// stored.
struct TextureLevelDescriptor
{
    uint32_t width;
    uint32_t height;
    uint32_t rowSize;
    uint32_t size;
    uint32_t flags;
};

struct Texture
{
    static uint32_t mipLevelCount(uint32_t width, uint32_t height);
    static uint32_t byteSize(TextureLevelDescriptor const& level);
    // Dimensions padded to whole 4 x 4 blocks (kept to 16 bits).
    static uint32_t blockCompressedSize(uint32_t width, uint32_t height, uint32_t bytesPerPixel);
};

// Generic fields of a texture record; the back-end's record begins with it.
struct TextureRecord
{
    HashNode hashLink;
    TextureRecord* cachedPrevious;
    TextureRecord* cachedNext;
    TextureRecord* usedPrevious;
    TextureRecord* usedNext;
    uint32_t byteSize;
    uint32_t refCount;
    TextureResourceKey key;
    TextureDescriptor descriptor;
    // Whether the record is in the hash table.
    bool hashed;
};

// The byte budget of the texture cache, shared with the renderer.
struct TextureBudget
{
    static constexpr uint32_t kDefaultLimit = 0x2000000;
    uint32_t cachedBytes;
    uint32_t limit;
};

struct TextureStatistics
{
    uint32_t cachedBytes;
    uint32_t cachedCount;
    uint32_t usedBytes;
    uint32_t usedCount;
};

// Why the last TextureManager::create answered null.
enum TextureCreateFailure
{
    kTextureCreateNoFailure = 0,
    // The back-end refused the texture (or had no command buffer).
    kTextureCreateRefused = 1,
    // Memory for the texture's record or its creation command ran out.
    kTextureCreateOutOfMemory = 2
};

// Textures with a cache of released ones within the budget; the graphics
// API half lives in the back-end.
class TextureManager
{
public:
    TextureManager(Allocator& allocator, TextureBudget& budget);
    virtual ~TextureManager();
    virtual uint32_t descriptorByteSize(TextureDescriptor const& descriptor) = 0;
    virtual bool destroyTexture(TextureRecord* texture, void* context) = 0;
    virtual bool updateTexture(TextureRecord* texture, void const* data, void* context) = 0;
    virtual TextureRecord* createTexture(TextureDescriptor const& descriptor, TextureResourceKey const& key, void* a,
                                         void* b, void* c) = 0;

    bool init();
    TextureRecord* create(TextureDescriptor const& descriptor, TextureResourceKey const& key, void* a, void* b,
                          void* c);
    TextureRecord* findCached(TextureResourceKey const& key);
    // After a create that answered null: why; after one that gave a texture:
    // kTextureCreateNoFailure.
    TextureCreateFailure lastCreateFailure() const { return m_lastCreateFailure; }
    bool release(TextureRecord* texture, void* context);
    bool makeRoom(uint32_t bytes, void* context);
    bool update(TextureRecord* texture, void const* data, void* context)
    {
        return updateTexture(texture, data, context);
    }
    void shutdown(void* context);
    TextureStatistics getStatistics();
    void getStatisticsText(kly::container::String& text);

    TextureRecord* usedHead() const { return m_usedHead; }
    TextureRecord* cachedHead() const { return m_cachedHead; }
    TextureBudget const& budget() const { return *m_budget; }

protected:
    // Called by createTexture before it answers null because an allocation
    // failed; any other null counts as a refusal.
    void createRanOutOfMemory() { m_lastCreateFailure = kTextureCreateOutOfMemory; }

private:
    void linkUsed(TextureRecord* t);
    void unlinkUsed(TextureRecord* t);
    void linkCached(TextureRecord* t);
    void unlinkCached(TextureRecord* t);
    void forget(TextureRecord* t);

    TextureBudget* m_budget;
    Allocator& m_allocator;
    HashTable m_table;
    TextureRecord* m_usedHead;
    TextureRecord* m_usedTail;
    TextureRecord* m_cachedHead;
    TextureRecord* m_cachedTail;
    TextureCreateFailure m_lastCreateFailure;
};

enum BufferType
{
    kVertexBuffer = 0,
    kIndexBuffer = 1,
    kConstantBuffer = 2
};

enum BufferUsage
{
    kBufferUsageDefault = 0,
    kBufferUsageImmutable = 1,
    kBufferUsageDynamic = 2
};

char const* bufferUsageName(uint32_t usage);

struct BufferDescriptor
{
    uint32_t type;
    uint32_t usage;
    uint32_t size;
};

// Generic fields of a buffer record; the back-end owns the rest.
struct BufferRecord
{
    BufferRecord* previous;
    BufferRecord* next;
    uint32_t type;
    uint32_t usage;
    uint32_t size;
};

struct BufferStatistics
{
    uint32_t vertexBytes;
    uint32_t indexBytes;
    uint32_t constantBytes;
    uint32_t vertexCount;
    uint32_t indexCount;
    uint32_t constantCount;
};

class BufferManager
{
public:
    explicit BufferManager(Allocator& allocator);
    virtual uint32_t reserved() { return 0; }
    virtual BufferRecord* createBuffer(BufferDescriptor const& descriptor, void const* data, void* argument) = 0;
    virtual bool updateBuffer(BufferRecord* buffer, void const* data, uint32_t size, void* context) = 0;
    virtual void freeHandle(BufferRecord* buffer) = 0;
    virtual bool destroyBuffer(BufferRecord* buffer, void* context) = 0;
    virtual ~BufferManager() {}

    bool createVertexBuffer(BufferDescriptor const& descriptor, void const* data, BufferRecord*& out, void* argument);
    bool createIndexBuffer(BufferDescriptor const& descriptor, void const* data, BufferRecord*& out, void* argument);
    bool createConstantBuffer(BufferDescriptor const& descriptor, void const* data, BufferRecord*& out,
                              void* argument);
    bool destroyVertexBuffer(BufferRecord* buffer, void* context) { return destroyIn(m_lists[0], buffer, context); }
    bool destroyIndexBuffer(BufferRecord* buffer, void* context) { return destroyIn(m_lists[1], buffer, context); }
    bool destroyConstantBuffer(BufferRecord* buffer, void* context) { return destroyIn(m_lists[2], buffer, context); }
    bool update(BufferRecord* buffer, void const* data, uint32_t size, void* context)
    {
        return updateBuffer(buffer, data, size, context);
    }
    BufferStatistics getStatistics() const;
    void getStatisticsText(kly::container::String& text) const;

protected:
    Allocator& allocator() { return m_allocator; }

private:
    struct List
    {
        BufferRecord* head;
        BufferRecord* tail;
    };
    bool createIn(List& list, uint32_t type, BufferDescriptor const& descriptor, void const* data,
                  BufferRecord*& out, void* argument);
    bool destroyIn(List& list, BufferRecord* buffer, void* context);

    Allocator& m_allocator;
    List m_lists[3];
};

// Compiled shaders and linked programs shared by reference count.
class ShaderProgramTable
{
public:
    ShaderProgramTable() : m_allocator(nullptr) {}
    virtual ~ShaderProgramTable() {}
    virtual ProgramRecord* createProgram(ProgramKey const& key, void* context, void* argument) = 0;
    virtual ShaderRecord* createShader(ShaderKey const& key, void* context) = 0;
    virtual void destroyShader(ShaderRecord* shader, void* context) = 0;
    virtual void destroyProgram(ProgramRecord* program, void* context) = 0;

    bool init(Allocator& allocator);
    ProgramRecord* acquireProgram(ShaderKey const& vertex, ShaderKey const& fragment, void* context, void* argument);
    void releaseProgram(ProgramRecord* program, void* context);
    // Destroys every program and shader and the tables.
    void clear(void* context);

    LinkedHashTable const& shaders() const { return m_shaders; }
    LinkedHashTable const& programs() const { return m_programs; }

private:
    ShaderRecord* acquireShader(ShaderKey const& key, void* context);
    void dropShader(ShaderRecord* shader, void* context);

    Allocator* m_allocator;
    LinkedHashTable m_shaders;
    LinkedHashTable m_programs;
};

struct FramebufferDescriptor
{
    uint32_t words[4];
};

// Generic fields of a framebuffer record.
struct FramebufferRecord
{
    FramebufferDescriptor descriptor;
    uint8_t slot;
};

// Framebuffers in a slot table; slot 0 is never handed out and 0 ends the
// free list. Slots are 8 bits, so at most 255 framebuffers exist at once.
class FramebufferManager
{
public:
    static constexpr uint32_t kTableStep = 16;
    static constexpr uint32_t kMaxFramebuffers = 255;

    struct Slot
    {
        uint32_t next;
        FramebufferRecord* framebuffer;
    };

    explicit FramebufferManager(Allocator& allocator);
    virtual ~FramebufferManager();
    virtual bool init();
    virtual void destroyTable();
    virtual FramebufferRecord* create(FramebufferDescriptor const& descriptor, void* argument);
    virtual bool destroy(FramebufferRecord* framebuffer, void* context);
    virtual FramebufferRecord* createFramebuffer(FramebufferDescriptor const& descriptor, void* argument) = 0;
    virtual bool destroyFramebuffer(FramebufferRecord* framebuffer, void* context) = 0;
    virtual uint32_t descriptorByteSize(FramebufferDescriptor const& descriptor) = 0;

    bool reallocTableIfNecessary();

    uint32_t capacity() const { return m_capacity; }
    uint32_t usedCount() const { return m_used; }
    uint32_t freeHead() const { return m_freeHead; }
    uint64_t totalBytes() const { return m_totalBytes; }
    FramebufferRecord* at(uint32_t slot) const { return slot < m_capacity ? m_slots[slot].framebuffer : nullptr; }

private:
    Allocator& m_allocator;
    Slot* m_slots;
    uint32_t m_capacity;
    uint32_t m_used;
    uint32_t m_freeHead;
    uint64_t m_totalBytes;
};

} // namespace zorv

#endif
