// Typed storage of scalar items and reference items: reads, writes, text
// sizes and the loading of values from the value files.
#include "DpScalarStore.h"

#include "DpCoreInternal.h"

#include "container/KlyString.h"
#include "memory/KlyMemoryManager.h"
#include "types/KlyTypeIds.h"

using kly::container::String;
using kly_dp::rd32;
using kly_dp::handOutResource;
using kly_dp::releaseHandle;
using kly_dp::takeHandle;
using kly_dp::FormBuffer;
using kly_dp::FormObject;
using kly_dp::widthOf;

// Copies the value out of the cell of the side the context works on. A failed access check, or a
// family without a case here, returns before the read mark is set. DataMiss and OutOfMemory do not
// return early, so those reads are still marked.
KlyDatapoolStatus DpScalarStore::Read(DpReference const& ref, Family family, KlyTypeResourceMgr* mgr,
                                           int form, void* dst, unsigned size)
{
    KlyDatapoolStatus st = m_host.checkRead(ref);
    if (st != KlyDatapoolStatus::OK)
        return st;
    Cell cell = *m_host.sideCell(ref.contextIndex, ref.item);
    bool readOnly = m_host.core().isReadOnly(ref.item);
    st = KlyDatapoolStatus::OK;
    switch (family)
    {
    // These numbers occupy the first bytes of the cell: Write and Load copy widthOf(family) bytes
    // to its start and this takes the same bytes back, two for Family16. An item index is instead
    // assigned to the cell as a whole number, hence the cast in its own case.
    case Family8:
    case Family16:
    case Family32:
        memcpy(dst, &cell, widthOf(family));
        break;
    case FamilyItemRef:
    {
        uint32_t v = static_cast<uint32_t>(cell);
        memcpy(dst, &v, 4);
        break;
    }
    case Family64:
    case FamilyElementRef:
        // A null cell means no value was ever stored, and dst is left untouched. For a read-only
        // item the cell holds the address of the file entry, not of the data, so entryTarget has
        // to follow the entry's offset first. Other items hold the address of their own 8-byte
        // block.
        if (cell == 0)
            st = KlyDatapoolStatus::DataMiss;
        else
            memcpy(dst, readOnly ? DpStoreHost::entryTarget(cell) : reinterpret_cast<uint8_t const*>(cell), 8);
        break;
    case FamilyString:
    {
        // The text is only borrowed from the cell. No read-only case is needed, because Load
        // stores the address of the text itself for read-only strings, not that of the entry.
        String text(reinterpret_cast<void*>(cell), true);
        if (form == FormObject)
        {
            if (!static_cast<String*>(dst)->assign(text))
                st = KlyDatapoolStatus::OutOfMemory;
        }
        else
            text.toUTF8(static_cast<char*>(dst), size);
        break;
    }
    case FamilyResource:
    {
        handOutResource(mgr, cell, form == FormObject, dst);
        break;
    }
    default:
        return KlyDatapoolStatus::Unknown;
    }
    // A silent reference reads the value without leaving a read mark.
    if (!ref.silent)
        m_host.indicateRead(ref);
    return st;
}

// Takes the cell as a text without looking at the family, so the caller must have established that
// the item holds one.
KlyDatapoolStatus DpScalarStore::GetSize(DpReference const& ref, unsigned& size)
{
    KlyDatapoolStatus st = m_host.checkRead(ref);
    if (st != KlyDatapoolStatus::OK)
        return st;
    String text(reinterpret_cast<void*>(*m_host.sideCell(ref.contextIndex, ref.item)), true);
    size = text.getSize();
    return KlyDatapoolStatus::OK;
}

