// The list operations of property containers: constant lists held as chunk
// trees in the value word, datapool list items, links and virtual lists.
#include "KlyPropertyContainerImpl.h"

#include <string.h>

#include "KlyCoreContext.h"
#include "KlyDatapoolAccess.h"
#include "KlyPropertyDatapool.h"
#include "container/KlyChunkArray.h"
#include "container/KlyChunkStringArray.h"
#include "container/KlyString.h"
#include "memory/KlyMemoryManager.h"
#include "types/KlyType.h"
#include "types/KlyTypeIds.h"

using kly::container::String;
using klyprop::contextWord;
using klyprop::datapool;
using klyprop::mapDatapoolElementRead;
using klyprop::mapDatapoolRead;
using klyprop::mapDatapoolWrite;

namespace {

// The header passes the mode as a plain int, which lets this enum stay local to the file. The
// switches on it in listStore treat everything other than write and insert as append.
enum StoreMode
{
    // Replaces an existing element, so the position must be below the length.
    ModeWrite = 0,
    // Moves later elements up; for a constant list the position may equal the length.
    ModeInsert = 1,
    // Ignores the position that is passed in; constantListStore puts the current length in its
    // place.
    ModeAppend = 2
};

// Lends a value word's chunk tree to a chunk array for one operation and
// puts the (possibly new) root back afterwards.
template <typename T>
struct TreeView
{
    // The word keeps the old root while the view lives, so a second view on the same word must not
    // be opened before this one is gone.
    explicit TreeView(uintptr_t& w) : word(w) { array.OccupyData(reinterpret_cast<void*>(w), false); }
    // Runs on every way out, including early returns after a failed operation. Without it the word
    // could still name a root that the array has replaced.
    ~TreeView() { word = reinterpret_cast<uintptr_t>(array.YieldData()); }
    KlyChunkArray<T> array;
    uintptr_t& word;
};

// The same loan for string lists, whose trees have their own array class. Opening a word with the
// view of the wrong kind would misread the tree, so callers settle the element type first.
struct StringTreeView
{
    // The constructor hands the tree over directly and reads the parameter, not the member, so it
    // does not depend on word being initialized already.
    explicit StringTreeView(uintptr_t& w) : array(nullptr, reinterpret_cast<void*>(w), false), word(w) {}
    ~StringTreeView() { word = reinterpret_cast<uintptr_t>(array.YieldData()); }
    KlyChunkStringArray array;
    uintptr_t& word;
};

typedef KlyChunkArray<uintptr_t> ResourceArray;

// A text given by value (NUL-terminated or ending with the buffer) or as a
// String object.
bool takeText(void const* in, uint32_t size, bool object, String& out)
{
    // The object form carries no byte count; size is 0 on that path and is not looked at.
    if (object)
        return out.assign(*static_cast<String const*>(in));
    // A buffer without bytes is refused, whereas a buffer whose first byte is NUL is a valid empty
    // text.
    if (size == 0)
        return false;
    char const* bytes = static_cast<char const*>(in);
    // Stops at size when there is no NUL, so the scan stays inside the caller's buffer.
    size_t length = strnlen(bytes, size);
    if (length == 0)
    {
        out.clear();
        return true;
    }
    // fromUTF8 gets no length and needs a terminator, which the caller's buffer may lack. For the
    // three bytes "abc" with size 3, length is 3 and four bytes are allocated, the last one for
    // the NUL.
    char* copy = static_cast<char*>(KlyMemoryManager::allocMem(static_cast<unsigned>(length + 1)));
    if (copy == nullptr)
        return false;
    memcpy(copy, bytes, length);
    copy[length] = 0;
    bool ok = out.fromUTF8(copy);
    // The copy serves the conversion only and is freed whether or not that succeeded.
    KlyMemoryManager::freeMem(copy);
    return ok;
}

// T must have the width the list was stored with. Counting goes through a view as well, so the
// word is written back even though nothing changes.
template <typename T>
uint32_t countOf(uintptr_t& word)
{
    TreeView<T> v(word);
    return v.array.GetCount();
}

// Copies sizeof(T) bytes to out, which the caller must have checked for room. On a position
// outside the list out stays untouched. The copy by memcpy puts no demand on the alignment of out.
template <typename T>
KlyPropertyStatus readNumber(uintptr_t& word, uint32_t position, void* out)
{
    TreeView<T> v(word);
    T value = 0;
    if (!v.array.Get(position, value))
        return KlyPropertyStatus::IndexOutOfRange;
    memcpy(out, &value, sizeof value);
    return KlyPropertyStatus::OK;
}

// Writes or inserts one number; changed tells whether the list changed.
template <typename T>
KlyPropertyStatus storeNumber(uintptr_t& word, uint32_t position, void const* in, bool normaliseBool, int mode,
                              bool& changed)
{
    // Reads sizeof(T) bytes from the input, so the caller has to compare the sizes before coming
    // here.
    T value = 0;
    memcpy(&value, in, sizeof value);
    // Any non-zero byte becomes 1 before the comparison below: writing 5 over a stored 1 is
    // therefore no change and notifies nobody.
    if (normaliseBool)
        value = value != 0 ? 1 : 0;
    TreeView<T> v(word);
    if (mode == ModeWrite)
    {
        T old = 0;
        if (!v.array.Get(position, old))
            return KlyPropertyStatus::IndexOutOfRange;
        // Values are compared as unsigned words of their width, so the bit pattern decides. An
        // equal value is a success that leaves changed as it was; the flag is only ever set here,
        // and the caller must start it at false.
        if (old == value)
            return KlyPropertyStatus::OK;
        v.array.Set(position, value);
        changed = true;
        return KlyPropertyStatus::OK;
    }
    // Inserting at a position equal to the length appends; this is how append mode arrives here.
    if (!v.array.Insert(position, &value, 1))
        return KlyPropertyStatus::Failed;
    changed = true;
    return KlyPropertyStatus::OK;
}

// Does no range check of its own; constantListRemove has compared position and count with the
// length before.
template <typename T>
bool removeNumbers(uintptr_t& word, uint32_t position, uint32_t count)
{
    TreeView<T> v(word);
    return v.array.Remove(position, count);
}

} // namespace

