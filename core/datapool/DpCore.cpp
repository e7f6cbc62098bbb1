// Declaration model, value loading, item resolution and queries.
#include "DpCoreInternal.h"
#include "DpFileHeader.h"

#include <new>

#include "container/KlyString.h"
#include "io/KlyByteReader.h"
#include "memory/KlyMemoryManager.h"
#include "report/KlyReport.h"
#include "types/KlyTypeIds.h"

using kly::container::String;
using kly_dp::checkFileHeader;
using kly_dp::rd16;
using kly_dp::rd32;

namespace {

void report(char const* text, unsigned const* number = nullptr)
{
    KlyReportMsg r(KlyReportMsgData::MsgTypeError);
    r.sender.appendUTF8("KlyDatapool");
    r.text.appendUTF8(text);
    if (number != nullptr)
        r.text.append(*number);
}

// count entries of width bytes at offset lie inside size bytes.
bool fits(uint32_t offset, uint64_t count, unsigned width, uint32_t size)
{
    return count == 0 || static_cast<uint64_t>(offset) + count * width <= size;
}

template <typename T>
T* allocArray(uint32_t count)
{
    return static_cast<T*>(KlyMemoryManager::callocMem(count, sizeof(T)));
}

} // namespace

DpCore::DpCore()
    : m_image(nullptr), m_imageSize(0), m_contextCount(0), m_classCount(0), m_itemCount(0),
      m_sharedCount(0), m_itemClassTable(0), m_typeTable(0), m_kindTable(0), m_flagTable(0),
      m_readerTable(0), m_writerTable(0), m_contextIdTable(0), m_idMapOffsets(0), m_idMapCounts(0),
      m_itemMapOffsets(0), m_itemMapCounts(0), m_fingerprintTable(0), m_itemNameKeys(0),
      m_contextNameKeys(0), m_types(nullptr), m_readerCells(nullptr), m_readerFlags(nullptr),
      m_readerSource(nullptr), m_writerCells(nullptr), m_writerFlags(nullptr), m_writerSource(nullptr),
      m_sharedCells(nullptr), m_sharedFlags(nullptr), m_contexts(nullptr), m_reportLists(nullptr),
      m_debug(nullptr)
{
}

DpCore::~DpCore()
{
    // Values are released too, so a core that goes away leaks nothing.
    Clear();
}

uint32_t DpCore::word(uint32_t byteOffset) const
{
    return rd32(m_image + byteOffset);
}

uint32_t DpCore::tableWord(uint32_t table, uint32_t index) const
{
    return rd32(m_image + table + 4u * index);
}

uint8_t DpCore::tableByte(uint32_t table, uint32_t index) const
{
    return m_image[table + index];
}