// Stores a value and marks the item changed only if it differs from the current one; an equal
// value returns OK early. Whatever can fail is done before the old value is given up, so an error
// leaves the item as it was. For FamilyResource mgr must not be null.
KlyDatapoolStatus DpScalarStore::Write(DpReference const& ref, Family family, KlyTypeResourceMgr* mgr,
                                            int form, void const* src, unsigned size)
{
    KlyDatapoolStatus st = m_host.checkWrite(ref);
    if (st != KlyDatapoolStatus::OK)
        return st;
    uint32_t item = ref.item;
    unsigned h = ref.contextIndex;
    Cell* cell = m_host.sideCell(h, item);
    switch (family)
    {
    case Family8:
    case Family16:
    case Family32:
    {
        unsigned w = widthOf(family);
        // Only the bytes of the family's width are compared and replaced. The number lives in the
        // cell itself, so no block has to be detached first.
        if (memcmp(cell, src, w) == 0)
            return KlyDatapoolStatus::OK;
        memcpy(cell, src, w);
        break;
    }
    case Family64:
    {
        if (*cell != 0 && memcmp(reinterpret_cast<void const*>(*cell), src, 8) == 0)
            return KlyDatapoolStatus::OK;
        bool replaced;
        // After an exchange the block may still serve the other side as well, so writing through
        // it before detach would change that side's value too.
        if (!m_host.detach(ref, family, true, replaced))
            return KlyDatapoolStatus::OutOfMemory;
        cell = m_host.sideCell(h, item);
        // Still null after detach means the item never had a value; its first write allocates the
        // block, which later writes reuse.
        if (*cell == 0)
        {
            void* block = KlyMemoryManager::allocMem(8);
            if (block == nullptr)
                return KlyDatapoolStatus::OutOfMemory;
            *cell = reinterpret_cast<Cell>(block);
        }
        memcpy(reinterpret_cast<void*>(*cell), src, 8);
        break;
    }
    case FamilyString:
    {
        String current(reinterpret_cast<void*>(*cell), true);
        String fresh;
        if (form == FormObject)
        {
            String const& text = *static_cast<String const*>(src);
            if (current.equals(text))
                return KlyDatapoolStatus::OK;
            if (!fresh.assign(text))
                return KlyDatapoolStatus::OutOfMemory;
        }
        else
        {
            // A UTF-8 text of at most size bytes.
            char const* text = static_cast<char const*>(src);
            // The scan stops at size, so a buffer without a terminator is never read past its end.
            // "abc" with size 4 gives n = 3 and is borrowed as it stands; with size 3 it also
            // gives n = 3, but no terminator was seen, so a terminated copy of 4 bytes is made.
            unsigned n = 0;
            while (n < size && text[n] != 0)
                ++n;
            String bounded;
            if (n < size)
                bounded.occupyData(const_cast<char*>(text), true);
            else
            {
                // Not terminated inside the buffer: take the size bytes.
                char* copy = static_cast<char*>(KlyMemoryManager::allocMem(n + 1));
                if (copy == nullptr)
                    return KlyDatapoolStatus::OutOfMemory;
                memcpy(copy, text, n);
                copy[n] = 0;
                // Here bounded owns the copy, unlike the borrowed caller's buffer above, so each
                // return below also frees it.
                bounded.occupyData(copy, false);
            }
            if (current.equals(bounded))
                return KlyDatapoolStatus::OK;
            if (!fresh.assign(bounded))
                return KlyDatapoolStatus::OutOfMemory;
        }
        // From here the buffer belongs to the cell and no longer to fresh. The new text is
        // complete before the old one is detached or freed.
        void* buffer = fresh.yieldData();
        if (buffer == nullptr && fresh.getSize() > 1)
            return KlyDatapoolStatus::OutOfMemory;
        bool replaced;
        m_host.detach(ref, family, false, replaced);  // without copy: cannot fail
        cell = m_host.sideCell(h, item);
        // When detach replaced the content, the cell was emptied and the old text is not this
        // side's to free. Otherwise the side owns the old block and would leak it on the
        // assignment below.
        if (!replaced)
            m_host.freeBlock(item, *cell);
        *cell = reinterpret_cast<Cell>(buffer);
        break;
    }
    case FamilyResource:
    {
        KlyResourceValue v;
        if (form == FormObject)
            v = static_cast<KlyResourceHandle const*>(src)->getValue();
        else
            memcpy(&v, src, sizeof(v));
        if (mgr->isSameResource(static_cast<KlyResourceValue>(*cell), v))
            return KlyDatapoolStatus::OK;
        // The new reference is taken before the old one is released, so the cell never names a
        // resource it holds no reference to.
        Cell taken = takeHandle(mgr, v);
        releaseHandle(mgr, *cell);
        *cell = taken;
        break;
    }
    case FamilyItemRef:
    {
        uint32_t v;
        memcpy(&v, src, 4);
        // The referenced item must have the type of this item. The check precedes the comparison
        // with the old index, so an invalid index is refused even if it is already stored.
        st = m_host.validateReference(KlyDatapoolStatus::OK, h, item, m_host.core().typeOf(item)->getTypeId(), v);
        if (st != KlyDatapoolStatus::OK)
            return st;
        uint32_t old = static_cast<uint32_t>(*cell);
        if (old == v)
            return KlyDatapoolStatus::OK;
        m_host.replaceObserver(h, old, v, item);
        cell = m_host.sideCell(h, item);  // the observer list may have moved the cell
        *cell = v;
        break;
    }
    case FamilyElementRef:
    {
        // Word 0 is the index of the list item. Word 1 is the index of an int32 item for
        // KindElementRefItem; for the other kind it is stored as given, without a check or an
        // observation.
        uint32_t w[2];
        memcpy(w, src, 8);
        unsigned kind = m_host.core().kindOf(item);
        unsigned elementType = m_host.core().typeOf(item)->getTypeId();
        // The list word: a list of this context whose element type is the
        // class's type.
        bool ok = w[0] < m_host.core().itemCount() && w[0] != item &&
                  (m_host.core().readerOf(w[0]) == h || m_host.core().writerOf(w[0]) == h);
        if (ok)
        {
            // A typedef of a list type is accepted, since it is resolved before the class is
            // tested. The bounds test on w[0] must come first, because typeOf, readerOf and
            // writerOf are asked about that index.
            KlyType const* lt = m_host.followTypedef(m_host.core().typeOf(w[0]));
            ok = lt != nullptr && lt->getClass() == KlyType::classList &&
                 static_cast<KlyTypeList const*>(lt)->getElementType() != nullptr &&
                 static_cast<KlyTypeList const*>(lt)->getElementType()->getTypeId() == elementType;
        }
        if (ok && kind == DpCore::KindElementRefItem)
            ok = w[1] < m_host.core().itemCount() && w[1] != item && (m_host.core().readerOf(w[1]) == h || m_host.core().writerOf(w[1]) == h) &&
                 m_host.core().typeOf(w[1])->getTypeId() == KLY_TYPE_INT32;
        if (!ok)
            return KlyDatapoolStatus::InvalidItem;
        uint32_t* block = reinterpret_cast<uint32_t*>(*cell);
        if (block != nullptr && block[0] == w[0] && block[1] == w[1])
            return KlyDatapoolStatus::OK;
        // The first value allocates its block before adding observers, so a failed allocation
        // leaves no observation behind.
        if (block == nullptr)
        {
            block = static_cast<uint32_t*>(KlyMemoryManager::allocMem(8));
            if (block == nullptr)
                return KlyDatapoolStatus::OutOfMemory;
            m_host.addObserver(h, w[0], item);
            if (kind == DpCore::KindElementRefItem)
                m_host.addObserver(h, w[1], item);
        }
        else
        {
            // Only words that differ move their observation. Going from {5, 2} to {5, 3} keeps the
            // one on item 5 and, for KindElementRefItem, moves the other from item 2 to item 3.
            // The old words are read from the block here, so it must not be overwritten earlier.
            if (block[0] != w[0])
                m_host.replaceObserver(h, block[0], w[0], item);
            if (kind == DpCore::KindElementRefItem && block[1] != w[1])
                m_host.replaceObserver(h, block[1], w[1], item);
        }
        cell = m_host.sideCell(h, item);
        *cell = reinterpret_cast<Cell>(block);
        block[0] = w[0];
        block[1] = w[1];
        break;
    }
    default:
        return KlyDatapoolStatus::Unknown;
    }
    m_host.indicateChange(ref);
    return KlyDatapoolStatus::OK;
}