// --- constant lists ----------------------------------------------------------

KlyPropertyStatus KlyPropertyContainerImpl::constantListLength(KlyCoreContext* context, KlyPropertyRecord& record,
                                                               uint32_t& length)
{
    // The record's declared type, not the tree, tells how the elements are stored. A type that is
    // not a list ends in Failed with length untouched.
    uint32_t element = listElementType(context, record.valueType());
    if (element == KLY_TYPE_INVALID)
        return KlyPropertyStatus::Failed;
    uint32_t base = baseType(context, element);
    // String lists must be told apart before the word is opened, because their tree needs the
    // other kind of view.
    if (base == KLY_TYPE_STRING)
    {
        StringTreeView v(record.value);
        length = v.array.GetLength();
        return KlyPropertyStatus::OK;
    }
    bool isResource = false;
    // Only the isResource flag matters here. A resource list without a manager still has a length,
    // while reading or storing its elements needs the manager.
    resourceManager(context, element, isResource);
    uint32_t width = isResource ? static_cast<uint32_t>(sizeof(KlyResourceValue)) : scalarWidth(base);
    // The number types differ only in width for counting, so one view per width is enough.
    switch (width)
    {
    case 1:
        length = countOf<uint8_t>(record.value);
        return KlyPropertyStatus::OK;
    case 2:
        length = countOf<uint16_t>(record.value);
        return KlyPropertyStatus::OK;
    case 4:
        length = countOf<uint32_t>(record.value);
        return KlyPropertyStatus::OK;
    case 8:
        length = countOf<uint64_t>(record.value);
        return KlyPropertyStatus::OK;
    // Width 0 means an element type that constant lists do not hold as numbers. The other
    // constant-list operations lean on this: remove and store ask for the length first and stop
    // here.
    default:
        return KlyPropertyStatus::Failed;
    }
}

KlyPropertyStatus KlyPropertyContainerImpl::constantListRead(KlyCoreContext* context, KlyPropertyRecord& record,
                                                             uint32_t position, uint32_t type, void* out,
                                                             uint32_t size, ValueForm form)
{
    // Checks run from the type to the position, and out is written only after they pass.
    uint32_t element = listElementType(context, record.valueType());
    if (element == KLY_TYPE_INVALID || out == nullptr)
        return KlyPropertyStatus::Failed;
    uint32_t base = baseType(context, element);
    // Typedefs are folded on both sides, so a typedef of the element type is accepted. There is no
    // conversion: two different base types fail even when their widths are equal.
    if (baseType(context, type) != base)
        return KlyPropertyStatus::Failed;
    if (base == KLY_TYPE_STRING)
    {
        // A text read by value needs room for at least one byte. Object reads arrive with size 0,
        // hence the test on the form.
        if (form == FormValue && size == 0)
            return KlyPropertyStatus::Failed;
        StringTreeView v(record.value);
        // GetStringEx gives no status that is looked at here, so the position has to be checked
        // beforehand.
        if (position >= v.array.GetLength())
            return KlyPropertyStatus::IndexOutOfRange;
        String text;
        v.array.GetStringEx(position, text);
        // The object form assigns to a String the caller has already constructed; the value form
        // below writes UTF-8 limited to size bytes.
        if (form == FormObject)
            return static_cast<String*>(out)->assign(text) ? KlyPropertyStatus::OK : KlyPropertyStatus::Failed;
        text.toUTF8(static_cast<char*>(out), size);
        return KlyPropertyStatus::OK;
    }
    bool isResource = false;
    KlyTypeResourceMgr* manager = resourceManager(context, element, isResource);
    if (isResource)
    {
        // Without a manager no reference could be taken for the reader.
        if (manager == nullptr || (form == FormValue && size != sizeof(KlyResourceValue)))
            return KlyPropertyStatus::Failed;
        TreeView<uintptr_t> v(record.value);
        uintptr_t value = 0;
        if (!v.array.Get(position, value))
            return KlyPropertyStatus::IndexOutOfRange;
        // The reader gets a reference of its own beside the one the list holds. In the value form
        // the bare handle is copied out and the caller has to release it. The position is checked
        // first, so a failed read leaves no reference behind.
        KlyResourceValue held = manager->addRef(static_cast<KlyResourceValue>(value));
        if (form == FormObject)
            static_cast<KlyResourceHandle*>(out)->reset(held, manager);
        else
            memcpy(out, &held, sizeof held);
        return KlyPropertyStatus::OK;
    }
    uint32_t width = scalarWidth(base);
    // A value buffer must match the element width exactly. The object form brings no size, so its
    // out must offer width bytes.
    if (width == 0 || (form == FormValue && size != width))
        return KlyPropertyStatus::Failed;
    switch (width)
    {
    case 1:
        return readNumber<uint8_t>(record.value, position, out);
    case 2:
        return readNumber<uint16_t>(record.value, position, out);
    case 4:
        return readNumber<uint32_t>(record.value, position, out);
    // Stands for width 8, the pointer width on 64-bit platforms; 0 was refused above.
    default:
        return readNumber<uint64_t>(record.value, position, out);
    }
}

