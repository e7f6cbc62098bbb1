// The declaration tables: validation, the model queries, resolution of
// context words and item ids, and the fingerprints.
#include "DpDeclarationTables.h"

#include <string.h>

#include "DpCoreInternal.h"
#include "DpFileHeader.h"
#include "io/KlyByteReader.h"
#include "memory/KlyMemoryManager.h"

using kly_dp::checkFileHeader;
using kly_dp::fits;
using kly_dp::rd32;

// Checks a declaration image once, then answers lookups straight from its bytes.
// validateDeclaration is static and runs before adoptDeclaration, which keeps the image pointer
// and the table offsets; the lookups then index the tables without bounds checks and rely on what
// validation proved. A caller's reference goes through priv_Resolve, which turns context word and
// item id into indexes, and then through priv_CheckRead or priv_CheckWrite, which compare those
// indexes with the item's reader and writer. forgetDeclaration puts the object back into its
// unloaded state, in which a null m_image makes the status queries return Unknown.
DpDeclarationTables::DpDeclarationTables()
    : m_image(nullptr), m_imageSize(0), m_contextCount(0), m_classCount(0), m_itemCount(0),
      m_sharedCount(0), m_itemClassTable(0), m_typeTable(0), m_kindTable(0), m_flagTable(0),
      m_readerTable(0), m_writerTable(0), m_contextIdTable(0), m_idMapOffsets(0), m_idMapCounts(0),
      m_itemMapOffsets(0), m_itemMapCounts(0), m_fingerprintTable(0), m_itemNameKeys(0),
      m_contextNameKeys(0), m_types(nullptr)
{
}

