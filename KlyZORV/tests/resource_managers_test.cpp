/*
 * Tests how the texture, buffer, shader program and framebuffer managers count references, cache,
 * report statistics and behave when something fails, using fakes in place of a real graphics back
 * end. The fakes record back-end calls in a BackendLog and fail on demand through flags such as
 * failCreate, while GuardedAllocator tracks live blocks and can refuse allocations. Most checks
 * compare a manager's own counters and lists with that log, so a record that is merely cached can
 * be told from one that was really destroyed. Failure switches are turned off again before
 * cleanup, because the remaining records still have to be released through the same fakes.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "ZorvFakeBackend.h"
#include "ZorvTestAllocator.h"
#include "ZorvTraceCapture.h"
#include "container/KlyString.h"
#include "zorv/ResourceManagers.h"
#include "zorv/ZorvTrace.h"

using zorv::TextureResourceKey;
using zorvtest::FakeTextureManager;

namespace {

// Gives each texture test a fresh manager with a budget of 100 bytes. The manager works on this
// very budget object, not a copy: tests read cachedBytes from it after a release, and one changes
// the limit midway.
struct TextureFixture : ::testing::Test
{
    TextureFixture() : manager(alloc, budget, log)
    {
        budget.cachedBytes = 0;
        // Small enough that one 60-byte texture fits in the cache but two, at 120 bytes, do not.
        budget.limit = 100;
        EXPECT_TRUE(manager.init());
    }
    // Returns null when creation fails. Asking again for a key that is still known returns the
    // same record with one more reference, so every successful call needs its own release.
    zorv::TextureRecord* make(uint32_t size, TextureResourceKey key)
    {
        return manager.create(FakeTextureManager::descriptor(size), key, nullptr, nullptr, nullptr);
    }

    // Members are built in this order and destroyed in reverse, so the allocator, budget and log
    // exist before the manager that is constructed with them, and outlive it.
    zorvtest::GuardedAllocator alloc;
    zorv::TextureBudget budget;
    zorvtest::BackendLog log;
    FakeTextureManager manager;
};

} // namespace

// A last release moves a texture into the cache instead of destroying it. Releasing b would bring
// the cache to 60 + 60 = 120 bytes, over the limit of 100, so a, which was released first, is
// destroyed and b alone remains with 60 bytes.
TEST_F(TextureFixture, BudgetEvictsOldestReleaseFirst)
{
    zorv::TextureRecord* a = make(60, TextureResourceKey::fromHandle(1));
    zorv::TextureRecord* b = make(60, TextureResourceKey::fromHandle(2));
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(manager.release(a, nullptr));
    EXPECT_EQ(budget.cachedBytes, 60u);
    EXPECT_EQ(manager.cachedHead(), a);
    EXPECT_TRUE(manager.release(b, nullptr));
    EXPECT_TRUE(log.contains("destroyTexture handle1"));
    EXPECT_EQ(manager.cachedHead(), b);
    EXPECT_EQ(budget.cachedBytes, 60u);
    EXPECT_EQ(manager.findCached(TextureResourceKey::fromHandle(1)), nullptr);
    // Shutdown destroys what is still cached, so b leaves both the byte count and the fake's set
    // of live textures.
    manager.shutdown(nullptr);
    EXPECT_EQ(budget.cachedBytes, 0u);
    EXPECT_TRUE(manager.live.empty());
}

// The size has to be strictly below the limit: 100 bytes against a limit of 100 is destroyed at
// once on release, even though the cache is empty.
TEST_F(TextureFixture, TextureOfTheLimitsSizeIsNeverCached)
{
    zorv::TextureRecord* t = make(100, TextureResourceKey::fromHandle(7));
    EXPECT_TRUE(manager.release(t, nullptr));
    EXPECT_TRUE(log.contains("destroyTexture handle7"));
    EXPECT_EQ(budget.cachedBytes, 0u);
    EXPECT_EQ(manager.findCached(TextureResourceKey::fromHandle(7)), nullptr);
}

// Creating a texture under a cached key moves the existing record back to the used list with one
// reference. Its 40 bytes leave the cached total, since the budget counts only unused textures.
TEST_F(TextureFixture, RecreatingACachedKeyRevivesIt)
{
    zorv::TextureRecord* t = make(40, TextureResourceKey::fromHandle(3));
    ASSERT_TRUE(manager.release(t, nullptr));
    EXPECT_EQ(budget.cachedBytes, 40u);
    zorv::TextureRecord* again = make(40, TextureResourceKey::fromHandle(3));
    EXPECT_EQ(again, t);
    EXPECT_EQ(again->refCount, 1u);
    EXPECT_EQ(budget.cachedBytes, 0u);
    // Still one back-end creation after two calls to make: the second was served from the cache.
    EXPECT_EQ(log.count("createTexture"), 1u);
    EXPECT_EQ(manager.usedHead(), t);
    // A second user and two releases: cached once more.
    EXPECT_EQ(make(40, TextureResourceKey::fromHandle(3)), t);
    EXPECT_EQ(t->refCount, 2u);
    // The first of the two releases only drops the count from 2 to 1, so nothing is cached yet;
    // the second one caches the texture.
    EXPECT_TRUE(manager.release(t, nullptr));
    EXPECT_EQ(budget.cachedBytes, 0u);
    EXPECT_TRUE(manager.release(t, nullptr));
    EXPECT_EQ(budget.cachedBytes, 40u);
    manager.shutdown(nullptr);
}

TEST_F(TextureFixture, InvalidKeysAreNeverCached)
{
    // Kind 0 is invalid whatever its value, and kinds 1 and 2 are invalid with value 0. Such
    // textures can still be created and used, but with no key to find them by they are destroyed
    // on their last release.
    TextureResourceKey keys[] = {{0, 5}, {1, 0}, {2, 0}};
    for (auto const& k : keys)
    {
        zorv::TextureRecord* t = make(10, k);
        ASSERT_NE(t, nullptr);
        EXPECT_TRUE(manager.release(t, nullptr));
        EXPECT_EQ(budget.cachedBytes, 0u);
    }
    EXPECT_EQ(log.count("destroyTexture"), 3u);
    EXPECT_EQ(alloc.liveBlocks(), 1u); // the hash table's buckets
}

// The manager must keep its own copy of a name key. The caller's string is deleted while the
// texture is cached, and the lookup then uses equal text at another address, so it succeeds only
// if the stored copy is intact and compared by content.
TEST_F(TextureFixture, StringKeyOutlivesTheCallersText)
{
    std::string* name = new std::string("images/button.png");
    zorv::TextureRecord* t = make(30, TextureResourceKey::fromName(name->c_str()));
    ASSERT_TRUE(manager.release(t, nullptr));
    delete name;
    EXPECT_EQ(alloc.sites().back(), "TextureResourceKey.cpp:47");
    std::string other = "images/button.png";
    EXPECT_EQ(manager.findCached(TextureResourceKey::fromName(other.c_str())), t);
    EXPECT_TRUE(manager.release(t, nullptr));
    manager.shutdown(nullptr);
    // Shutdown must free the copied key text and the hash table as well, leaving no live block.
    EXPECT_EQ(alloc.liveBlocks(), 0u);
    EXPECT_EQ(alloc.guardErrors(), 0u);
}

// Walks through three failures in turn: the back end cannot create, it cannot destroy during
// eviction, and the hash table cannot grow. Each one is traced, and the manager must remain usable
// for the next step.
TEST_F(TextureFixture, FailuresAreTraced)
{
    zorvtest::TraceCapture trace({&KLY_ZORV_CriticalFailure, &KLY_ZORV_Warning});
    manager.failCreate = true;
    EXPECT_EQ(make(10, TextureResourceKey::fromHandle(1)), nullptr);
    EXPECT_TRUE(trace.has(197, 4, "[TextureManager::create]: Failed to create a texture resource.!\n"));
    manager.failCreate = false;

    zorv::TextureRecord* a = make(60, TextureResourceKey::fromHandle(1));
    zorv::TextureRecord* b = make(60, TextureResourceKey::fromHandle(2));
    ASSERT_TRUE(manager.release(a, nullptr));
    manager.failDestroy = true;
    // Evicting a fails: traced, the loop stops; a's bytes are no longer
    // counted, so b still fits.
    EXPECT_TRUE(manager.release(b, nullptr));
    EXPECT_EQ(manager.cachedHead(), b);
    EXPECT_TRUE(trace.has(197, 4, "[TextureManager::create]: Could not delete texture resource. Resource leaks imminent!"));
    manager.failDestroy = false;

    // A full hash table (b and 12 more) that cannot grow: the texture works
    // uncached.
    std::vector<zorv::TextureRecord*> held;
    for (uint32_t i = 0; i < 12; ++i)
        held.push_back(make(1, TextureResourceKey::fromHandle(100 + i)));
    // An argument of 0 makes the next allocation fail, and -1 below restores normal service. Only
    // the creation of c runs in between, so the failure hits the growth of the table.
    alloc.failAfter(0);
    zorv::TextureRecord* c = make(1, TextureResourceKey::fromHandle(500));
    alloc.failAfter(-1);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(trace.has(211, 2,
                          "[TextureManager::create]: Failed to add a texture resource to the cache. Resource remains "
                          "uncached!\n"));
    // Because c never entered the hash table, its release destroys it directly, although a single
    // byte would easily fit the budget.
    EXPECT_TRUE(manager.release(c, nullptr));
    EXPECT_TRUE(log.contains("destroyTexture handle500"));
    // These 12 one-byte textures join b in the cache for 60 + 12 = 72 bytes, under the limit, so
    // they stay there until shutdown.
    for (auto* t : held)
        manager.release(t, nullptr);
    manager.shutdown(nullptr);
}

TEST_F(TextureFixture, StatisticsText)
{
    kly::container::String text;
    manager.getStatisticsText(text);
    // With no textures at all the text stops after the used count: the size and the cached part
    // are left out.
    EXPECT_STREQ(text.getUTF8(), "Number   of   used   textures   0");
    // Succeeds although 2048 bytes exceed the limit of 100, because the limit applies to cached
    // textures and not to those in use.
    zorv::TextureRecord* a = make(2048, TextureResourceKey::fromHandle(1));
    zorv::TextureRecord* b = make(20, TextureResourceKey::fromHandle(2));
    // Raised so that a, with 2048 bytes, can also go into the cache when it is released at the
    // end.
    budget.limit = 0x2000000;
    ASSERT_TRUE(manager.release(b, nullptr));
    manager.getStatisticsText(text);
    EXPECT_STREQ(text.getUTF8(), "Number   of   used   textures   1   size   2.00 kb   Number   of   cached   textures   1"
                                 "   size   20 bytes");
    zorv::TextureStatistics s = manager.getStatistics();
    EXPECT_EQ(s.usedBytes, 2048u);
    EXPECT_EQ(s.cachedCount, 1u);
    manager.release(a, nullptr);
    manager.shutdown(nullptr);
}

// Checks the key functions without a manager. Kind 1 holds a handle and kind 2 the address of a
// text, so the value may be read as text only when both kinds are 2. The {2, 1} key below has no
// readable text behind it and must be ordered by kind alone.
TEST(TextureKey, CompareHashClone)
{
    EXPECT_LT(TextureResourceKey::compare({1, 0xFFFFFFFFu}, {2, 1}), 0);
    // Values far apart still order by value, not by a wrapped difference.
    EXPECT_LT(TextureResourceKey::compare({1, 1}, {1, 0xFFFFFFFFu}), 0);
    // A 32-bit difference would be 0xFFFFFFFE here, which is -2 when read as signed and would give
    // the wrong order.
    EXPECT_GT(TextureResourceKey::compare({1, 0xFFFFFFFFu}, {1, 1}), 0);
    // Keys of kind 0 compare equal whatever their values are.
    EXPECT_EQ(TextureResourceKey::compare({0, 1}, {0, 2}), 0);
    EXPECT_LT(TextureResourceKey::compare(TextureResourceKey::fromName("a"), TextureResourceKey::fromName("b")), 0);
    EXPECT_EQ(TextureResourceKey::hash({0, 9}), 0u);
    EXPECT_EQ(TextureResourceKey::hash({3, 9}), 0u);
    // Recomputes the expected hash by 32-bit FNV-1a: xor in a byte, then multiply, wrapping modulo
    // 2^32. The input is the kind as four little-endian bytes followed by the value, so 0x12345678
    // goes in as 78 56 34 12.
    uint32_t h = 0x811c9dc5u;
    for (int byte : {1, 0, 0, 0, 0x78, 0x56, 0x34, 0x12})
        h = (h ^ byte) * 16777619u;
    EXPECT_EQ(TextureResourceKey::hash(TextureResourceKey::fromHandle(0x12345678u)), h);
    h = 0x811c9dc5u;
    // For a name the characters are hashed rather than the address, and without the terminating
    // zero, so equal texts at different addresses get the same hash.
    for (int byte : {2, 0, 0, 0, int('a'), int('b')})
        h = (h ^ byte) * 16777619u;
    EXPECT_EQ(TextureResourceKey::hash(TextureResourceKey::fromName("ab")), h);

    zorvtest::GuardedAllocator alloc;
    // Cloning an unknown kind keeps the kind but clears the value, so 9 is not carried over.
    TextureResourceKey c = TextureResourceKey::clone({5, 9}, alloc);
    EXPECT_EQ(c.kind, 5u);
    EXPECT_EQ(c.value, 0u);
    alloc.failAfter(0);
    // When the text cannot be copied, the clone is the invalid key {0, 0} and not one that still
    // points at the caller's text.
    c = TextureResourceKey::clone(TextureResourceKey::fromName("x"), alloc);
    EXPECT_EQ(c.kind, 0u);
    EXPECT_EQ(c.value, 0u);
}

TEST(TextureHelpers, MipAndSizeRows)
{
    struct Mip
    {
        uint32_t w, h, levels;
    };
    // The larger side decides: levels are floor(log2(max(w, h))) + 1. So 257x3 gives 8 + 1 = 9,
    // the same as 256x256, and an empty 0x0 texture still counts one level.
    Mip mips[] = {{0, 0, 1}, {1, 1, 1}, {2, 1, 2}, {256, 256, 9}, {257, 3, 9}, {1, 1024, 11}};
    for (auto const& m : mips)
        EXPECT_EQ(zorv::Texture::mipLevelCount(m.w, m.h), m.levels) << m.w << "x" << m.h;
    // With 0 in the last field the size is 4 * 40 = 160 and the 999 is ignored; with 2 there, the
    // 999 is returned as it stands.
    EXPECT_EQ(zorv::Texture::byteSize({10, 4, 40, 999, 0}), 160u);
    EXPECT_EQ(zorv::Texture::byteSize({10, 4, 40, 999, 2}), 999u);
    // Both sides are rounded up to multiples of 4 before multiplying: 5x3 becomes 8x4, times 1 is
    // 32. The next row is already aligned: 4 * 4 * 2 = 32.
    EXPECT_EQ(zorv::Texture::blockCompressedSize(5, 3, 1), 8u * 4u);
    EXPECT_EQ(zorv::Texture::blockCompressedSize(4, 4, 2), 32u);
}

TEST(BufferManager, ListsStatisticsAndUsageNames)
{
    zorvtest::GuardedAllocator alloc;
    zorvtest::BackendLog log;
    zorvtest::FakeBufferManager manager(alloc, log);
    kly::container::String text;
    manager.getStatisticsText(text);
    EXPECT_STREQ(text.getUTF8(), "");
    zorv::BufferRecord *v1, *v2, *i1;
    ASSERT_TRUE(manager.createVertexBuffer({9, zorv::kBufferUsageDynamic, 1000}, nullptr, v1, nullptr));
    ASSERT_TRUE(manager.createVertexBuffer({9, zorv::kBufferUsageDefault, 2000}, nullptr, v2, nullptr));
    ASSERT_TRUE(manager.createIndexBuffer({9, zorv::kBufferUsageImmutable, 3000}, nullptr, i1, nullptr));
    EXPECT_EQ(v1->type, uint32_t(zorv::kVertexBuffer));
    EXPECT_EQ(i1->type, uint32_t(zorv::kIndexBuffer));
    EXPECT_EQ(v1->usage, uint32_t(zorv::kBufferUsageDynamic));
    manager.getStatisticsText(text);
    EXPECT_STREQ(text.getUTF8(), "Number   of   used   vertex buffers    2   size   2.93 kb,  number   of   used   "
                                 "index buffers    1   size   2.93 kb");
    zorv::BufferStatistics s = manager.getStatistics();
    EXPECT_EQ(s.vertexBytes, 3000u);
    EXPECT_EQ(s.indexCount, 1u);
    EXPECT_TRUE(manager.destroyVertexBuffer(v1, nullptr));
    EXPECT_EQ(manager.getStatistics().vertexCount, 1u);
    manager.failCreate = true;
    // Starts as a non-null dummy that is never dereferenced, so the check below proves that a
    // failed creation writes null to the output rather than leaving it alone.
    zorv::BufferRecord* none = reinterpret_cast<zorv::BufferRecord*>(1);
    EXPECT_FALSE(manager.createIndexBuffer({9, 0, 10}, nullptr, none, nullptr));
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(manager.getStatistics().indexCount, 1u);
    EXPECT_STREQ(zorv::bufferUsageName(0), "BufferUsageDefault");
    EXPECT_STREQ(zorv::bufferUsageName(1), "BufferUsageImmutable");
    EXPECT_STREQ(zorv::bufferUsageName(2), "BufferUsageDynamic");
    EXPECT_STREQ(zorv::bufferUsageName(3), "Invalid BufferUsage");
    manager.destroyVertexBuffer(v2, nullptr);
    manager.destroyIndexBuffer(i1, nullptr);
    EXPECT_TRUE(manager.live.empty());
}

namespace {

// Supplies a program table and three shader keys. fs and fs2 share the same name and differ only
// in their last field, which must be enough to make them separate shaders.
struct ProgramFixture : ::testing::Test
{
    ProgramFixture() : table(log) { EXPECT_TRUE(table.init(alloc)); }
    // Runs before the members are destroyed, so programs left over when an ASSERT ends a test
    // early are released while the log and allocator still exist.
    ~ProgramFixture() override { table.clear(nullptr); }

    zorvtest::GuardedAllocator alloc;
    zorvtest::BackendLog log;
    zorvtest::FakeShaderProgramTable table;
    zorv::ShaderKey vs = {0, "vertex", nullptr};
    zorv::ShaderKey fs = {1, "fragment", nullptr};
    zorv::ShaderKey fs2 = {1, "fragment", "#define TEXTURED\n"};
};

// Counts by walking the links, so it also checks that the chain reaches every entry and ends in
// null.
uint32_t count(zorv::LinkedHashTable const& t)
{
    uint32_t n = 0;
    for (auto* e = t.first(); e != nullptr; e = t.next(e))
        ++n;
    return n;
}

} // namespace

// The second acquire adds a reference to the program only. Its shaders stay at one reference each,
// because they are held by the program and not by its users.
TEST_F(ProgramFixture, AcquiredTwiceIsOneProgram)
{
    zorv::ProgramRecord* p = table.acquireProgram(vs, fs, nullptr, nullptr);
    zorv::ProgramRecord* q = table.acquireProgram(vs, fs, nullptr, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, q);
    EXPECT_EQ(p->refCount, 2u);
    EXPECT_EQ(p->key.vertex->refCount, 1u);
    EXPECT_EQ(p->key.fragment->refCount, 1u);
    EXPECT_EQ(log.count("createShader"), 2u);
    table.releaseProgram(p, nullptr);
    EXPECT_EQ(log.count("destroy"), 0u);
    table.releaseProgram(p, nullptr);
    // The last release tears everything down, and the fragment shader goes last. p must not be
    // used after this point.
    EXPECT_EQ(log.calls.back(), "destroyShader fragment");
    EXPECT_TRUE(table.livePrograms.empty());
    EXPECT_TRUE(table.liveShaders.empty());
}

// Two programs with a common vertex shader need three shaders, not four. Releasing p destroys only
// its own fragment shader and takes the vertex shader from 2 references to 1, which keeps it alive
// for q.
TEST_F(ProgramFixture, ProgramsSharingAVertexShaderStayDistinct)
{
    zorv::ProgramRecord* p = table.acquireProgram(vs, fs, nullptr, nullptr);
    zorv::ProgramRecord* q = table.acquireProgram(vs, fs2, nullptr, nullptr);
    ASSERT_TRUE(p && q);
    EXPECT_NE(p, q);
    EXPECT_EQ(p->key.vertex, q->key.vertex);
    EXPECT_NE(p->key.fragment, q->key.fragment);
    EXPECT_EQ(p->key.vertex->refCount, 2u);
    EXPECT_EQ(count(table.programs()), 2u);
    EXPECT_EQ(count(table.shaders()), 3u);
    table.releaseProgram(p, nullptr);
    EXPECT_EQ(q->key.vertex->refCount, 1u);
    EXPECT_EQ(count(table.shaders()), 2u);
    table.releaseProgram(q, nullptr);
    EXPECT_TRUE(table.liveShaders.empty());
}

// A failed acquire must give back the shader references it took, or the shaders would stay in the
// table with no program to release them.
TEST_F(ProgramFixture, ShadersOfAFailedProgramAreDestroyed)
{
    table.failProgram = true;
    EXPECT_EQ(table.acquireProgram(vs, fs, nullptr, nullptr), nullptr);
    EXPECT_EQ(log.count("destroyShader"), 2u);
    EXPECT_TRUE(table.liveShaders.empty());
    EXPECT_TRUE(table.shaders().isEmpty());
    table.failProgram = false;
    // A shader that cannot be created releases the one already acquired.
    zorv::ProgramRecord* keep = table.acquireProgram(vs, fs, nullptr, nullptr);
    ASSERT_NE(keep, nullptr);
    // The vertex shader is already in the table through keep, so it needs no creation and only fs2
    // fails. The count of 1 below shows that the failed attempt left no extra reference on it.
    table.failShader = true;
    EXPECT_EQ(table.acquireProgram(vs, fs2, nullptr, nullptr), nullptr);
    EXPECT_EQ(keep->key.vertex->refCount, 1u);
    table.failShader = false;
    table.releaseProgram(keep, nullptr);
    EXPECT_TRUE(table.liveShaders.empty());
}

// Slots are handed out from 1, so a table of 16 entries holds 15 framebuffers and the 16th
// creation doubles it to 32. Records made earlier must remain valid across that growth, since the
// test keeps their pointers and destroys them at the end.
TEST(FramebufferManager, SlotsGrowthAndLimit)
{
    zorvtest::TraceCapture trace({&KLY_ZORV_ResourceError, &KLY_ZORV_OutOfMemory});
    zorvtest::GuardedAllocator alloc;
    zorvtest::BackendLog log;
    zorvtest::FakeFramebufferManager manager(alloc, log);
    ASSERT_TRUE(manager.init());
    EXPECT_EQ(manager.capacity(), 16u);
    EXPECT_EQ(manager.freeHead(), 1u);
    std::vector<zorv::FramebufferRecord*> fbs;
    zorv::FramebufferDescriptor d = {{4, 2, 0, 0}};
    for (int i = 1; i <= 15; ++i)
    {
        zorv::FramebufferRecord* f = manager.create(d, nullptr);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->slot, i);
        EXPECT_EQ(memcmp(&f->descriptor, &d, sizeof d), 0);
        fbs.push_back(f);
    }
    EXPECT_EQ(manager.capacity(), 16u);
    fbs.push_back(manager.create(d, nullptr));
    EXPECT_EQ(manager.capacity(), 32u);
    EXPECT_EQ(fbs.back()->slot, 16);
    // Each framebuffer made from this descriptor counts 32 bytes, so 16 of them come to 512.
    EXPECT_EQ(manager.totalBytes(), 16u * 32u);
    // A destroyed slot is handed out next.
    ASSERT_TRUE(manager.destroy(fbs[4], nullptr));
    EXPECT_EQ(manager.freeHead(), 5u);
    fbs[4] = manager.create(d, nullptr);
    EXPECT_EQ(fbs[4]->slot, 5);
    // Fills slots 17 to 255. With all 255 in use the next creation returns null and is traced.
    for (int i = 17; i <= 255; ++i)
    {
        zorv::FramebufferRecord* f = manager.create(d, nullptr);
        ASSERT_NE(f, nullptr) << i;
        EXPECT_EQ(f->slot, i);
        fbs.push_back(f);
    }
    EXPECT_EQ(manager.create(d, nullptr), nullptr);
    EXPECT_TRUE(trace.has(208, 4,
                          "[FramebufferManager::create]: No free framebuffer slot, at most 255 framebuffers can exist.\n"));
    // A failing back-end destroy keeps the slot.
    manager.failDestroy = true;
    EXPECT_FALSE(manager.destroy(fbs[0], nullptr));
    EXPECT_EQ(manager.at(1), fbs[0]);
    manager.failDestroy = false;
    // fbs[0] is destroyed successfully here, after the failed attempt above left it in place.
    for (auto* f : fbs)
        EXPECT_TRUE(manager.destroy(f, nullptr));
    // One entry still counts as used with no framebuffer left, matching slot 0, which is not
    // handed out.
    EXPECT_EQ(manager.usedCount(), 1u);
    EXPECT_EQ(manager.totalBytes(), 0u);
    manager.destroyTable();
    EXPECT_EQ(alloc.liveBlocks(), 0u);
}

// Covers both places where the table is allocated. A failed init can simply be repeated, and a
// failed growth leaves the 15 existing framebuffers intact.
TEST(FramebufferManager, TableFailuresAreTraced)
{
    zorvtest::TraceCapture trace({&KLY_ZORV_OutOfMemory});
    zorvtest::GuardedAllocator alloc;
    zorvtest::BackendLog log;
    zorvtest::FakeFramebufferManager manager(alloc, log);
    alloc.failAfter(0);
    EXPECT_FALSE(manager.init());
    EXPECT_TRUE(trace.has(204, 4, "[FramebufferManager::init]: Could not allocate memory for table.\n"));
    alloc.failAfter(-1);
    ASSERT_TRUE(manager.init());
    zorv::FramebufferDescriptor d = {{1, 1, 0, 0}};
    std::vector<zorv::FramebufferRecord*> fbs;
    for (int i = 0; i < 15; ++i)
        fbs.push_back(manager.create(d, nullptr));
    // The 15 framebuffers fill the 16-entry table, so the next creation has to grow it and runs
    // into the refused allocation.
    alloc.failAfter(0);
    EXPECT_EQ(manager.create(d, nullptr), nullptr);
    EXPECT_TRUE(
        trace.has(204, 4, "[FramebufferManager::reallocTableIfNecessary]: Could not allocate memory for table.\n"));
    // Still 15, so the table is grown before the back end is asked for a framebuffer, and a
    // failure there leaves no back-end object to undo.
    EXPECT_EQ(log.count("createFramebuffer"), 15u);
    alloc.failAfter(-1);
    for (auto* f : fbs)
        manager.destroy(f, nullptr);
}