KlyPropertyStatus KlyPropertyContainerImpl::constantListStore(KlyCoreContext* context, KlyPropertyRecord& record,
                                                              uint16_t index, uint32_t position, uint32_t type,
                                                              void const* in, uint32_t size, ValueForm form,
                                                              int mode)
{
    // Stores one element in a fixed order: check the types, find the position, change the tree,
    // then set the implementation and notify. A failure on the way returns before the last two
    // steps.
    uint32_t element = listElementType(context, record.valueType());
    if (element == KLY_TYPE_INVALID || in == nullptr)
        return KlyPropertyStatus::Failed;
    uint32_t base = baseType(context, element);
    if (baseType(context, type) != base)
        return KlyPropertyStatus::Failed;
    // The length serves both the append position and the range check, and asking for it also
    // rejects records that are not usable lists.
    uint32_t length = 0;
    KlyPropertyStatus s = constantListLength(context, record, length);
    if (s != KlyPropertyStatus::OK)
        return s;
    // From here on append is an insert at the end: with three elements the position becomes 3.
    if (mode == ModeAppend)
        position = length;
    // With three elements a write accepts positions 0 to 2 and an insert 0 to 3. The code below
    // relies on this check and does not test every access again.
    if ((mode == ModeWrite && position >= length) || (mode == ModeInsert && position > length))
        return KlyPropertyStatus::IndexOutOfRange;
    bool changed = false;
    if (base == KLY_TYPE_STRING)
    {
        // The text is converted before the tree is opened, so a bad input or a failed allocation
        // leaves the list as it was.
        String text;
        if (!takeText(in, size, form == FormObject, text))
            return KlyPropertyStatus::Failed;
        StringTreeView v(record.value);
        if (mode == ModeWrite)
        {
            // A non-zero result means the texts differ. An equal text is skipped, so rewriting it
            // does not wake the observers.
            if (v.array.CompareStringEx(position, text))
            {
                if (!v.array.FromStringEx(position, text))
                    return KlyPropertyStatus::Failed;
                changed = true;
            }
        }
        else
        {
            // An insert moves the elements behind it and so counts as a change whatever the text
            // is.
            if (!v.array.InsertStringEx(position, text))
                return KlyPropertyStatus::Failed;
            changed = true;
        }
    }
    else
    {
        bool isResource = false;
        // The manager comes from the list's element type, since each element in the list is
        // counted and released through it.
        KlyTypeResourceMgr* manager = resourceManager(context, element, isResource);
        if (isResource)
        {
            if (manager == nullptr)
                return KlyPropertyStatus::Failed;
            KlyResourceValue value = 0;
            // The value form names no manager, so its handle is taken to belong to the list's
            // manager.
            bool sameManager = true;
            if (form == FormObject)
            {
                KlyResourceHandle const* handle = static_cast<KlyResourceHandle const*>(in);
                value = handle->getValue();
                // Handles of different managers can have equal numbers without meaning the same
                // resource. When the managers differ, the comparison below is bypassed and the
                // element counts as changed.
                sameManager = handle->getResourceMgr() == manager;
            }
            else
            {
                if (size != sizeof(KlyResourceValue))
                    return KlyPropertyStatus::Failed;
                memcpy(&value, in, sizeof value);
            }
            TreeView<uintptr_t> v(record.value);
            if (mode == ModeWrite)
            {
                uintptr_t old = 0;
                // The result can be ignored because the range check above has already proved that
                // the position exists.
                v.array.Get(position, old);
                if (!(sameManager && manager->isSameResource(static_cast<KlyResourceValue>(old), value)))
                {
                    // The new reference is taken before the old one is dropped. In the other order
                    // a resource shared by both handles could lose its last reference in between.
                    uintptr_t held = static_cast<uintptr_t>(manager->addRef(value));
                    v.array.Set(position, held);
                    // Each element owns one reference; the overwritten one gives its reference
                    // back only after the slot holds the new handle.
                    manager->removeRef(static_cast<KlyResourceValue>(old));
                    changed = true;
                }
            }
            else
            {
                // The tree stores what addRef returns, so the reference has to be taken before the
                // insert.
                uintptr_t held = static_cast<uintptr_t>(manager->addRef(value));
                if (!v.array.Insert(position, &held, 1))
                {
                    // The element did not get into the list, so nothing else would release the
                    // reference just taken.
                    manager->removeRef(static_cast<KlyResourceValue>(held));
                    return KlyPropertyStatus::Failed;
                }
                changed = true;
            }
        }
        else
        {
            uint32_t width = scalarWidth(base);
            if (width == 0 || (form == FormValue && size != width))
                return KlyPropertyStatus::Failed;
            // Only the one-byte case passes this on; the wider cases store their input unchanged.
            bool isBool = base == KLY_TYPE_BOOL;
            switch (width)
            {
            case 1:
                s = storeNumber<uint8_t>(record.value, position, in, isBool, mode, changed);
                break;
            case 2:
                s = storeNumber<uint16_t>(record.value, position, in, false, mode, changed);
                break;
            case 4:
                s = storeNumber<uint32_t>(record.value, position, in, false, mode, changed);
                break;
            default:
                s = storeNumber<uint64_t>(record.value, position, in, false, mode, changed);
                break;
            }
            // Leaves before the record is marked constant and before anyone is notified, so a
            // failed store has no visible effect on either.
            if (s != KlyPropertyStatus::OK)
                return s;
        }
    }
    // listStore lets a record without implementation through only for append, and its first
    // element turns it into a constant list. This must come before the notification, because
    // listRead fails for a record that still has no implementation.
    if (record.implementationType() == KlyPropertyImpl_None)
        record.header = KlyPropertyRecord::withImplementation(record.header, KlyPropertyImpl_Constant);
    // The views opened above have ended by now and the word holds the current root. An observer
    // that reads the list during this call therefore sees the new content.
    if (changed)
        propagateChange(record, context, index);
    return KlyPropertyStatus::OK;
}