bool DpCore::lookupMap(uint8_t const* image, uint32_t offset, uint32_t count, uint32_t key,
                       uint32_t& value)
{
    uint32_t lo = 0;
    uint32_t hi = count;
    while (lo < hi)
    {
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
bool DpCore::validateDeclaration(uint8_t const* im, uint32_t size) const
{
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
    for (uint32_t i = 0; i < items; ++i)
    {
        uint16_t itemClassNumber = 0;
        file.readU16At(static_cast<size_t>(itemClass + 2ull * i), itemClassNumber);
        if (itemClassNumber >= classes)
            return false;
    }
    for (uint32_t d = 0; d < classes; ++d)
        if (byteAt(readers + static_cast<uint64_t>(d)) >= contexts ||
            byteAt(writers + static_cast<uint64_t>(d)) >= contexts)
            return false;
    for (uint32_t c = 1; c < contexts; ++c)
        if (byteAt(ctxIds + c - 1ull) >= byteAt(ctxIds + static_cast<uint64_t>(c)))
            return false;
    for (uint32_t c = 0; c < contexts; ++c)
    {
        for (int which = 0; which < 2; ++which)
        {
            uint32_t offset = wordAt((which == 0 ? idOff : itOff) + 4ull * c);
            uint32_t n = wordAt((which == 0 ? idCnt : itCnt) + 4ull * c);
            if (n == 0)
                continue;
            if (!fits(offset, 2ull * n, 4, size))
                return false;
            for (uint32_t k = 0; k < n; ++k)
            {
                uint32_t key = wordAt(offset + 4ull * k);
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

void DpCore::initialCell(uint32_t item, Cell& cell) const
{
    cell = 0;
    unsigned kind = kindOf(item);
    if (kind == KindItemRef)
        cell = 0xFFFFFFFFu;
    else if (kind == KindScalar)
    {
        KlyType const* t = followTypedef(typeOf(item));
        if (t != nullptr && t->getClass() == KlyType::classResource)
        {
            KlyTypeResourceMgr* mgr = static_cast<KlyTypeResource const*>(t)->getResourceMgr();
            if (mgr != nullptr)
                cell = mgr->nullResource();
        }
    }
}

bool DpCore::allocateModel()
{
    uint32_t const items = m_itemCount, shared = m_sharedCount, contexts = m_contextCount;
    if (items > 0)
    {
        m_readerCells = allocArray<Cell>(items);
        m_readerFlags = allocArray<uint8_t>(items);
        m_readerSource = allocArray<uint8_t>(items);
        if (m_readerCells == nullptr || m_readerFlags == nullptr || m_readerSource == nullptr)
            return false;
        memset(m_readerSource, NoFile, items);
        for (uint32_t i = 0; i < items; ++i)
            initialCell(i, m_readerCells[i]);
    }
    if (shared > 0)
    {
        m_writerCells = allocArray<Cell>(shared);
        m_writerFlags = allocArray<uint8_t>(shared);
        m_writerSource = allocArray<uint8_t>(shared);
        m_sharedCells = allocArray<Cell>(shared);
        m_sharedFlags = allocArray<uint8_t>(shared);
        if (m_writerCells == nullptr || m_writerFlags == nullptr || m_writerSource == nullptr ||
            m_sharedCells == nullptr || m_sharedFlags == nullptr)
            return false;
        memset(m_writerSource, NoFile, shared);
        for (uint32_t i = 0; i < shared; ++i)
        {
            initialCell(i, m_writerCells[i]);
            m_sharedCells[i] = m_writerCells[i];
        }
    }
    if (contexts > 0)
    {
        void* block = KlyMemoryManager::callocMem(contexts, sizeof(Context));
        if (block == nullptr)
            return false;
        m_contexts = static_cast<Context*>(block);
        for (uint32_t c = 0; c < contexts; ++c)
            new (&m_contexts[c]) Context();
    }
    return true;
}

void DpCore::loadFailed(bool outOfMemory)
{
    if (outOfMemory)
        report("LoadDeclaration: Out of memory!");
    report("LoadDeclaration: Could not load the BDF file!");
}

bool DpCore::LoadDeclaration(uint8_t const* image, uint32_t size, KlyTypeManager* typeManager,
                             KlyDebugDatabase* debugDatabase)
{
    // A loaded declaration stays: refusing the second one must not take the
    // live datapool away.
    if (m_image != nullptr)
    {
        loadFailed(false);
        return false;
    }
    if (!validateDeclaration(image, size) || typeManager == nullptr)
    {
        loadFailed(false);
        return false;
    }
    m_image = image;
    m_imageSize = size;
    kly_dp::DeclarationHeader h;
    kly_dp::readDeclarationHeader(image, size, h);  // validated above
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

    bool outOfMemory = false;
    bool failed = false;
    if (m_classCount > 0)
    {
        m_types = allocArray<KlyType const*>(m_classCount);
        if (m_types == nullptr)
            outOfMemory = true;
        for (uint32_t d = 0; !outOfMemory && d < m_classCount; ++d)
        {
            unsigned id = tableWord(m_typeTable, d);
            m_types[d] = typeManager->getType(id);
            if (m_types[d] == nullptr)
            {
                report("LoadDeclaration: Could not resolve type ID ", &id);
                failed = true;
            }
        }
    }
    if (!outOfMemory && !failed && !allocateModel())
        outOfMemory = true;
    if (outOfMemory || failed)
    {
        loadFailed(outOfMemory);
        Unload();
        return false;
    }
    m_debug = debugDatabase;
    return true;
}

unsigned DpCore::GetDeclarationId(uint8_t* out16) const
{
    if (m_image == nullptr || out16 == nullptr)
        return 0;
    memcpy(out16, m_image + 16, 16);
    return 1;
}

void DpCore::freeContexts()
{
    if (m_contexts == nullptr)
        return;
    for (uint32_t c = 0; c < m_contextCount; ++c)
        m_contexts[c].~Context();
    KlyMemoryManager::freeMem(m_contexts);
    m_contexts = nullptr;
}

void DpCore::Unload()
{
    // A running script still uses its context, its holder and its byte code.
    if (priv_virtual_RefuseRelease("[DpCore::Unload]"))
        return;
    freeContexts();
    if (m_reportLists != nullptr)
    {
        for (uint32_t c = 0; c < m_contextCount; ++c)
            m_reportLists[c].~KlyDpItemList();
        KlyMemoryManager::freeMem(m_reportLists);
        m_reportLists = nullptr;
    }
    // Observer lists are blocks of their own; values are the caller's to
    // release (Clear) before the cells go.
    for (uint32_t i = 0; m_readerFlags != nullptr && i < m_itemCount; ++i)
        if (m_readerFlags[i] & FlagObserverList)
            freeObserverList(i);
    KlyMemoryManager::freeMem(m_types);
    KlyMemoryManager::freeMem(m_readerCells);
    KlyMemoryManager::freeMem(m_readerFlags);
    KlyMemoryManager::freeMem(m_readerSource);
    KlyMemoryManager::freeMem(m_writerCells);
    KlyMemoryManager::freeMem(m_writerFlags);
    KlyMemoryManager::freeMem(m_writerSource);
    KlyMemoryManager::freeMem(m_sharedCells);
    KlyMemoryManager::freeMem(m_sharedFlags);
    m_types = nullptr;
    m_readerCells = m_writerCells = m_sharedCells = nullptr;
    m_readerFlags = m_readerSource = m_writerFlags = m_writerSource = m_sharedFlags = nullptr;
    m_image = nullptr;
    m_imageSize = 0;
    m_contextCount = m_classCount = m_itemCount = m_sharedCount = 0;
    m_itemClassTable = m_typeTable = m_kindTable = m_flagTable = m_readerTable = m_writerTable = 0;
    m_contextIdTable = m_idMapOffsets = m_idMapCounts = m_itemMapOffsets = m_itemMapCounts = 0;
    m_fingerprintTable = m_itemNameKeys = m_contextNameKeys = 0;
    m_debug = nullptr;
}

void DpCore::Clear()
{
    if (priv_virtual_RefuseRelease("[DpCore::Clear]"))
        return;
    for (uint32_t i = 0; m_readerFlags != nullptr && i < m_itemCount; ++i)
        if (m_readerFlags[i] & FlagObserverList)
            freeObserverList(i);
    for (uint32_t i = 0; i < m_itemCount; ++i)
        priv_ReleaseItem(i);
    Unload();
}

KlyDatapoolStatus DpCore::LoadValues(unsigned contextId, uint8_t const* im, uint32_t size,
                                     unsigned fileIndex, FileUsageCallback const& usage,
                                     unsigned group, bool loadAll)
{
    unsigned index;
    KlyDatapoolStatus st = priv_FindContext(contextId, index);
    if (st != KlyDatapoolStatus::OK)
        return st;
    if (!checkFileHeader(im, size, kly_dp::kValueFormat, kly_dp::kValueVersion, ValueHeaderSize))
    {
        klyres::trace(KLY_Dp_Core, kly::tracing::TraceLevelError, "[DpCore::LoadValues] invalid value file");
        return KlyDatapoolStatus::Unknown;
    }
    kly_dp::ValueHeader header;
    kly_dp::readValueHeader(im, size, header);  // the size was checked above
    uint32_t fileContext = header.context;
    unsigned word = contextId & 0xFF;
    if (fileContext == kly_dp::kEveryContext)
        word |= KlyDpIndexForm;
    else if ((fileContext & 0xFFFF) != (contextId & 0xFFFF))
        return KlyDatapoolStatus::InvalidContext;
    if (memcmp(header.file.fingerprint, m_image + kly_dp::kFingerprintOffset, kly_dp::kFingerprintSize) != 0)
        return KlyDatapoolStatus::WrongChecksum;

    // The value tables of the group must lie inside the file.
    uint32_t sets = header.setCount;
    uint32_t starts = header.groupStarts, counts = header.groupCounts, itemsTable = header.itemTable,
             cellsTable = header.cellTable;
    if (group >= sets || !fits(starts, sets, 4, size) || !fits(counts, sets, 4, size))
    {
        klyres::trace(KLY_Dp_Core, kly::tracing::TraceLevelError,
                      "[DpCore::LoadValues] no such group in the value file: ", group);
        return KlyDatapoolStatus::IndexOutOfRange;
    }
    uint32_t first = rd32(im + starts + 4u * group);
    uint32_t count = rd32(im + counts + 4u * group);
    uint64_t endValue = static_cast<uint64_t>(first) + count;
    if (!fits(itemsTable, endValue, 4, size) || !fits(cellsTable, endValue, 4, size))
    {
        klyres::trace(KLY_Dp_Core, kly::tracing::TraceLevelError,
                      "[DpCore::LoadValues] value tables outside the file");
        return KlyDatapoolStatus::Unknown;
    }

    Context& ctx = m_contexts[index];
    KlyUserspaceMutexLock lock(ctx.mutex);
    if (ctx.scriptDepth != 0)
        return KlyDatapoolStatus::Unknown;
    m_usage = usage;
    for (uint32_t v = first; v < endValue; ++v)
    {
        DpReference ref(word, rd32(im + itemsTable + 4u * v));
        if (priv_Resolve(ref) != KlyDatapoolStatus::OK)
            continue;
        if (!loadAll && !isReadOnly(ref.item))
            continue;
        unsigned code = storageCode(ref.item);
        klyres::trace(KLY_Dp_Core, kly::tracing::TraceLevelDebug, "[DpCore::LoadValues] loading ",
                      static_cast<unsigned>(ref.item));
        uint8_t const* entry = im + cellsTable + 4u * v;
        switch (code)
        {
        case 2: case 7: case 12: case 17: case 22: case 27: case 32: case 37: case 39: case 41:
        case 42:
            priv_Scalar_Load(ref, fileIndex, usage, entry, im, im + size);
            break;
        case 4: case 9: case 14: case 19: case 24: case 29: case 34: case 38: case 40:
            priv_List_Load(ref, fileIndex, usage, entry, im, im + size);
            break;
        case 3: case 5: case 8: case 10: case 13: case 15: case 18: case 20: case 23: case 25: case 28:
        case 30: case 33: case 35:
            priv_virtual_Load(ref, fileIndex, usage, entry, im, im + size);
            break;
        default:
            // Windowed lists and code 0 load nothing.
            break;
        }
    }
    return KlyDatapoolStatus::OK;
}

// --- Model queries --------------------------------------------------------

unsigned DpCore::classOf(uint32_t item) const
{
    return rd16(m_image + m_itemClassTable + 2u * item);
}
unsigned DpCore::kindOf(uint32_t item) const
{
    return tableByte(m_kindTable, classOf(item));
}
unsigned DpCore::readerOf(uint32_t item) const
{
    return tableByte(m_readerTable, classOf(item));
}
unsigned DpCore::writerOf(uint32_t item) const
{
    return tableByte(m_writerTable, classOf(item));
}
bool DpCore::isReadOnly(uint32_t item) const
{
    return (tableByte(m_flagTable, classOf(item)) & 1) != 0;
}
unsigned DpCore::contextId(unsigned index) const
{
    return tableByte(m_contextIdTable, index);
}
KlyType const* DpCore::typeOf(uint32_t item) const
{
    return m_types[classOf(item)];
}

KlyType const* DpCore::followTypedef(KlyType const* type)
{
    if (type != nullptr && type->getClass() == KlyType::classTypedef)
        return static_cast<KlyTypeTypedef const*>(type)->getBaseType();
    return type;
}

DpCore::Family DpCore::familyOfBase(KlyType const* t)
{
    if (t == nullptr)
        return FamilyNone;
    switch (t->getClass())
    {
    case KlyType::classResource:
        return FamilyResource;
    case KlyType::classFunction:
        return FamilyScript;
    case KlyType::classBase:
        switch (t->getTypeId())
        {
        case 0: case 1: case 5:
            return Family8;
        case 2: case 6:
            return Family16;
        case 3: case 7: case 9:
            return Family32;
        case 4: case 8: case 10:
            return Family64;
        case 11:
            return FamilyString;
        case 12:
            return FamilyData;
        default:
            return FamilyNone;
        }
    default:
        return FamilyNone;
    }
}

unsigned DpCore::storageCode(uint32_t item, KlyTypeResourceMgr** manager) const
{
    if (manager != nullptr)
        *manager = nullptr;
    unsigned kind = kindOf(item);
    switch (kind)
    {
    case KindItemRef: return 39;
    case KindRefList: return 40;
    case KindElementRefConst: return 41;
    case KindElementRefItem: return 42;
    default: break;
    }
    KlyType const* t = followTypedef(typeOf(item));
    if (t == nullptr)
        return 0;
    unsigned shape;
    switch (kind)
    {
    case KindScalar: shape = 0; break;
    case KindVirtualScalar: shape = 1; break;
    case KindList: shape = 2; break;
    case KindVirtualList: shape = 3; break;
    case KindWindowedList: shape = 4; break;
    default: return 0;
    }
    if (kind == KindVirtualScalar && t->getTypeId() == KLY_TYPE_VOID)
        return 3;
    if (shape >= 2)
    {
        if (t->getClass() != KlyType::classList)
            return 0;
        t = followTypedef(static_cast<KlyTypeList const*>(t)->getElementType());
    }
    Family f = familyOfBase(t);
    if (f == FamilyScript)
        return kind == KindScalar ? 37 : kind == KindList ? 38 : 0;
    unsigned base;
    switch (f)
    {
    case Family8: base = 2; break;
    case Family16: base = 7; break;
    case Family32: base = 12; break;
    case Family64: base = 17; break;
    case FamilyResource:
        base = 22;
        if (manager != nullptr)
            *manager = static_cast<KlyTypeResource const*>(t)->getResourceMgr();
        break;
    case FamilyString: base = 27; break;
    case FamilyData: base = 32; break;
    default: return 0;
    }
    return base + shape;
}

DpCore::Family DpCore::familyOf(uint32_t item, KlyTypeResourceMgr** manager) const
{
    unsigned code = storageCode(item, manager);
    if (code == 39)
        return FamilyItemRef;
    if (code == 41 || code == 42)
        return FamilyElementRef;
    if (code == 37)
        return FamilyScript;
    if (code < 2 || code > 36)
        return FamilyNone;
    static Family const byGroup[] = {Family8, Family16, Family32, Family64, FamilyResource, FamilyString,
                                     FamilyData};
    return byGroup[(code - 2) / 5];
}

DpCore::Cell* DpCore::priv_ValueCell(uint32_t item)
{
    if (m_readerFlags[item] & FlagObserverList)
        return &reinterpret_cast<ObserverList*>(m_readerCells[item])->value;
    return &m_readerCells[item];
}

DpCore::Cell* DpCore::sideCell(unsigned contextIndex, uint32_t item)
{
    return usesWriterSide(contextIndex, item) ? &m_writerCells[item] : priv_ValueCell(item);
}
uint8_t* DpCore::sideFlagPtr(unsigned contextIndex, uint32_t item)
{
    return usesWriterSide(contextIndex, item) ? &m_writerFlags[item] : &m_readerFlags[item];
}
uint8_t* DpCore::sideSourcePtr(unsigned contextIndex, uint32_t item)
{
    return usesWriterSide(contextIndex, item) ? &m_writerSource[item] : &m_readerSource[item];
}
uint8_t DpCore::sideFlags(unsigned contextIndex, uint32_t item) const
{
    if (item >= m_itemCount)
        return 0;
    return usesWriterSide(contextIndex, item) ? m_writerFlags[item] : m_readerFlags[item];
}
uint8_t DpCore::sourceFile(unsigned contextIndex, uint32_t item) const
{
    if (item >= m_itemCount)
        return NoFile;
    return usesWriterSide(contextIndex, item) ? m_writerSource[item] : m_readerSource[item];
}

// --- Resolution -----------------------------------------------------------

KlyDatapoolStatus DpCore::priv_FindContext(unsigned contextId, unsigned& index) const
{
    if (m_image == nullptr)
        return KlyDatapoolStatus::Unknown;
    if (m_contextCount == 0 || (contextId & 0xFFFF) == 0xFFFF)
        return KlyDatapoolStatus::InvalidContext;
    unsigned id = contextId & 0xFF;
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

KlyDatapoolStatus DpCore::priv_Resolve(DpReference& ref) const
{
    if (m_image == nullptr)
        return KlyDatapoolStatus::Unknown;
    if (ref.contextWord == 0xFFFF)
        return KlyDatapoolStatus::InvalidContext;
    unsigned id = ref.contextWord & 0xFF;
    if (ref.contextWord & KlyDpIndexForm)
    {
        if (ref.item >= m_itemCount)
            return KlyDatapoolStatus::NoSuchItem;
        unsigned writer = writerOf(ref.item), reader = readerOf(ref.item);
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
    if (n > 0)
    {
        uint32_t item;
        if (!lookupMap(m_image, tableWord(m_idMapOffsets, index), n, ref.item, item))
            return KlyDatapoolStatus::NoSuchItem;
        ref.item = item;
    }
    else if (ref.item >= m_itemCount)
        return KlyDatapoolStatus::NoSuchItem;
    ref.contextIndex = static_cast<uint8_t>(index);
    ref.contextWord = static_cast<uint16_t>(id);
    return KlyDatapoolStatus::OK;
}

KlyDatapoolStatus DpCore::priv_ResolveLocked(DpReference& ref, unsigned mode)
{
    KlyDatapoolStatus st = priv_Resolve(ref);
    if (st != KlyDatapoolStatus::OK)
        return st;
    m_contexts[ref.contextIndex].mutex.lock();
    if (mode > 0)
    {
        st = priv_FollowReferences(ref, mode - 1);
        if (st != KlyDatapoolStatus::OK)
        {
            m_contexts[ref.contextIndex].mutex.unlock();
            return st;
        }
    }
    return KlyDatapoolStatus::OK;
}

KlyDatapoolStatus DpCore::priv_ResolvePairLocked(DpReference& target, DpReference& source,
                                                 unsigned targetMode, unsigned sourceMode)
{
    KlyDatapoolStatus st = priv_Resolve(target);
    if (st != KlyDatapoolStatus::OK)
        return st;
    m_contexts[target.contextIndex].mutex.lock();
    st = priv_Resolve(source);
    if (st == KlyDatapoolStatus::OK && source.contextIndex != target.contextIndex)
        st = KlyDatapoolStatus::InvalidContext;
    if (st == KlyDatapoolStatus::OK && targetMode > 0)
        st = priv_FollowReferences(target, targetMode - 1);
    if (st == KlyDatapoolStatus::OK && sourceMode > 0)
        st = priv_FollowReferences(source, sourceMode - 1);
    if (st != KlyDatapoolStatus::OK)
        m_contexts[target.contextIndex].mutex.unlock();
    return st;
}

void DpCore::priv_Unlock(DpReference const& ref)
{
    if (ref.contextIndex < m_contextCount)
        m_contexts[ref.contextIndex].mutex.unlock();
}

KlyDatapoolStatus DpCore::priv_CheckRead(DpReference const& ref) const
{
    unsigned c = ref.contextIndex;
    if (readerOf(ref.item) != c && writerOf(ref.item) != c)
        return KlyDatapoolStatus::InvalidContext;
    return KlyDatapoolStatus::OK;
}

KlyDatapoolStatus DpCore::priv_CheckWrite(DpReference const& ref) const
{
    if (isReadOnly(ref.item))
        return KlyDatapoolStatus::ReadOnly;
    return priv_CheckRead(ref);
}

// Follows reference items to the item or list element they lead to. Index
// items of kind-9 references are reached with a stack of the list items
// still waiting for their index, each with the hop count at which it was
// pushed (restored when its index is known). Pushed hop counts rise from
// the bottom of the stack to the top, so it never holds more than MaxHops
// entries and lives inline.
KlyDatapoolStatus DpCore::priv_FollowReferences(DpReference& ref, unsigned mode)
{
    unsigned kind = kindOf(ref.item);
    if (kind < KindItemRef || kind > KindElementRefItem)
        return KlyDatapoolStatus::OK;
    if (kind == KindRefList)
    {
        if (mode == 0)
            return KlyDatapoolStatus::OK;
        if (ref.element == DpReference::WholeItem)
            return KlyDatapoolStatus::WrongType;
    }
    if ((kind == KindElementRefConst || kind == KindElementRefItem) && ref.element != DpReference::WholeItem)
        return KlyDatapoolStatus::WrongType;

    uint32_t stack[MaxHops + 1];
    unsigned stackHops[MaxHops + 1];
    unsigned depth = 0;
    unsigned hops = 0;
    DpReference cur = ref;
    for (;;)
    {
        kind = kindOf(cur.item);
        bool isRef = kind >= KindItemRef && kind <= KindElementRefItem;
        if (!isRef)
        {
            if (depth == 0)
            {
                ref.item = cur.item;
                ref.element = cur.element;
                return KlyDatapoolStatus::OK;
            }
            // An index item of a kind-9 reference.
            uint32_t value;
            KlyDatapoolStatus st = priv_ReadIndexItem(cur, value);
            if (st != KlyDatapoolStatus::OK)
                return st;
            --depth;
            cur.item = stack[depth];
            hops = stackHops[depth];
            cur.element = value;
            continue;
        }
        if (hops == MaxHops)
            return KlyDatapoolStatus::RoutingLoop;
        ++hops;
        uint32_t words[2] = {0xFFFFFFFFu, 0};
        KlyDatapoolStatus st = priv_ReadRefWord(cur, kind, words);
        if (st != KlyDatapoolStatus::OK)
            return st;
        if (words[0] >= m_itemCount)
            return KlyDatapoolStatus::Unknown;
        switch (kind)
        {
        case KindItemRef:
        case KindRefList:
            cur.item = words[0];
            cur.element = DpReference::WholeItem;
            break;
        case KindElementRefConst:
            cur.item = words[0];
            cur.element = words[1];
            break;
        default:  // KindElementRefItem
            if (words[1] >= m_itemCount)
                return KlyDatapoolStatus::Unknown;
            stack[depth] = words[0];
            stackHops[depth] = hops;
            ++depth;
            cur.item = words[1];
            cur.element = DpReference::WholeItem;
            break;
        }
    }
}

// --- Queries --------------------------------------------------------------

unsigned DpCore::GetNames(DpReference const& ref, String& contextName, String& itemName)
{
    if (priv_CheckRead(ref) != KlyDatapoolStatus::OK)
        return static_cast<unsigned>(KlyDatapoolStatus::InvalidContext);
    bool found = false;
    if (m_debug != nullptr && m_image != nullptr && m_contextNameKeys != 0 && m_itemNameKeys != 0)
    {
        // Context names are string entries; an item's key is a record id
        // (its location record serves reports), its name that id's text
        // record.
        found = m_debug->getText(tableWord(m_contextNameKeys, ref.contextIndex), contextName) &&
                m_debug->getRecordText(tableWord(m_itemNameKeys, ref.item), itemName);
    }
    if (!found)
    {
        contextName.clear();
        itemName.clear();
    }
    return 1;
}

unsigned DpCore::GetDebugRecord(DpReference const& ref, bool& found, uint32_t& word0, uint32_t& word1)
{
    found = false;
    if (priv_CheckRead(ref) != KlyDatapoolStatus::OK)
        return static_cast<unsigned>(KlyDatapoolStatus::InvalidContext);
    if (m_debug != nullptr && m_image != nullptr && m_itemNameKeys != 0)
    {
        void const* record = m_debug->getRecord(tableWord(m_itemNameKeys, ref.item), 1, 8, 8);
        if (record != nullptr)
        {
            word0 = rd32(record);
            word1 = rd32(static_cast<uint8_t const*>(record) + 4);
            found = true;
        }
    }
    return 1;
}

KlyDatapoolStatus DpCore::CheckFingerprint(unsigned contextWord, char const* text) const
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
    for (unsigned i = 0; i < 16; ++i)
    {
        hex[2 * i] = digits[fp[i] >> 4];
        hex[2 * i + 1] = digits[fp[i] & 15];
    }
    hex[32] = 0;
    return text != nullptr && strcmp(hex, text) == 0 ? KlyDatapoolStatus::OK : KlyDatapoolStatus::WrongChecksum;
}

KlyDatapoolStatus DpCore::GetFingerprint(unsigned contextWord, uint8_t* out16) const
{
    unsigned index;
    KlyDatapoolStatus st = priv_FindContext(contextWord, index);
    if (st != KlyDatapoolStatus::OK)
        return st;
    if (m_fingerprintTable == 0 || out16 == nullptr)
        return KlyDatapoolStatus::Unknown;
    memcpy(out16, m_image + m_fingerprintTable + 16u * index, 16);
    return KlyDatapoolStatus::OK;
}
