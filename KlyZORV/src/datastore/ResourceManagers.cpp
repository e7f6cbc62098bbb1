/*
 * Keeps the renderer's records of textures, buffers, shader programs and framebuffers, while
 * making and destroying the graphics objects is left to calls such as createTexture and
 * destroyTexture. Textures and shaders are counted by reference and found by key; an unused
 * texture can wait in a cached list within a byte budget, whereas shaders go with their last
 * reference. Buffers sit in one list per type, and framebuffers get numbered slots from a free
 * list. The texture, shader and framebuffer parts need init before use, and records are to be
 * given back through the manager that made them.
 */
#include "zorv/ResourceManagers.h"

#include <string.h>

#include "container/KlyString.h"
#include "zorv/Array.h"
#include "zorv/ZorvTrace.h"

using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelWarning;

namespace zorv {

namespace {
char const kKeyTag[] = "TextureResourceKey.cpp";

int compareKeyNodes(void const* a, void const* b)
{
    return TextureResourceKey::compare(*static_cast<TextureResourceKey const*>(a),
                                       *static_cast<TextureResourceKey const*>(b));
}

uint32_t hashKeyNode(void const* key)
{
    return TextureResourceKey::hash(*static_cast<TextureResourceKey const*>(key));
}

// Compares instead of subtracting, since the difference of two uintptr_t values may not fit an
// int.
inline int threeWay(uintptr_t a, uintptr_t b)
{
    return a < b ? -1 : a > b ? 1 : 0;
}
} // namespace

// ---------------------------------------------------------------------------
// TextureResourceKey

TextureResourceKey TextureResourceKey::fromHandle(uint32_t handle)
{
    TextureResourceKey k;
    k.kind = kHandle;
    k.value = handle;
    return k;
}

// Stores just the pointer, so the text must outlive the key. A key that has to last longer is made
// with clone.
TextureResourceKey TextureResourceKey::fromName(char const* text)
{
    TextureResourceKey k;
    k.kind = kName;
    k.value = reinterpret_cast<uintptr_t>(text);
    return k;
}

// Makes a key that owns its text and must be given to release with the same allocator. Handles are
// copied as they are. If the text cannot be copied the result has kind kNone, so create leaves the
// texture out of the table.
TextureResourceKey TextureResourceKey::clone(TextureResourceKey const& key, Allocator& allocator)
{
    TextureResourceKey k;
    k.kind = key.kind;
    k.value = 0;
    if (key.kind == kHandle)
    {
        k.value = key.value;
    }
    else if (key.kind == kName && key.value != 0)
    {
        char const* text = reinterpret_cast<char const*>(key.value);
        size_t length = strlen(text);
        char* copy = length < UINT32_MAX ? static_cast<char*>(allocator.allocate(
                                               static_cast<uint32_t>(length + 1), kKeyTag, 47))
                                         : nullptr;
        if (copy == nullptr)
        {
            k.kind = kNone;
            return k;
        }
        memcpy(copy, text, length + 1);
        k.value = reinterpret_cast<uintptr_t>(copy);
    }
    return k;
}

// Meant for keys from clone: on a key from fromName it would free the caller's text. Resetting the
// kind and value makes a second release do nothing.
void TextureResourceKey::release(TextureResourceKey& key, Allocator& allocator)
{
    if (key.kind == kName && key.value != 0)
        allocator.free(reinterpret_cast<void*>(key.value));
    key.kind = kNone;
    key.value = 0;
}

// Orders by kind first, then by value. Names are compared by their text, so two copies at
// different addresses are equal; a null name is equal to another null name and comes before real
// text.
int TextureResourceKey::compare(TextureResourceKey const& a, TextureResourceKey const& b)
{
    if (a.kind != b.kind)
        return a.kind < b.kind ? -1 : 1;
    if (a.kind == kHandle)
        return threeWay(a.value, b.value);
    if (a.kind == kName)
    {
        if (a.value == 0 || b.value == 0)
            return threeWay(a.value, b.value);
        int c = strcmp(reinterpret_cast<char const*>(a.value), reinterpret_cast<char const*>(b.value));
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    return 0;
}

// Has to agree with compare: keys that compare equal must give the same hash, so names are hashed
// by text and not by pointer. The kind goes in first, and a null name hashes as its kind alone.
uint32_t TextureResourceKey::hash(TextureResourceKey const& key)
{
    if (key.kind == kHandle)
        return fnv1aWord(fnv1aWord(kFnvOffsetBasis, key.kind), static_cast<uint32_t>(key.value));
    if (key.kind == kName)
    {
        uint32_t h = fnv1aWord(kFnvOffsetBasis, key.kind);
        return key.value != 0 ? fnv1aText(h, reinterpret_cast<char const*>(key.value)) : h;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Texture helpers

uint32_t Texture::mipLevelCount(uint32_t width, uint32_t height)
{
    // The larger side decides: 256 x 64 is halved 8 times to reach 1, giving 9 levels with the
    // full-size one. A size of 0 still gives 1.
    uint32_t size = width > height ? width : height;
    uint32_t levels = 1;
    while (size >= 2)
    {
        size >>= 1;
        ++levels;
    }
    return levels;
}

uint32_t Texture::byteSize(TextureLevelDescriptor const& level)
{
    if ((level.flags & 2u) != 0)
        return level.size;
    uint64_t size = static_cast<uint64_t>(level.rowSize) * level.height;
    return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

// Rounds both sides up to whole blocks of 4 x 4: 5 x 3 becomes 8 x 4, so 1 byte per pixel gives 32
// bytes.
uint32_t Texture::blockCompressedSize(uint32_t width, uint32_t height, uint32_t bytesPerPixel)
{
    uint16_t w = static_cast<uint16_t>((width + 3u) / 4u * 4u);
    uint16_t h = static_cast<uint16_t>((height + 3u) / 4u * 4u);
    uint64_t size = static_cast<uint64_t>(w) * h * bytesPerPixel;
    return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

// ---------------------------------------------------------------------------
// TextureManager

TextureManager::TextureManager(Allocator& allocator, TextureBudget& budget)
    : m_budget(&budget), m_allocator(allocator), m_usedHead(nullptr), m_usedTail(nullptr), m_cachedHead(nullptr),
      m_cachedTail(nullptr), m_lastCreateFailure(kTextureCreateNoFailure)
{
}

TextureManager::~TextureManager()
{
    // Destroys just the table. Cached textures are destroyed by shutdown, which has the context
    // they need, so it must run earlier.
    m_table.destroy(m_allocator);
}

bool TextureManager::init()
{
    return m_table.init(m_allocator, &compareKeyNodes, &hashKeyNode);
}

void TextureManager::linkUsed(TextureRecord* t)
{
    t->usedNext = nullptr;
    t->usedPrevious = m_usedTail;
    if (m_usedTail != nullptr)
        m_usedTail->usedNext = t;
    else
        m_usedHead = t;
    m_usedTail = t;
}

// The head and tail are changed only if they point at this record, so a record with cleared links
// that is not in the list leaves it alone. Clearing the links afterwards keeps that true.
void TextureManager::unlinkUsed(TextureRecord* t)
{
    if (t->usedPrevious != nullptr)
        t->usedPrevious->usedNext = t->usedNext;
    else if (m_usedHead == t)
        m_usedHead = t->usedNext;
    if (t->usedNext != nullptr)
        t->usedNext->usedPrevious = t->usedPrevious;
    else if (m_usedTail == t)
        m_usedTail = t->usedPrevious;
    t->usedPrevious = t->usedNext = nullptr;
}

// New entries go to the tail, so the head is the texture that has been unused longest and makeRoom
// evicts it first.
void TextureManager::linkCached(TextureRecord* t)
{
    t->cachedNext = nullptr;
    t->cachedPrevious = m_cachedTail;
    if (m_cachedTail != nullptr)
        m_cachedTail->cachedNext = t;
    else
        m_cachedHead = t;
    m_cachedTail = t;
}

void TextureManager::unlinkCached(TextureRecord* t)
{
    if (t->cachedPrevious != nullptr)
        t->cachedPrevious->cachedNext = t->cachedNext;
    else if (m_cachedHead == t)
        m_cachedHead = t->cachedNext;
    if (t->cachedNext != nullptr)
        t->cachedNext->cachedPrevious = t->cachedPrevious;
    else if (m_cachedTail == t)
        m_cachedTail = t->cachedPrevious;
    t->cachedPrevious = t->cachedNext = nullptr;
}

// Takes the texture out of the hash table and drops its key copy.
void TextureManager::forget(TextureRecord* t)
{
    // The table finds the entry through the key, so it has to be removed before the key text is
    // freed.
    if (t->hashed)
        m_table.remove(&t->key);
    t->hashed = false;
    TextureResourceKey::release(t->key, m_allocator);
}

// Returns a texture with one reference added for the caller. If the key is already in the table,
// that texture is returned and the descriptor and other arguments are not looked at; with an
// invalid key a new texture is made each time and is not shared.
TextureRecord* TextureManager::create(TextureDescriptor const& descriptor, TextureResourceKey const& key, void* a,
                                      void* b, void* c)
{
    m_lastCreateFailure = kTextureCreateNoFailure;
    if (key.isValid())
    {
        TextureRecord* cached = findCached(key);
        if (cached != nullptr)
            return cached;
    }
    uint32_t size = descriptorByteSize(descriptor);
    TextureRecord* t = createTexture(descriptor, key, a, b, c);
    if (t == nullptr)
    {
        if (m_lastCreateFailure == kTextureCreateNoFailure)
            m_lastCreateFailure = kTextureCreateRefused;
        traceText(KLY_ZORV_CriticalFailure, TraceLevelError,
                  "[TextureManager::create]: Failed to create a texture resource.!\n");
        return nullptr;
    }
    t->hashLink.next = nullptr;
    // The link points at the key inside the record, so the key must be filled in before insert and
    // stay unchanged while the texture is hashed.
    t->hashLink.key = &t->key;
    t->cachedPrevious = t->cachedNext = nullptr;
    t->byteSize = size;
    t->refCount = 1;
    t->descriptor = descriptor;
    t->key = TextureResourceKey::clone(key, m_allocator);
    t->hashed = false;
    linkUsed(t);
    if (t->key.isValid())
    {
        if (m_table.insert(m_allocator, &t->hashLink) == &t->hashLink)
        {
            t->hashed = true;
        }
        else
        {
            traceText(KLY_ZORV_Warning, TraceLevelWarning,
                      "[TextureManager::create]: Failed to add a texture resource to the cache. Resource remains "
                      "uncached!\n");
            // Without a table entry the texture can never be found again, so
            // it is not kept at release either.
            TextureResourceKey::release(t->key, m_allocator);
        }
    }
    else
    {
        TextureResourceKey::release(t->key, m_allocator);
    }
    return t;
}

// Adds a reference to a known texture. A texture with count 0 is in the cached list, so it moves
// back to the used list and its bytes leave the budget.
TextureRecord* TextureManager::findCached(TextureResourceKey const& key)
{
    if (!key.isValid())
        return nullptr;
    HashNode* node = m_table.find(&key);
    if (node == nullptr)
        return nullptr;
    // The cast needs hashLink to be the first member of TextureRecord.
    TextureRecord* t = reinterpret_cast<TextureRecord*>(node);
    if (t->refCount == 0)
    {
        unlinkCached(t);
        m_budget->cachedBytes -= t->byteSize;
        linkUsed(t);
    }
    ++t->refCount;
    return t;
}

// Returns false for null and for a texture whose count is already 0. When the last reference goes,
// a hashed texture is cached if makeRoom finds space, and otherwise it is destroyed; the result is
// then that of destroyTexture.
bool TextureManager::release(TextureRecord* texture, void* context)
{
    if (texture == nullptr || texture->refCount == 0)
        return false;
    if (--texture->refCount > 0)
        return true;
    unlinkUsed(texture);
    if (texture->hashed)
    {
        if (makeRoom(texture->byteSize, context))
        {
            linkCached(texture);
            m_budget->cachedBytes += texture->byteSize;
            return true;
        }
    }
    forget(texture);
    return destroyTexture(texture, context);
}

// Evicts cached textures from the oldest on until bytes fit. With a limit of 100 and two cached
// textures of 40, a request for 30 gives 110, so one goes and 40 + 30 = 70 fits.
bool TextureManager::makeRoom(uint32_t bytes, void* context)
{
    uint32_t const limit = m_budget->limit;
    // A texture as large as the whole limit is refused at once, so it does not empty the cache for
    // nothing.
    if (bytes >= limit)
        return false;
    auto fits = [&]() { return static_cast<uint64_t>(m_budget->cachedBytes) + bytes <= limit; };
    if (fits())
        return true;
    while (m_cachedHead != nullptr && !fits())
    {
        TextureRecord* oldest = m_cachedHead;
        unlinkCached(oldest);
        m_budget->cachedBytes -= oldest->byteSize;
        forget(oldest);
        if (!destroyTexture(oldest, context))
        {
            traceText(KLY_ZORV_CriticalFailure, TraceLevelError,
                      "[TextureManager::create]: Could not delete texture resource. Resource leaks imminent!");
            break;
        }
    }
    return fits();
}

void TextureManager::shutdown(void* context)
{
    while (m_cachedHead != nullptr)
    {
        TextureRecord* t = m_cachedHead;
        unlinkCached(t);
        m_budget->cachedBytes -= t->byteSize;
        forget(t);
        destroyTexture(t, context);
    }
    // Textures still in use stay usable; without the table they are no
    // longer cached when released.
    for (TextureRecord* t = m_usedHead; t != nullptr; t = t->usedNext)
    {
        t->hashed = false;
        TextureResourceKey::release(t->key, m_allocator);
    }
    m_table.destroy(m_allocator);
}

TextureStatistics TextureManager::getStatistics()
{
    TextureStatistics s = {0, 0, 0, 0};
    for (TextureRecord* t = m_cachedHead; t != nullptr; t = t->cachedNext)
    {
        s.cachedBytes += descriptorByteSize(t->descriptor);
        ++s.cachedCount;
    }
    for (TextureRecord* t = m_usedHead; t != nullptr; t = t->usedNext)
    {
        s.usedBytes += descriptorByteSize(t->descriptor);
        ++s.usedCount;
    }
    return s;
}

void TextureManager::getStatisticsText(kly::container::String& text)
{
    TextureStatistics s = getStatistics();
    text.clear();
    text.appendUTF8("Number   of   used   textures   ");
    text.append(static_cast<unsigned>(s.usedCount));
    if (s.usedCount != 0)
    {
        text.appendUTF8("   size   ");
        appendByteCount(text, s.usedBytes);
    }
    if (s.cachedCount != 0)
    {
        text.appendUTF8("   Number   of   cached   textures   ");
        text.append(static_cast<unsigned>(s.cachedCount));
        text.appendUTF8("   size   ");
        appendByteCount(text, s.cachedBytes);
    }
}

// ---------------------------------------------------------------------------
// BufferManager

char const* bufferUsageName(uint32_t usage)
{
    switch (usage)
    {
    case kBufferUsageDefault:
        return "BufferUsageDefault";
    case kBufferUsageImmutable:
        return "BufferUsageImmutable";
    case kBufferUsageDynamic:
        return "BufferUsageDynamic";
    default:
        return "Invalid BufferUsage";
    }
}

// List 0 holds vertex buffers, 1 index buffers and 2 constant buffers; the create methods and
// getStatistics rely on this order.
BufferManager::BufferManager(Allocator& allocator) : m_allocator(allocator)
{
    for (auto& l : m_lists)
        l.head = l.tail = nullptr;
}

// The record is linked in after createBuffer has succeeded, so on failure out is null and the list
// is unchanged.
bool BufferManager::createIn(List& list, uint32_t type, BufferDescriptor const& descriptor, void const* data,
                             BufferRecord*& out, void* argument)
{
    out = createBuffer(descriptor, data, argument);
    if (out == nullptr)
        return false;
    out->type = type;
    out->usage = descriptor.usage;
    out->size = descriptor.size;
    out->next = nullptr;
    out->previous = list.tail;
    if (list.tail != nullptr)
        list.tail->next = out;
    else
        list.head = out;
    list.tail = out;
    return true;
}

// list must be the one the buffer was created in, or the head or tail of its real list could keep
// pointing at it. The buffer leaves the list even if destroyBuffer then fails, and the record is
// not touched after that call.
bool BufferManager::destroyIn(List& list, BufferRecord* buffer, void* context)
{
    if (buffer == nullptr)
        return false;
    if (buffer->previous != nullptr)
        buffer->previous->next = buffer->next;
    else if (list.head == buffer)
        list.head = buffer->next;
    if (buffer->next != nullptr)
        buffer->next->previous = buffer->previous;
    else if (list.tail == buffer)
        list.tail = buffer->previous;
    buffer->previous = buffer->next = nullptr;
    return destroyBuffer(buffer, context);
}

bool BufferManager::createVertexBuffer(BufferDescriptor const& descriptor, void const* data, BufferRecord*& out,
                                       void* argument)
{
    return createIn(m_lists[0], kVertexBuffer, descriptor, data, out, argument);
}

bool BufferManager::createIndexBuffer(BufferDescriptor const& descriptor, void const* data, BufferRecord*& out,
                                      void* argument)
{
    return createIn(m_lists[1], kIndexBuffer, descriptor, data, out, argument);
}

bool BufferManager::createConstantBuffer(BufferDescriptor const& descriptor, void const* data, BufferRecord*& out,
                                         void* argument)
{
    return createIn(m_lists[2], kConstantBuffer, descriptor, data, out, argument);
}

BufferStatistics BufferManager::getStatistics() const
{
    BufferStatistics s = {0, 0, 0, 0, 0, 0};
    uint32_t* bytes[3] = {&s.vertexBytes, &s.indexBytes, &s.constantBytes};
    uint32_t* counts[3] = {&s.vertexCount, &s.indexCount, &s.constantCount};
    for (unsigned i = 0; i < 3; ++i)
    {
        for (BufferRecord* b = m_lists[i].head; b != nullptr; b = b->next)
        {
            *bytes[i] += b->size;
            ++*counts[i];
        }
    }
    return s;
}

void BufferManager::getStatisticsText(kly::container::String& text) const
{
    BufferStatistics s = getStatistics();
    text.clear();
    if (s.vertexCount != 0)
    {
        text.appendUTF8("Number   of   used   vertex buffers    ");
        text.append(static_cast<unsigned>(s.vertexCount));
        text.appendUTF8("   size   ");
        appendByteCount(text, s.vertexBytes);
    }
    if (s.indexCount != 0)
    {
        text.appendUTF8(",  number   of   used   index buffers    ");
        text.append(static_cast<unsigned>(s.indexCount));
        text.appendUTF8("   size   ");
        appendByteCount(text, s.indexBytes);
    }
    if (s.constantCount != 0)
    {
        text.appendUTF8("   and   number   of   used   constant   buffers    ");
        text.append(static_cast<unsigned>(s.constantCount));
        text.appendUTF8("   size   ");
        appendByteCount(text, s.constantBytes);
    }
}

// ---------------------------------------------------------------------------
// ShaderProgramTable

bool ShaderProgramTable::init(Allocator& allocator)
{
    m_allocator = &allocator;
    if (!m_shaders.init(allocator, &compareShaderKeys, &hashShaderKey))
        return false;
    if (!m_programs.init(allocator, &compareProgramKeys, &hashProgramKey))
    {
        m_shaders.destroy(allocator);
        return false;
    }
    return true;
}

// Adds one reference for the caller, to be given back with dropShader. nullptr means that the
// shader could not be made or stored, and the table is then unchanged.
ShaderRecord* ShaderProgramTable::acquireShader(ShaderKey const& key, void* context)
{
    LinkedHashEntry* found = m_shaders.find(&key);
    if (found != nullptr)
    {
        ShaderRecord* shader = reinterpret_cast<ShaderRecord*>(found);
        ++shader->refCount;
        return shader;
    }
    ShaderRecord* shader = createShader(key, context);
    if (shader == nullptr)
        return nullptr;
    // The table reads the key inside the record, so createShader must have filled in shader->key
    // by now.
    LinkedHashTable::setKey(&shader->entry, &shader->key);
    if (m_shaders.insert(*m_allocator, &shader->entry) != &shader->entry)
    {
        destroyShader(shader, context);
        return nullptr;
    }
    shader->refCount = 1;
    return shader;
}

void ShaderProgramTable::dropShader(ShaderRecord* shader, void* context)
{
    if (shader == nullptr || shader->refCount == 0)
        return;
    if (--shader->refCount == 0)
    {
        m_shaders.remove(&shader->entry);
        destroyShader(shader, context);
    }
}

// Finds or makes the program for two shaders and adds one reference. Each shader is first held by
// a lookup reference, and a program adds its own when it is made. For two different new shaders
// each count goes to 1 for the lookup, 2 with the program, and back to 1 at the end.
ProgramRecord* ShaderProgramTable::acquireProgram(ShaderKey const& vertex, ShaderKey const& fragment, void* context,
                                                  void* argument)
{
    if (m_allocator == nullptr || !m_shaders.isValid() || !m_programs.isValid())
        return nullptr;
    ShaderRecord* vs = acquireShader(vertex, context);
    if (vs == nullptr)
        return nullptr;
    ShaderRecord* fs = acquireShader(fragment, context);
    if (fs == nullptr)
    {
        dropShader(vs, context);
        return nullptr;
    }
    // Programs are keyed by the shader records themselves; equal shader keys lead to the same
    // record, so the same pair finds the same program.
    ProgramKey key = {vs, fs};
    ProgramRecord* program = nullptr;
    LinkedHashEntry* found = m_programs.find(&key);
    if (found != nullptr)
    {
        program = reinterpret_cast<ProgramRecord*>(found);
        ++program->refCount;
    }
    else
    {
        program = createProgram(key, context, argument);
        if (program != nullptr)
        {
            program->key = key;
            LinkedHashTable::setKey(&program->entry, &program->key);
            if (m_programs.insert(*m_allocator, &program->entry) == &program->entry)
            {
                ++vs->refCount;
                ++fs->refCount;
                program->refCount = 1;
            }
            else
            {
                destroyProgram(program, context);
                program = nullptr;
            }
        }
    }
    // The references of the lookups go; shaders of a program that could not
    // be made reach 0 here and are destroyed.
    dropShader(vs, context);
    dropShader(fs, context);
    return program;
}

void ShaderProgramTable::releaseProgram(ProgramRecord* program, void* context)
{
    if (program == nullptr || program->refCount == 0)
        return;
    if (--program->refCount > 0)
        return;
    // The key is copied because the record may be gone after destroyProgram, while its shaders
    // must still be dropped. They go after the program that uses them.
    ProgramKey key = program->key;
    m_programs.remove(&program->entry);
    destroyProgram(program, context);
    dropShader(key.vertex, context);
    dropShader(key.fragment, context);
}

// Destroys the stored programs and shaders without regard to reference counts, so records handed
// out earlier must not be used or released afterwards. Programs go first because their keys point
// at shader records.
void ShaderProgramTable::clear(void* context)
{
    if (m_allocator == nullptr)
        return;
    while (LinkedHashEntry* e = m_programs.first())
    {
        m_programs.remove(e);
        destroyProgram(reinterpret_cast<ProgramRecord*>(e), context);
    }
    while (LinkedHashEntry* e = m_shaders.first())
    {
        m_shaders.remove(e);
        destroyShader(reinterpret_cast<ShaderRecord*>(e), context);
    }
    m_programs.destroy(*m_allocator);
    m_shaders.destroy(*m_allocator);
}

// ---------------------------------------------------------------------------
// FramebufferManager

FramebufferManager::FramebufferManager(Allocator& allocator)
    : m_allocator(allocator), m_slots(nullptr), m_capacity(0), m_used(0), m_freeHead(0), m_totalBytes(0)
{
}

FramebufferManager::~FramebufferManager()
{
    m_allocator.free(m_slots);
}

bool FramebufferManager::init()
{
    if (!Array::init(m_allocator, m_slots, kTableStep, m_capacity))
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[FramebufferManager::init]: Could not allocate memory for table.\n");
        return false;
    }
    // Slot 0 is reserved, as 0 marks the end of the free list. With a capacity of 4 the list would
    // run 1, 2, 3, 0. m_used starts at 1 to count the reserved slot.
    for (uint32_t i = 0; i < m_capacity; ++i)
    {
        m_slots[i].next = i + 1 < m_capacity ? i + 1 : 0;
        m_slots[i].framebuffer = nullptr;
    }
    m_slots[0].next = 0;
    m_used = 1;
    m_freeHead = 1;
    m_totalBytes = 0;
    return true;
}

void FramebufferManager::destroyTable()
{
    m_allocator.free(m_slots);
    m_slots = nullptr;
    m_capacity = 0;
    m_used = 0;
    m_freeHead = 0;
}

// Grows the table just when the free list is empty. Framebuffers refer to slots by number, so it
// does not matter if the array moves. Growing from 4 to 8 would link 4, 5, 6, 7 and make 4 the new
// head.
bool FramebufferManager::reallocTableIfNecessary()
{
    if (m_freeHead != 0)
        return true;
    uint32_t oldCapacity = m_capacity;
    if (m_slots == nullptr ||
        !Array::reserve(m_allocator, m_slots, m_used + 1, m_capacity, kTableStep))
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[FramebufferManager::reallocTableIfNecessary]: Could not allocate memory for table.\n");
        return false;
    }
    for (uint32_t i = oldCapacity; i < m_capacity; ++i)
    {
        m_slots[i].next = i + 1 < m_capacity ? i + 1 : 0;
        m_slots[i].framebuffer = nullptr;
    }
    m_freeHead = oldCapacity;
    return true;
}

FramebufferRecord* FramebufferManager::create(FramebufferDescriptor const& descriptor, void* argument)
{
    if (m_slots == nullptr)
        return nullptr;
    // Slot numbers are stored in 8 bits: a 256th framebuffer would get a
    // slot number that aliases another one.
    if (m_used > kMaxFramebuffers)
    {
        traceText(KLY_ZORV_ResourceError, TraceLevelError,
                  "[FramebufferManager::create]: No free framebuffer slot, at most 255 framebuffers can exist.\n");
        return nullptr;
    }
    if (!reallocTableIfNecessary())
        return nullptr;
    uint32_t size = descriptorByteSize(descriptor);
    FramebufferRecord* fb = createFramebuffer(descriptor, argument);
    if (fb == nullptr)
        return nullptr;
    fb->descriptor = descriptor;
    // Freed slots are reused first, so an untouched slot is taken when all lower ones are in use,
    // and its number then equals m_used. The limit check on m_used therefore also keeps the number
    // within 8 bits.
    uint32_t slot = m_freeHead;
    fb->slot = static_cast<uint8_t>(slot);
    m_freeHead = m_slots[slot].next;
    m_slots[slot].next = 0;
    m_slots[slot].framebuffer = fb;
    ++m_used;
    m_totalBytes += size;
    return fb;
}

bool FramebufferManager::destroy(FramebufferRecord* framebuffer, void* context)
{
    if (framebuffer == nullptr)
        return false;
    uint32_t slot = framebuffer->slot;
    // Read before the framebuffer is destroyed, since the record may be gone later. The stored
    // descriptor must be unchanged since create, or m_totalBytes would drift.
    uint32_t size = descriptorByteSize(framebuffer->descriptor);
    // A framebuffer is accepted only if its slot points back at it, which turns away one that
    // another manager made.
    if (slot == 0 || slot >= m_capacity || m_slots[slot].framebuffer != framebuffer)
        return false;
    // On failure the slot, the count and the total stay as they were, so the framebuffer is still
    // registered.
    if (!destroyFramebuffer(framebuffer, context))
        return false;
    m_slots[slot].framebuffer = nullptr;
    m_slots[slot].next = m_freeHead;
    m_freeHead = slot;
    --m_used;
    m_totalBytes -= size;
    return true;
}

} // namespace zorv