KlyPropertyStatus KlyPropertyContainerImpl::constantListRemove(KlyCoreContext* context, KlyPropertyRecord& record,
                                                               uint16_t index, uint32_t position, uint32_t count)
{
    // The element type needs no check of its own, since constantListLength fails for a type that
    // is not a list.
    uint32_t element = listElementType(context, record.valueType());
    uint32_t length = 0;
    KlyPropertyStatus s = constantListLength(context, record, length);
    if (s != KlyPropertyStatus::OK)
        return s;
    // Removing zero elements succeeds at any position, even behind the end, and still reaches the
    // propagation below.
    if (count != 0)
    {
        // The subtraction avoids an overflow of position + count, and the first test keeps it from
        // going below zero. With length 5 and position 3, a count of 2 passes and a count of 3 is
        // refused.
        if (position >= length || count > length - position)
            return KlyPropertyStatus::IndexOutOfRange;
        uint32_t base = baseType(context, element);
        bool isResource = false;
        KlyTypeResourceMgr* manager = resourceManager(context, element, isResource);
        bool ok = false;
        if (base == KLY_TYPE_STRING)
        {
            StringTreeView v(record.value);
            ok = v.array.Remove(position, count);
        }
        else if (isResource)
        {
            TreeView<uintptr_t> v(record.value);
            // The handles are released while they can still be read; after Remove their slots are
            // gone. Nothing is released when the type has no manager.
            for (uint32_t i = 0; i < count; ++i)
            {
                uintptr_t value = 0;
                if (manager != nullptr && v.array.Get(position + i, value))
                    manager->removeRef(static_cast<KlyResourceValue>(value));
            }
            ok = v.array.Remove(position, count);
        }
        else
        {
            switch (scalarWidth(base))
            {
            case 1:
                ok = removeNumbers<uint8_t>(record.value, position, count);
                break;
            case 2:
                ok = removeNumbers<uint16_t>(record.value, position, count);
                break;
            case 4:
                ok = removeNumbers<uint32_t>(record.value, position, count);
                break;
            // Only width 8 arrives here, because constantListLength has already failed for width
            // 0.
            default:
                ok = removeNumbers<uint64_t>(record.value, position, count);
                break;
            }
        }
        if (!ok)
            return KlyPropertyStatus::Failed;
    }
    // Reached only after a removal that worked or for a count of 0.
    propagateChange(record, context, index);
    return KlyPropertyStatus::OK;
}