// Binary search in a map stored as count ascending keys followed by count values, all 32-bit
// words. With count 3, the key at position 1 lies at offset + 4 and its value at offset + 4 * (3 +
// 1) = offset + 16. On a miss, or with count 0, value is left untouched, so callers must test the
// result first.
bool DpDeclarationTables::lookupMap(uint8_t const* image, uint32_t offset, uint32_t count, uint32_t key,
                       uint32_t& value)
{
    uint32_t lo = 0;
    uint32_t hi = count;
    while (lo < hi)
    {
        // Halving the distance instead of the sum keeps mid from overflowing 32 bits with large
        // counts.
        uint32_t mid = lo + (hi - lo) / 2;
        uint32_t k = rd32(image + offset + 4u * mid);
        if (k == key)
        {
            value = rd32(image + offset + 4u * (count + mid));
            return true;
        }
        if (k < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return false;
}

// Checks the whole body before anything of it is used: every table inside
// the file, the counts consistent, every class, context and item number in
// range, the context ids and map keys in ascending order.
bool DpDeclarationTables::validateDeclaration(uint8_t const* im, uint32_t size)
{
    // The header check comes first because it proves the format, the version and that the stated
    // file size equals size; the offsets read next mean nothing without that.
    if (!checkFileHeader(im, size, kly_dp::kDeclarationFormat, kly_dp::kDeclarationVersion, HeaderSize))
        return false;
    kly_dp::DeclarationHeader h;
    if (!kly_dp::readDeclarationHeader(im, size, h))
        return false;
    uint32_t const contexts = h.contextCount, classes = h.classCount, items = h.itemCount, shared = h.sharedCount;
    // Context index 255 stands for "no reader" in the cycle; item number
    // 0xFFFFFFFF ends item-list chunks; class numbers are 16 bits.
    if (contexts > 255 || shared > items || items == 0xFFFFFFFFu || classes > 0x10000u)
        return false;
    uint32_t const itemClass = h.itemClassTable, types = h.typeTable, kinds = h.kindTable, flags = h.flagTable,
                   readers = h.readerTable, writers = h.writerTable, ctxIds = h.contextIdTable,
                   idOff = h.idMapOffsets, idCnt = h.idMapCounts, itOff = h.itemMapOffsets,
                   itCnt = h.itemMapCounts, fps = h.fingerprintTable, itemKeys = h.itemNameKeys,
                   ctxKeys = h.contextNameKeys;
    // These tables are mandatory, so an offset of 0 gets no special treatment here. The three
    // tables checked next are optional, and offset 0 marks them as absent.
    if (!fits(itemClass, items, 2, size) || !fits(types, classes, 4, size) || !fits(kinds, classes, 1, size) ||
        !fits(flags, classes, 1, size) || !fits(readers, classes, 1, size) || !fits(writers, classes, 1, size) ||
        !fits(ctxIds, contexts, 1, size) || !fits(idOff, contexts, 4, size) || !fits(idCnt, contexts, 4, size) ||
        !fits(itOff, contexts, 4, size) || !fits(itCnt, contexts, 4, size))
        return false;
    if ((fps != 0 && !fits(fps, contexts, 16, size)) || (itemKeys != 0 && !fits(itemKeys, items, 4, size)) ||
        (ctxKeys != 0 && !fits(ctxKeys, contexts, 4, size)))
        return false;
    // The tables were found inside the file above; they are read through
    // the byte reader all the same.
    kly::utils::io::ByteReader file(im, size);
    auto byteAt = [&](uint64_t offset) {
        uint8_t v = 0;
        file.readU8At(static_cast<size_t>(offset), v);
        return v;
    };
    auto wordAt = [&](uint64_t offset) {
        uint32_t v = 0;
        file.readU32At(static_cast<size_t>(offset), v);
        return v;
    };
    // classOf feeds its result into the class tables and m_types unchecked, so a class number out
    // of range must be refused here.
    for (uint32_t i = 0; i < items; ++i)
    {
        uint16_t itemClassNumber = 0;
        file.readU16At(static_cast<size_t>(itemClass + 2ull * i), itemClassNumber);
        if (itemClassNumber >= classes)
            return false;
    }
    // With no contexts this test fails for the first class, so a declaration without contexts
    // passes only if it has no classes and therefore no items.
    for (uint32_t d = 0; d < classes; ++d)
        if (byteAt(readers + static_cast<uint64_t>(d)) >= contexts ||
            byteAt(writers + static_cast<uint64_t>(d)) >= contexts)
            return false;
    // The comparison is strict, so context ids are unique as well as sorted. The binary search in
    // priv_FindContext needs the order, and priv_Resolve needs one id to mean one context.
    // Starting at 1 also covers tables of zero or one entry.
    for (uint32_t c = 1; c < contexts; ++c)
        if (byteAt(ctxIds + c - 1ull) >= byteAt(ctxIds + static_cast<uint64_t>(c)))
            return false;
    for (uint32_t c = 0; c < contexts; ++c)
    {
        for (int which = 0; which < 2; ++which)
        {
            uint32_t offset = wordAt((which == 0 ? idOff : itOff) + 4ull * c);
            uint32_t n = wordAt((which == 0 ? idCnt : itCnt) + 4ull * c);
            // The offset of an empty map is not checked, so code must look at the count before it
            // uses the offset, as priv_Resolve does.
            if (n == 0)
                continue;
            // Keys and values together take 2 * n words. The product is formed in 64 bits because
            // n = 0x80000000 would wrap to 0 in 32 bits and pass as an empty range.
            if (!fits(offset, 2ull * n, 4, size))
                return false;
            for (uint32_t k = 0; k < n; ++k)
            {
                uint32_t key = wordAt(offset + 4ull * k);
                // Equal neighbours are refused too, so a key has exactly one value.
                if (k > 0 && wordAt(offset + 4ull * (k - 1)) >= key)
                    return false;
                uint32_t value = wordAt(offset + 4ull * (n + k));
                // Id-to-item maps give item indexes; item-to-id maps take them.
                if ((which == 0 && value >= items) || (which == 1 && key >= items))
                    return false;
            }
        }
    }
    return true;
}

// Only the pointer is stored, so the image must stay mapped until forgetDeclaration. m_types is
// left as it is; typeOf may be used only once that array has been filled.
void DpDeclarationTables::adoptDeclaration(uint8_t const* image, uint32_t size)
{
    m_image = image;
    m_imageSize = size;
    kly_dp::DeclarationHeader h;
    kly_dp::readDeclarationHeader(image, size, h);  // validated before
    m_contextCount = h.contextCount;
    m_classCount = h.classCount;
    m_itemCount = h.itemCount;
    m_sharedCount = h.sharedCount;
    m_itemClassTable = h.itemClassTable;
    m_typeTable = h.typeTable;
    m_kindTable = h.kindTable;
    m_flagTable = h.flagTable;
    m_readerTable = h.readerTable;
    m_writerTable = h.writerTable;
    m_contextIdTable = h.contextIdTable;
    m_idMapOffsets = h.idMapOffsets;
    m_idMapCounts = h.idMapCounts;
    m_itemMapOffsets = h.itemMapOffsets;
    m_itemMapCounts = h.itemMapCounts;
    m_fingerprintTable = h.fingerprintTable;
    m_itemNameKeys = h.itemNameKeys;
    m_contextNameKeys = h.contextNameKeys;
}

// Frees the type array but not the image, which remains the caller's to release.
void DpDeclarationTables::forgetDeclaration()
{
    KlyMemoryManager::freeMem(m_types);
    m_types = nullptr;
    m_image = nullptr;
    m_imageSize = 0;
    m_contextCount = m_classCount = m_itemCount = m_sharedCount = 0;
    m_itemClassTable = m_typeTable = m_kindTable = m_flagTable = m_readerTable = m_writerTable = 0;
    m_contextIdTable = m_idMapOffsets = m_idMapCounts = m_itemMapOffsets = m_itemMapCounts = 0;
    m_fingerprintTable = m_itemNameKeys = m_contextNameKeys = 0;
}

unsigned DpDeclarationTables::GetDeclarationId(uint8_t* out16) const
{
    if (m_image == nullptr || out16 == nullptr)
        return 0;
    // Bytes 16 to 31 are the header's fingerprint field, which a declaration shares with its value
    // files.
    memcpy(out16, m_image + 16, 16);
    return 1;
}

// Accepts a full context word: only the low 8 bits select the context, so 0x0203 looks up id 3.
// index is written only when the result is OK.
KlyDatapoolStatus DpDeclarationTables::priv_FindContext(unsigned contextId, unsigned& index) const
{
    if (m_image == nullptr)
        return KlyDatapoolStatus::Unknown;
    if (m_contextCount == 0 || (contextId & 0xFFFF) == 0xFFFF)
        return KlyDatapoolStatus::InvalidContext;
    unsigned id = contextId & 0xFF;
    // Shortcut for ids that equal their own position. With ids 0, 1, 2, 5, id 2 matches at once,
    // while id 5 is beyond the count of 4 and the search below finds it at index 3. The bound must
    // be tested first to keep the read inside the table.
    if (id < m_contextCount && tableByte(m_contextIdTable, id) == id)
    {
        index = id;
        return KlyDatapoolStatus::OK;
    }
    unsigned lo = 0, hi = m_contextCount;
    while (lo < hi)
    {
        unsigned mid = (lo + hi) / 2;
        unsigned v = tableByte(m_contextIdTable, mid);
        if (v == id)
        {
            index = mid;
            return KlyDatapoolStatus::OK;
        }
        if (v < id)
            lo = mid + 1;
        else
            hi = mid;
    }
    return KlyDatapoolStatus::InvalidContext;
}

// Changes ref only on success, and must run once per reference: it strips the form bits from
// contextWord, so a second call would take the item index for an item id.
KlyDatapoolStatus DpDeclarationTables::priv_Resolve(DpReference& ref) const
{
    if (m_image == nullptr)
        return KlyDatapoolStatus::Unknown;
    // This must come before the form test, since 0xFFFF also has the KlyDpIndexForm bit set.
    if (ref.contextWord == 0xFFFF)
        return KlyDatapoolStatus::InvalidContext;
    unsigned id = ref.contextWord & 0xFF;
    if (ref.contextWord & KlyDpIndexForm)
    {
        if (ref.item >= m_itemCount)
            return KlyDatapoolStatus::NoSuchItem;
        unsigned writer = writerOf(ref.item), reader = readerOf(ref.item);
        // In index form the context must be the item's writer or reader. The id form below does
        // not test this and leaves it to priv_CheckRead.
        if (contextId(writer) == id)
            ref.contextIndex = static_cast<uint8_t>(writer);
        else if (contextId(reader) == id)
            ref.contextIndex = static_cast<uint8_t>(reader);
        else
            return KlyDatapoolStatus::InvalidContext;
        ref.contextWord = static_cast<uint16_t>(id);
        return KlyDatapoolStatus::OK;
    }
    unsigned index;
    KlyDatapoolStatus st = priv_FindContext(id, index);
    if (st != KlyDatapoolStatus::OK)
        return st;
    uint32_t n = tableWord(m_idMapCounts, index);
    // A context without an id map uses item indexes as ids, so only that path needs the range
    // check; mapped values were checked during validation.
    if (n > 0)
    {
        uint32_t item;
        if (!lookupMap(m_image, tableWord(m_idMapOffsets, index), n, ref.item, item))
            return KlyDatapoolStatus::NoSuchItem;
        ref.item = item;
    }
    else if (ref.item >= m_itemCount)
        return KlyDatapoolStatus::NoSuchItem;
    // The cast loses nothing: at most 255 contexts are accepted, so the index is at most 254 and
    // 0xFF stays free for unresolved references.
    ref.contextIndex = static_cast<uint8_t>(index);
    ref.contextWord = static_cast<uint16_t>(id);
    return KlyDatapoolStatus::OK;
}

// Needs a resolved reference. Either side of the item may read, the writer as well as the reader.
KlyDatapoolStatus DpDeclarationTables::priv_CheckRead(DpReference const& ref) const
{
    unsigned c = ref.contextIndex;
    if (readerOf(ref.item) != c && writerOf(ref.item) != c)
        return KlyDatapoolStatus::InvalidContext;
    return KlyDatapoolStatus::OK;
}

KlyDatapoolStatus DpDeclarationTables::priv_CheckWrite(DpReference const& ref) const
{
    // Tested first, so a read-only item reports ReadOnly even to a context that has no access to
    // it. Otherwise both sides may write.
    if (isReadOnly(ref.item))
        return KlyDatapoolStatus::ReadOnly;
    return priv_CheckRead(ref);
}

KlyDatapoolStatus DpDeclarationTables::CheckFingerprint(unsigned contextWord, char const* text) const
{
    unsigned index;
    KlyDatapoolStatus st = priv_FindContext(contextWord, index);
    if (st != KlyDatapoolStatus::OK)
        return st;
    if (m_fingerprintTable == 0)
        return KlyDatapoolStatus::Unknown;
    static char const digits[] = "0123456789abcdef";
    char hex[33];
    uint8_t const* fp = m_image + m_fingerprintTable + 16u * index;
    // Each byte gives two digits, high half first: 0x1b becomes "1b". The digits are lowercase, so
    // the same fingerprint in capitals does not match.
    for (unsigned i = 0; i < 16; ++i)
    {
        hex[2 * i] = digits[fp[i] >> 4];
        hex[2 * i + 1] = digits[fp[i] & 15];
    }
    hex[32] = 0;
    // A null text counts as a mismatch.
    return text != nullptr && strcmp(hex, text) == 0 ? KlyDatapoolStatus::OK : KlyDatapoolStatus::WrongChecksum;
}

KlyDatapoolStatus DpDeclarationTables::GetFingerprint(unsigned contextWord, uint8_t* out16) const
{
    unsigned index;
    KlyDatapoolStatus st = priv_FindContext(contextWord, index);
    if (st != KlyDatapoolStatus::OK)
        return st;
    // A missing table and a null out16 both give Unknown; a bad context is reported before either.
    if (m_fingerprintTable == 0 || out16 == nullptr)
        return KlyDatapoolStatus::Unknown;
    memcpy(out16, m_image + m_fingerprintTable + 16u * index, 16);
    return KlyDatapoolStatus::OK;
}