// Takes a value from a mapped file. There is no status: a refused entry or a failed allocation
// returns silently and the earlier value stays. Writable items get their own copy, while read-only
// pointer values and scripts refer into the file and hold a use of it. A fileIndex used that way
// must fit in the source byte and differ from NoFile.
void DpScalarStore::Load(DpReference const& ref, unsigned fileIndex, FileUsageCallback const& usage,
                              uint8_t const* entry, uint8_t const* begin, uint8_t const* end)
{
    if (entry == nullptr)
        return;
    KlyTypeResourceMgr* mgr = nullptr;
    Family family = m_host.familyOf(ref.item, &mgr);
    uint32_t item = ref.item;
    unsigned h = ref.contextIndex;
    bool readOnly = m_host.core().isReadOnly(item);
    Cell* cell = m_host.sideCell(h, item);
    uint8_t* source = m_host.sideSourcePtr(h, item);
    bool changed = false;

    // A read-only pointer value: the cell takes the address inside the file
    // and the file's use is counted.
    auto referToFile = [&](Cell address) {
        // The old use is given back first, because releaseFileUse finds the file through the
        // source byte that the next line overwrites. The lambda captures cell by reference and so
        // follows a later lookup of the cell.
        if (*cell != 0 || *source != DpCore::NoFile)
            m_host.releaseFileUse(source);
        *source = static_cast<uint8_t>(fileIndex);
        usage(fileIndex, +1);
        *cell = address;
    };

    switch (family)
    {
    case Family8:
    case Family16:
    case Family32:
    {
        // The number sits in the entry itself, not behind an offset, so read-only items are copied
        // too and hold no use of the file.
        unsigned w = widthOf(family);
        if (memcmp(cell, entry, w) == 0)
            return;
        memcpy(cell, entry, w);
        changed = true;
        break;
    }
    case FamilyItemRef:
    {
        uint32_t v = rd32(entry);
        uint32_t old = static_cast<uint32_t>(*cell);
        if (old == v)
            return;
        m_host.replaceObserver(h, old, v, item);
        cell = m_host.sideCell(h, item);
        *cell = v;
        changed = true;
        break;
    }
    case Family64:
    {
        uint8_t const* data = kly_dp::relativeTarget(entry, begin, end, 8);
        if (data == nullptr)
            return;  // refused: the offset leads outside the file
        if (readOnly)
        {
            // Compared before referToFile overwrites the cell. An equal value still moves to the
            // new file, so that the use of the earlier one can end, but is not reported as a
            // change.
            changed = *cell == 0 || memcmp(DpStoreHost::entryTarget(*cell), data, 8) != 0;
            referToFile(reinterpret_cast<Cell>(entry));
            break;
        }
        if (*cell != 0 && memcmp(reinterpret_cast<void const*>(*cell), data, 8) == 0)
            return;
        bool replaced;
        if (!m_host.detach(ref, family, true, replaced))
            return;
        cell = m_host.sideCell(h, item);
        if (*cell == 0)
        {
            void* block = KlyMemoryManager::allocMem(8);
            if (block == nullptr)
                return;
            *cell = reinterpret_cast<Cell>(block);
        }
        memcpy(reinterpret_cast<void*>(*cell), data, 8);
        changed = true;
        break;
    }
    case FamilyString:
    {
        uint8_t const* text = kly_dp::relativeTarget(entry, begin, end, 1);
        if (text == nullptr || memchr(text, 0, static_cast<size_t>(end - text)) == nullptr)
            return;  // refused: outside the file or not terminated inside it
        String current(reinterpret_cast<void*>(*cell), true);
        String loaded(const_cast<uint8_t*>(text), true);
        changed = !current.equals(loaded);
        if (readOnly)
        {
            referToFile(reinterpret_cast<Cell>(text));
            break;
        }
        // A writable text does not refer to the file, so an equal one needs neither a new block
        // nor a file use.
        if (!changed)
            return;
        String fresh;
        if (!fresh.assign(loaded))
            return;
        void* buffer = fresh.yieldData();
        // A null buffer is valid for an empty text, whose size is at most 1. For a longer text it
        // means the buffer could not be had, and the old text stays.
        if (buffer == nullptr && loaded.getSize() > 1)
            return;
        bool replaced;
        m_host.detach(ref, family, false, replaced);
        cell = m_host.sideCell(h, item);
        if (!replaced)
            m_host.freeBlock(item, *cell);
        *cell = reinterpret_cast<Cell>(buffer);
        break;
    }
    case FamilyResource:
    {
        if (mgr == nullptr)
            return;
        // getResource hands over a reference of its own. If the cell already holds the same
        // resource, the surplus one is released; otherwise the cell keeps it, so takeHandle is not
        // called as it is in Write.
        KlyResourceValue v = mgr->getResource(rd32(entry));
        if (mgr->isSameResource(static_cast<KlyResourceValue>(*cell), v))
        {
            releaseHandle(mgr, v);
            return;
        }
        releaseHandle(mgr, *cell);
        *cell = static_cast<Cell>(v);
        changed = true;
        break;
    }
    case FamilyElementRef:
    {
        uint8_t const* data = kly_dp::relativeTarget(entry, begin, end, 8);
        if (data == nullptr)
            return;
        uint32_t w[2] = {rd32(data), rd32(data + 4)};
        bool kind9 = m_host.core().kindOf(item) == DpCore::KindElementRefItem;
        uint32_t old[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
        bool had = *cell != 0;
        // The old words are saved now, because they name the observations to remove and
        // referToFile will replace the cell that leads to them.
        if (had)
        {
            uint8_t const* p = readOnly ? DpStoreHost::entryTarget(*cell) : reinterpret_cast<uint8_t const*>(*cell);
            old[0] = rd32(p);
            old[1] = rd32(p + 4);
        }
        changed = !had || old[0] != w[0] || old[1] != w[1];
        uint32_t* block = nullptr;
        // Allocated before any observer is removed, so running out of memory leaves the old
        // reference and its observations intact.
        if (!readOnly && !had)
        {
            block = static_cast<uint32_t*>(KlyMemoryManager::allocMem(8));
            if (block == nullptr)
                return;
        }
        if (had)
        {
            m_host.removeObserver(h, old[0], item);
            if (kind9)
                m_host.removeObserver(h, old[1], item);
        }
        cell = m_host.sideCell(h, item);
        // A read-only cell takes the address of the entry, which Read resolves through
        // entryTarget. A writable item reuses its block if it had one.
        if (readOnly)
            referToFile(reinterpret_cast<Cell>(entry));
        else
        {
            if (block == nullptr)
                block = reinterpret_cast<uint32_t*>(*cell);
            block[0] = w[0];
            block[1] = w[1];
            *cell = reinterpret_cast<Cell>(block);
        }
        // The observations are added again even for equal words, since the old ones were removed
        // above.
        m_host.addObserver(h, w[0], item);
        if (kind9)
            m_host.addObserver(h, w[1], item);
        cell = m_host.sideCell(h, item);
        break;
    }
    case FamilyScript:
    {
        uint8_t const* record = kly_dp::relativeTarget(entry, begin, end, 4);
        // A script is a 4-byte count followed by that many bytes. With 20 bytes left in the file
        // the count may be at most 16. relativeTarget has ensured the 4 bytes of the count, so the
        // subtraction cannot wrap.
        if (record == nullptr || rd32(record) > static_cast<uint64_t>(end - record) - 4)
            return;
        // Scripts refer into the file whether or not the item is read-only. The byte code is not
        // compared, so each accepted load counts as a change.
        referToFile(reinterpret_cast<Cell>(entry));
        changed = true;
        break;
    }
    default:
        return;
    }
    if (changed)
        m_host.indicateChange(ref);
}