KlyPropertyStatus KlyPropertyContainerImpl::constantListClear(KlyCoreContext* context, KlyPropertyRecord& record,
                                                              uint16_t index)
{
    if (listElementType(context, record.valueType()) == KLY_TYPE_INVALID)
        return KlyPropertyStatus::Failed;
    // Releases resource references along with the tree. The implementation type stays Constant, so
    // the property remains a constant list that can be filled again. Observers are told even if
    // the list was empty before.
    kly_freeConstantList(context, record.value, record.valueType());
    propagateChange(record, context, index);
    return KlyPropertyStatus::OK;
}

// --- dispatch -------------------------------------------------------------------

KlyPropertyStatus KlyPropertyContainerImpl::listStore(KlyCoreContext* context, uint16_t index, uint32_t position,
                                                      uint32_t type, void const* in, uint32_t size, ValueForm form,
                                                      int mode)
{
    // The index is used unchecked; the public operations compare it with m_count first.
    KlyPropertyRecord& r = m_records[index];
    switch (r.implementationType())
    {
    case KlyPropertyImpl_None:
        // Such a record can only grow by append. An insert at position 0 fails here, although an
        // empty constant list accepts it.
        if (mode != ModeAppend)
            return KlyPropertyStatus::Failed;
        return constantListStore(context, r, index, position, type, in, size, form, mode);
    case KlyPropertyImpl_Constant:
        return constantListStore(context, r, index, position, type, in, size, form, mode);
    case KlyPropertyImpl_Link:
    {
        Kly_WV_LinkProperty* link = reinterpret_cast<Kly_WV_LinkProperty*>(r.value);
        if (link == nullptr || link->target == nullptr)
            return KlyPropertyStatus::Failed;
        // The counter lives in the context, so nested calls through other containers add to the
        // same depth. If two properties link to each other, the attempt to follow link 21 fails
        // instead of recursing without end. The guard has to stay alive until the forwarded call
        // returns.
        LinkGuard guard(context);
        if (!guard.ok)
            return KlyPropertyStatus::Failed;
        // The target does the whole operation with its own type and range checks, and its status
        // is returned as it is. This container does not propagate a change itself on this path.
        KlyPropertyContainer* t = link->target;
        uint16_t i = link->propertyIndex;
        bool value = form == FormValue;
        switch (mode)
        {
        case ModeWrite:
            return value ? t->writeListValue(context, i, position, type, in, size)
                         : t->writeListObject(context, i, position, type, in);
        case ModeInsert:
            return value ? t->insertListValue(context, i, position, type, in, size)
                         : t->insertListObject(context, i, position, type, in);
        // Append passes no position on; the target finds its own end.
        default:
            return value ? t->appendListValue(context, i, type, in, size) : t->appendListObject(context, i, type, in);
        }
    }
    case KlyPropertyImpl_DatapoolItem:
    {
        KlyDatapoolAccess* dp = datapool(context);
        if (dp == nullptr)
            return KlyPropertyStatus::Failed;
        unsigned word = contextWord(context);
        // For a datapool property the value word is the item number itself, not a pointer.
        uint32_t item = static_cast<uint32_t>(r.value);
        bool value = form == FormValue;
        switch (mode)
        {
        // Writing keeps the reasons index out of range, read only and no script apart.
        case ModeWrite:
            return mapDatapoolWrite(value ? dp->writeListElementValue(word, item, position, type, in, size)
                                         : dp->writeListElementObject(word, item, position, type, in));
        // Insert and append reduce every datapool failure to Failed, so a bad position is not told
        // apart here as it is for a constant list.
        case ModeInsert:
            return mapDatapoolRead(value ? dp->insertListElementValue(word, item, position, type, in, size)
                                    : dp->insertListElementObject(word, item, position, type, in));
        default:
            return mapDatapoolRead(value ? dp->appendListElementValue(word, item, type, in, size)
                                    : dp->appendListElementObject(word, item, type, in));
        }
    }
    case KlyPropertyImpl_VirtualList:
    {
        // A virtual list has scripts to read, write and measure, so elements can be replaced but
        // not inserted or appended.
        if (mode != ModeWrite || r.value == 0)
            return KlyPropertyStatus::Failed;
        KlyVirtualListProperty* v = reinterpret_cast<KlyVirtualListProperty*>(r.value);
        bool changed = false;
        if (!virtualWrite(context, v->writeScript, true, position, type, in, size, form, changed))
            return KlyPropertyStatus::Failed;
        // The notification depends on what virtualWrite leaves in changed, which starts as false.
        if (changed)
            propagateChange(r, context, index);
        return KlyPropertyStatus::OK;
    }
    default:
        return KlyPropertyStatus::Failed;
    }
}

KlyPropertyStatus KlyPropertyContainerImpl::listRead(KlyCoreContext* context, uint16_t index, uint32_t position,
                                                     uint32_t type, void* out, uint32_t size, ValueForm form)
{
    KlyPropertyRecord& r = m_records[index];
    // A record without implementation has no case and fails, although getListLength reports it as
    // an empty list.
    switch (r.implementationType())
    {
    case KlyPropertyImpl_Constant:
        return constantListRead(context, r, position, type, out, size, form);
    case KlyPropertyImpl_Link:
    {
        Kly_WV_LinkProperty* link = reinterpret_cast<Kly_WV_LinkProperty*>(r.value);
        if (link == nullptr || link->target == nullptr)
            return KlyPropertyStatus::Failed;
        LinkGuard guard(context);
        if (!guard.ok)
            return KlyPropertyStatus::Failed;
        return form == FormValue
                   ? link->target->readListValue(context, link->propertyIndex, position, type, out, size)
                   : link->target->readListObject(context, link->propertyIndex, position, type, out);
    }
    case KlyPropertyImpl_DatapoolItem:
    {
        KlyDatapoolAccess* dp = datapool(context);
        if (dp == nullptr)
            return KlyPropertyStatus::Failed;
        unsigned word = contextWord(context);
        uint32_t item = static_cast<uint32_t>(r.value);
        // Unlike the general read mapping, this one keeps IndexOutOfRange, so callers can tell a
        // bad position from other failures just as with constant lists.
        return mapDatapoolElementRead(form == FormValue ? dp->readListElementValue(word, item, position, type, out, size)
                                                : dp->readListElementObject(word, item, position, type, out));
    }
    case KlyPropertyImpl_VirtualList:
    {
        if (r.value == 0)
            return KlyPropertyStatus::Failed;
        KlyVirtualListProperty* v = reinterpret_cast<KlyVirtualListProperty*>(r.value);
        // The true marks an access to a single element, which makes the position count for the
        // script.
        return virtualRead(context, v->readScript, true, position, type, out, size, form) ? KlyPropertyStatus::OK
                                                                                          : KlyPropertyStatus::Failed;
    }
    default:
        return KlyPropertyStatus::Failed;
    }
}

// --- the twelve operations ---------------------------------------------------------

KlyPropertyStatus KlyPropertyContainerImpl::readListValue(KlyCoreContext* context, uint16_t index, uint32_t position,
                                                          uint32_t type, void* buffer, uint32_t size)
{
    // Pattern of the operations below: check the index, dispatch on the implementation, report the
    // outcome. A bad index returns without a report, as no record belongs to it.
    if (index >= m_count)
        return KlyPropertyStatus::Failed;
    KlyPropertyStatus s = listRead(context, index, position, type, buffer, size, FormValue);
    reportAccessError(context, index, OpReadElement, s, position);
    return s;
}

KlyPropertyStatus KlyPropertyContainerImpl::readListObject(KlyCoreContext* context, uint16_t index,
                                                           uint32_t position, uint32_t type, void* object)
{
    if (index >= m_count)
        return KlyPropertyStatus::Failed;
    // The object form has no byte count, so 0 is passed; the form is what tells the lower levels
    // not to check the size.
    KlyPropertyStatus s = listRead(context, index, position, type, object, 0, FormObject);
    reportAccessError(context, index, OpReadElement, s, position);
    return s;
}

KlyPropertyStatus KlyPropertyContainerImpl::writeListValue(KlyCoreContext* context, uint16_t index,
                                                           uint32_t position, uint32_t type, void const* buffer,
                                                           uint32_t size)
{
    if (index >= m_count)
        return KlyPropertyStatus::Failed;
    // The wrappers differ only in form, mode and the operation named in the report; all the work
    // is in listStore.
    KlyPropertyStatus s = listStore(context, index, position, type, buffer, size, FormValue, ModeWrite);
    reportAccessError(context, index, OpWriteElement, s, position);
    return s;
}

KlyPropertyStatus KlyPropertyContainerImpl::writeListObject(KlyCoreContext* context, uint16_t index,
                                                            uint32_t position, uint32_t type, void const* object)
{
    if (index >= m_count)
        return KlyPropertyStatus::Failed;
    KlyPropertyStatus s = listStore(context, index, position, type, object, 0, FormObject, ModeWrite);
    reportAccessError(context, index, OpWriteElement, s, position);
    return s;
}

KlyPropertyStatus KlyPropertyContainerImpl::insertListValue(KlyCoreContext* context, uint16_t index,
                                                            uint32_t position, uint32_t type, void const* buffer,
                                                            uint32_t size)
{
    if (index >= m_count)
        return KlyPropertyStatus::Failed;
    KlyPropertyStatus s = listStore(context, index, position, type, buffer, size, FormValue, ModeInsert);
    reportAccessError(context, index, OpInsert, s, position);
    return s;
}

KlyPropertyStatus KlyPropertyContainerImpl::insertListObject(KlyCoreContext* context, uint16_t index,
                                                             uint32_t position, uint32_t type, void const* object)
{
    if (index >= m_count)
        return KlyPropertyStatus::Failed;
    // The 0 again stands for "no size", and the object's kind follows from type, which must match
    // the list's element type.
    KlyPropertyStatus s = listStore(context, index, position, type, object, 0, FormObject, ModeInsert);
    reportAccessError(context, index, OpInsert, s, position);
    return s;
}

KlyPropertyStatus KlyPropertyContainerImpl::appendListValue(KlyCoreContext* context, uint16_t index, uint32_t type,
                                                            void const* buffer, uint32_t size)
{
    if (index >= m_count)
        return KlyPropertyStatus::Failed;
    // The position 0 is a filler, since append does not use it; the report below passes 0 for the
    // same reason.
    KlyPropertyStatus s = listStore(context, index, 0, type, buffer, size, FormValue, ModeAppend);
    reportAccessError(context, index, OpAppend, s, 0);
    return s;
}

KlyPropertyStatus KlyPropertyContainerImpl::appendListObject(KlyCoreContext* context, uint16_t index, uint32_t type,
                                                             void const* object)
{
    if (index >= m_count)
        return KlyPropertyStatus::Failed;
    KlyPropertyStatus s = listStore(context, index, 0, type, object, 0, FormObject, ModeAppend);
    reportAccessError(context, index, OpAppend, s, 0);
    return s;
}

KlyPropertyStatus KlyPropertyContainerImpl::removeListElements(KlyCoreContext* context, uint16_t index,
                                                               uint32_t position, uint32_t count)
{
    if (index >= m_count)
        return KlyPropertyStatus::Failed;
    KlyPropertyRecord& r = m_records[index];
    // Starts as Failed, so a broken link, a missing datapool, virtual lists and records without
    // implementation fail without a branch of their own.
    KlyPropertyStatus s = KlyPropertyStatus::Failed;
    switch (r.implementationType())
    {
    case KlyPropertyImpl_Constant:
        s = constantListRemove(context, r, index, position, count);
        break;
    case KlyPropertyImpl_Link:
    {
        Kly_WV_LinkProperty* link = reinterpret_cast<Kly_WV_LinkProperty*>(r.value);
        if (link != nullptr && link->target != nullptr)
        {
            // On a link the target's status is taken over, and this container then reports a
            // failure under its own index as well.
            LinkGuard guard(context);
            if (guard.ok)
                s = link->target->removeListElements(context, link->propertyIndex, position, count);
        }
        break;
    }
    case KlyPropertyImpl_DatapoolItem:
    {
        KlyDatapoolAccess* dp = datapool(context);
        // The read mapping keeps only success or failure, so a bad range in a datapool list comes
        // back as Failed, while a constant list answers IndexOutOfRange.
        if (dp != nullptr)
            s = mapDatapoolRead(dp->removeListElement(contextWord(context), static_cast<uint32_t>(r.value), position, count));
        break;
    }
    default:
        break;
    }
    reportAccessError(context, index, OpRemove, s, position);
    return s;
}

KlyPropertyStatus KlyPropertyContainerImpl::clearList(KlyCoreContext* context, uint16_t index)
{
    if (index >= m_count)
        return KlyPropertyStatus::Failed;
    KlyPropertyRecord& r = m_records[index];
    // The default again covers what cannot be cleared. That includes a record without
    // implementation, even though its length is a valid 0.
    KlyPropertyStatus s = KlyPropertyStatus::Failed;
    switch (r.implementationType())
    {
    case KlyPropertyImpl_Constant:
        s = constantListClear(context, r, index);
        break;
    case KlyPropertyImpl_Link:
    {
        Kly_WV_LinkProperty* link = reinterpret_cast<Kly_WV_LinkProperty*>(r.value);
        if (link != nullptr && link->target != nullptr)
        {
            LinkGuard guard(context);
            if (guard.ok)
                s = link->target->clearList(context, link->propertyIndex);
        }
        break;
    }
    case KlyPropertyImpl_DatapoolItem:
    {
        KlyDatapoolAccess* dp = datapool(context);
        if (dp != nullptr)
            s = mapDatapoolRead(dp->clearList(contextWord(context), static_cast<uint32_t>(r.value)));
        break;
    }
    default:
        break;
    }
    reportAccessError(context, index, OpClear, s, 0);
    return s;
}

KlyPropertyStatus KlyPropertyContainerImpl::getListLength(KlyCoreContext* context, uint16_t index, uint32_t& length)
{
    if (index >= m_count)
        return KlyPropertyStatus::Failed;
    KlyPropertyRecord& r = m_records[index];
    KlyPropertyStatus s = KlyPropertyStatus::Failed;
    // The result is gathered here and copied out only on success, so the caller's length keeps its
    // value after a failure.
    uint32_t n = 0;
    switch (r.implementationType())
    {
    // A list that was not given any content counts as empty rather than as an error.
    case KlyPropertyImpl_None:
        s = KlyPropertyStatus::OK;
        break;
    case KlyPropertyImpl_Constant:
        s = constantListLength(context, r, n);
        break;
    case KlyPropertyImpl_Link:
    {
        Kly_WV_LinkProperty* link = reinterpret_cast<Kly_WV_LinkProperty*>(r.value);
        if (link != nullptr && link->target != nullptr)
        {
            LinkGuard guard(context);
            if (guard.ok)
                s = link->target->getListLength(context, link->propertyIndex, n);
        }
        break;
    }
    case KlyPropertyImpl_DatapoolItem:
    {
        KlyDatapoolAccess* dp = datapool(context);
        unsigned count = 0;
        if (dp != nullptr)
            s = mapDatapoolRead(dp->getListLength(contextWord(context), static_cast<uint32_t>(r.value), count));
        // The copy is harmless when the call failed, because n is used only with status OK.
        n = count;
        break;
    }
    case KlyPropertyImpl_VirtualList:
        // The length of a virtual list comes from its own script, so it is computed anew on each
        // call.
        if (r.value != 0 &&
            virtualLength(context, reinterpret_cast<KlyVirtualListProperty*>(r.value)->lengthScript, n))
            s = KlyPropertyStatus::OK;
        break;
    default:
        break;
    }
    if (s == KlyPropertyStatus::OK)
        length = n;
    reportAccessError(context, index, OpLength, s, 0);
    return s;
}

KlyPropertyStatus KlyPropertyContainerImpl::getListElementSize(KlyCoreContext* context, uint16_t index,
                                                               uint32_t position, uint32_t type, uint32_t& size)
{
    if (index >= m_count)
        return KlyPropertyStatus::Failed;
    KlyPropertyRecord& r = m_records[index];
    // The check uses this record's declared type, also for links; the target then repeats it with
    // its own. Failures of this operation are not reported through reportAccessError.
    uint32_t element = listElementType(context, r.valueType());
    if (element == KLY_TYPE_INVALID || baseType(context, type) != baseType(context, element))
        return KlyPropertyStatus::Failed;
    uint32_t base = baseType(context, element);
    // Types of fixed size are answered from the type alone, without looking at the list. The
    // position is not checked for them: position 99 in a list of doubles gives 8.
    switch (base)
    {
    // Named one by one because scalarWidth is described as covering 1, 2 and 4 bytes and the
    // pointer width only.
    case KLY_TYPE_UINT64:
    case KLY_TYPE_INT64:
    case KLY_TYPE_DOUBLE:
        size = 8;
        return KlyPropertyStatus::OK;
    case KLY_TYPE_VOID:
        size = 0;
        return KlyPropertyStatus::OK;
    // The size of a text differs per element, so strings go on to the second switch and need a
    // real position.
    case KLY_TYPE_STRING:
        break;
    default:
    {
        bool isResource = false;
        resourceManager(context, element, isResource);
        // A resource element has the size of its handle, not of the resource behind it.
        uint32_t width = isResource ? static_cast<uint32_t>(sizeof(KlyResourceValue)) : scalarWidth(base);
        if (width == 0)
            return KlyPropertyStatus::Failed;
        size = width;
        return KlyPropertyStatus::OK;
    }
    }
    switch (r.implementationType())
    {
    case KlyPropertyImpl_Constant:
    {
        StringTreeView v(r.value);
        // A position behind the end gives Failed here, not IndexOutOfRange as in constantListRead.
        if (position >= v.array.GetLength())
            return KlyPropertyStatus::Failed;
        String text;
        v.array.GetStringEx(position, text);
        size = text.getSize();
        return KlyPropertyStatus::OK;
    }
    case KlyPropertyImpl_Link:
    {
        Kly_WV_LinkProperty* link = reinterpret_cast<Kly_WV_LinkProperty*>(r.value);
        if (link == nullptr || link->target == nullptr)
            return KlyPropertyStatus::Failed;
        LinkGuard guard(context);
        if (!guard.ok)
            return KlyPropertyStatus::Failed;
        // The target writes size directly, so no local copy is needed on this path.
        return link->target->getListElementSize(context, link->propertyIndex, position, type, size);
    }
    case KlyPropertyImpl_DatapoolItem:
    {
        KlyDatapoolAccess* dp = datapool(context);
        unsigned n = 0;
        if (dp == nullptr ||
            dp->getListElementSize(contextWord(context), static_cast<uint32_t>(r.value), position, type, n) !=
                KlyDatapoolStatus::OK)
            return KlyPropertyStatus::Failed;
        size = n;
        return KlyPropertyStatus::OK;
    }
    case KlyPropertyImpl_VirtualList:
    {
        uint32_t n = 0;
        // There is no script for the size; it is determined through the read script of the
        // element.
        if (r.value == 0 ||
            !virtualStringSize(context, reinterpret_cast<KlyVirtualListProperty*>(r.value)->readScript, true,
                               position, n))
            return KlyPropertyStatus::Failed;
        size = n;
        return KlyPropertyStatus::OK;
    }
    // A string list without implementation ends here, while for fixed-size elements the same
    // record was already answered above.
    default:
        return KlyPropertyStatus::Failed;
    }
}
