// Working object over the record of a windowed list: windows, element
// positions, the exchange of elements when a window moves, and the element
// policies of numbers, texts and resources.
#include "DpWindowedList.h"

#include <string.h>
#include <type_traits>

#include "container/KlyString.h"
#include "memory/KlyMemoryManager.h"

using kly::container::String;

namespace {

// Stores values only for the index ranges that windows cover, in two parallel arrays of elements
// and valid bytes addressed by position. A position comes from walking the window words and adding
// the counts of the windows passed, so window order decides both the layout and which window
// answers for an index. The constructor takes the array roots out of the record, operations work
// on them, and GiveBack writes them back. Reads and writes go from index to position to element,
// while window changes move or release elements and keep both arrays equally long.
template <typename A>
struct ElementOf;
// Lets the generic lambdas below recover T from the array they are handed, since auto hides which
// width withElements picked.
template <typename T>
struct ElementOf<KlyChunkArray<T>>
{
    typedef T type;
};

// Runs f on a chunk array of element type T over root, then takes the
// (possibly new) root back.
template <typename T, typename F>
bool withArray(void*& root, bool borrowed, F& f)
{
    KlyChunkArray<T> a;
    a.OccupyData(root, borrowed);
    bool result = f(a);
    root = a.YieldData();
    return result;
}

// The elements array has the policy's width, known only at run time.
template <typename F>
bool withElements(unsigned width, void*& root, bool borrowed, F f)
{
    // An unsupported width never runs f, so the caller gets false and its captured results keep
    // their initial values; elementsCount then reports 0.
    switch (width)
    {
    case 1: return withArray<uint8_t>(root, borrowed, f);
    case 2: return withArray<uint16_t>(root, borrowed, f);
    case 4: return withArray<uint32_t>(root, borrowed, f);
    case 8: return withArray<uint64_t>(root, borrowed, f);
    default: return false;
    }
}

// Readers test the byte for non-zero only, so this exact value matters to no one.
uint8_t const kValid = 0xFF;

} // namespace

// findWindow adds to othersTotal and fills the rest only on a match, so each search needs a fresh
// object. The words of the window found start at 3 * index in m_windows.
struct DpWindowedList::WindowInfo
{
    bool found = false;
    unsigned index = 0;        // window number in window order
    uint32_t offset = 0;       // its first element position
    uint32_t start = 0;
    uint32_t count = 0;
    uint64_t othersTotal = 0;  // counts of all other windows
};

// The length is kept in the record itself, but the roots are worked on here and may be replaced by
// a resize. Until GiveBack runs, the roots in an owned record can be stale.
DpWindowedList::DpWindowedList(DpWListRecord* record, DpWListPolicy const& policy, bool borrowed)
    : m_record(record), m_policy(policy), m_borrowed(borrowed), m_elements(nullptr)
{
    if (record != nullptr)
    {
        m_windows.OccupyData(record->windows, borrowed);
        m_valid.OccupyData(record->valid, borrowed);
        m_elements = record->elements;
    }
}

DpWindowedList::~DpWindowedList()
{
    GiveBack();
}

// The arrays let go of their roots even for a borrowed list, whose record is not written. As
// m_record ends up null, the destructor's second call after an explicit GiveBack changes nothing.
// After Free the result is null, which callers store as the empty list.
DpWListRecord* DpWindowedList::GiveBack()
{
    DpWListRecord* record = m_record;
    void* windows = m_windows.YieldData();
    void* valid = m_valid.YieldData();
    if (record != nullptr && !m_borrowed)
    {
        record->windows = windows;
        record->valid = valid;
        record->elements = m_elements;
    }
    m_elements = nullptr;
    m_record = nullptr;
    return record;
}

// --- Elements of run-time width ----------------------------------------------

bool DpWindowedList::elementGet(uint32_t position, void* out) const
{
    // withArray writes the root back through its reference; a local copy keeps this const method
    // from touching m_elements.
    void* root = m_elements;
    return withElements(m_policy.width, root, true, [&](auto& a) {
        typename ElementOf<std::decay_t<decltype(a)>>::type v;
        if (!a.Get(position, v))
            return false;
        memcpy(out, &v, sizeof v);
        return true;
    });
}

bool DpWindowedList::elementSet(uint32_t position, void const* in)
{
    return withElements(m_policy.width, m_elements, m_borrowed, [&](auto& a) {
        typename ElementOf<std::decay_t<decltype(a)>>::type v;
        memcpy(&v, in, sizeof v);
        return a.Set(position, v);
    });
}

bool DpWindowedList::elementsResize(unsigned count)
{
    return withElements(m_policy.width, m_elements, m_borrowed, [&](auto& a) { return a.Resize(count); });
}

bool DpWindowedList::elementsAssign(DpWindowedList const& other)
{
    void* source = other.m_elements;
    return withElements(m_policy.width, m_elements, m_borrowed, [&](auto& a) {
        typedef typename ElementOf<std::decay_t<decltype(a)>>::type T;
        KlyChunkArray<T> from;
        from.OccupyData(source, true);
        bool ok = a.Assign(from);
        // The other list still owns this root, so from has to let go of it before it goes out of
        // scope.
        from.YieldData();
        return ok;
    });
}

void DpWindowedList::elementsFree()
{
    withElements(m_policy.width, m_elements, m_borrowed, [&](auto& a) {
        a.Free();
        return true;
    });
}

unsigned DpWindowedList::elementsCount() const
{
    unsigned n = 0;
    void* root = m_elements;
    withElements(m_policy.width, root, true, [&](auto& a) {
        n = a.GetCount();
        return true;
    });
    return n;
}

// --- Element policies ---------------------------------------------------------

void DpWindowedList::releaseAt(uint32_t position)
{
    // Leaves the position without a value and owning nothing. The stored text or reference is
    // overwritten with the empty value after its release, so releasing the same position twice
    // frees nothing twice. Plain elements keep their old bytes, hidden by the zero valid byte.
    m_valid.Set(position, 0);
    if (m_policy.kind == DpWListPolicy::Text)
    {
        uintptr_t text = 0;
        if (elementGet(position, &text) && text != 0)
        {
            KlyMemoryManager::freeMem(reinterpret_cast<void*>(text));
            text = 0;
            elementSet(position, &text);
        }
    }
    else if (m_policy.kind == DpWListPolicy::Resource)
    {
        KlyTypeResourceMgr* mgr = m_policy.manager;
        KlyResourceValue v = 0;
        if (mgr != nullptr && elementGet(position, &v) && v != mgr->nullResource())
        {
            mgr->removeRef(v);
            v = mgr->nullResource();
            elementSet(position, &v);
        }
    }
}

// Visits every position whatever its valid byte says, which is why unused text and resource
// positions must hold the empty value.
void DpWindowedList::releaseAll()
{
    if (m_policy.kind == DpWListPolicy::Plain)
        return;
    for (unsigned p = 0, n = elementsCount(); p < n; ++p)
        releaseAt(p);
}

// Gives each position the value that releaseAt recognises as nothing to release: null for texts,
// nullResource for resources. Every element is overwritten without a release, so owned ones must
// have been released before.
void DpWindowedList::initialiseAll()
{
    if (m_policy.kind == DpWListPolicy::Plain)
        return;
    uintptr_t value = 0;
    if (m_policy.kind == DpWListPolicy::Resource && m_policy.manager != nullptr)
        value = m_policy.manager->nullResource();
    for (unsigned p = 0, n = elementsCount(); p < n; ++p)
        elementSet(p, &value);
}

bool DpWindowedList::clearValid()
{
    static uint8_t const zeros[64] = {0};
    unsigned n = m_valid.GetCount();
    bool ok = true;
    for (unsigned p = 0; p < n; p += sizeof zeros)
    {
        // The last block may be shorter: 150 bytes are written as 64, 64 and 22.
        unsigned run = n - p < sizeof zeros ? n - p : static_cast<unsigned>(sizeof zeros);
        // Write stands before ok so that the remaining blocks are still cleared after one has
        // failed.
        ok = m_valid.Write(p, zeros, run) && ok;
    }
    return ok;
}

void DpWindowedList::exchange(uint32_t a, uint32_t b)
{
    // With equal positions there is nothing to swap, and the reads and writes below can be spared.
    if (a == b)
        return;
    uint8_t va = 0, vb = 0;
    m_valid.Get(a, va);
    m_valid.Get(b, vb);
    m_valid.Set(a, vb);
    m_valid.Set(b, va);
    // Both calls copy just the policy's width from the start of these 8-byte buffers, so the swap
    // works for every width. Ownership travels with the bits: no text is copied and no reference
    // counted.
    uint64_t ea = 0, eb = 0;
    elementGet(a, &ea);
    elementGet(b, &eb);
    elementSet(a, &eb);
    elementSet(b, &ea);
}

bool DpWindowedList::ensureRecord()
{
    if (m_record != nullptr)
        return true;
    void* block = KlyMemoryManager::allocMem(sizeof(DpWListRecord));
    if (block == nullptr)
        return false;
    m_record = static_cast<DpWListRecord*>(block);
    m_record->length = 0;
    m_record->windows = m_record->elements = m_record->valid = nullptr;
    return true;
}

// --- Windows ------------------------------------------------------------------

bool DpWindowedList::findWindow(uint8_t id, WindowInfo& info) const
{
    // True means the window words could be read, not that the id exists; callers check found as
    // well. For windows (7, 0, 4), (9, 10, 6), (2, 20, 5) as id, start, count, searching 9 gives
    // index 1, offset 4 and othersTotal 4 + 5 = 9; an unknown id gives othersTotal 15.
    unsigned words = m_windows.GetCount();
    if (words % 3 != 0)
        return false;
    uint64_t running = 0;
    for (unsigned k = 0; k < words / 3; ++k)
    {
        uint32_t w[3];
        if (!m_windows.Read(3 * k, w, 3))
            return false;
        if (w[0] == id && !info.found)
        {
            info.found = true;
            info.index = k;
            info.offset = static_cast<uint32_t>(running);
            info.start = w[1];
            info.count = w[2];
        }
        else
            info.othersTotal += w[2];
        running += w[2];
    }
    return true;
}

// Does not look at the list length, so Read and Write check that first. On false, position is left
// unset.
bool DpWindowedList::Locate(uint32_t index, uint32_t& position) const
{
    uint64_t running = 0;
    for (unsigned k = 0, n = GetWindowCount(); k < n; ++k)
    {
        uint32_t w[3];
        if (!m_windows.Read(3 * k, w, 3))
            return false;
        // The end is computed in 64 bits because a window may reach the last 32-bit index: start
        // 0xFFFFFFFE with count 2 would wrap to 0 and match nothing.
        if (index >= w[1] && static_cast<uint64_t>(index) < static_cast<uint64_t>(w[1]) + w[2])
        {
            // With windows of counts 4 and 6, the second starting at index 10, index 12 lies at
            // position 4 + (12 - 10) = 6.
            position = static_cast<uint32_t>(running + (index - w[1]));
            return true;
        }
        running += w[2];
    }
    return false;
}

bool DpWindowedList::LocateAfter(uint8_t window, uint32_t index, uint32_t& position) const
{
    uint64_t running = 0;
    bool passed = false;
    for (unsigned k = 0, n = GetWindowCount(); k < n; ++k)
    {
        uint32_t w[3];
        if (!m_windows.Read(3 * k, w, 3))
            return false;
        if (passed && index >= w[1] && static_cast<uint64_t>(index) < static_cast<uint64_t>(w[1]) + w[2])
        {
            position = static_cast<uint32_t>(running + (index - w[1]));
            return true;
        }
        // Set after the test above, so the named window is never its own candidate. An unknown id
        // leaves passed false and finds nothing.
        if (w[0] == window)
            passed = true;
        running += w[2];
    }
    return false;
}

void DpWindowedList::GetWindow(uint8_t id, uint32_t& start, uint32_t& count) const
{
    WindowInfo info;
    if (findWindow(id, info) && info.found)
    {
        start = info.start;
        count = info.count;
        return;
    }
    start = 0;
    count = 0;
}

bool DpWindowedList::GetWindows(KlyChunkArray<uint32_t>& out) const
{
    if (m_windows.GetCount() == 0)
    {
        if (out.IsBorrowed())
            return false;
        out.Free();
        return true;
    }
    return out.Assign(m_windows);
}

DpWindowedList::Result DpWindowedList::SetLength(uint32_t length)
{
    if (m_borrowed)
        return Failed;
    if (GetLength() == length)
        return Unchanged;
    if (!ensureRecord())
        return NoMemory;
    m_record->length = length;
    // Windows that start below the length and reach beyond it lose the
    // values of their indices from the length on.
    uint64_t running = 0;
    for (unsigned k = 0, n = GetWindowCount(); k < n; ++k)
    {
        uint32_t w[3];
        if (!m_windows.Read(3 * k, w, 3))
            break;
        // The first test keeps length - w[1] from wrapping. For length 5 and a window of start 3
        // and count 4, 2 < 4 holds, and its positions 2 and 3 (indices 5 and 6) are released.
        if (w[1] < length && length - w[1] < w[2])
        {
            uint64_t end = running + w[2];
            for (uint64_t p = running + (length - w[1]); p < end; ++p)
                releaseAt(static_cast<uint32_t>(p));
        }
        running += w[2];
    }
    return Changed;
}

bool DpWindowedList::Accepts(uint8_t id, uint32_t start, uint32_t count) const
{
    // A window covers list indices start to start + count - 1, all of which
    // must be 32-bit indices.
    if (static_cast<uint64_t>(start) + count > (static_cast<uint64_t>(1) << 32))
        return false;
    if (m_record == nullptr)
        return count != 0 && count <= MaxElements;
    WindowInfo w;
    // The window's own old count is left out of othersTotal, so a resize is measured by its new
    // count alone. Unreadable window words also refuse the window.
    return findWindow(id, w) && w.othersTotal + count <= MaxElements;
}

DpWindowedList::Result DpWindowedList::SetWindow(uint8_t id, uint32_t start, uint32_t count)
{
    if (m_borrowed || !Accepts(id, start, count))
        return Failed;
    WindowInfo w;
    // The result needs no check: Accepts has just read the same words, and without a record there
    // are none.
    findWindow(id, w);
    if (!w.found && count == 0)
        return Unchanged;
    if (w.found && w.count == count && w.start == start)
        return Unchanged;
    uint64_t total = w.othersTotal + count;

    if (w.found && w.count == count)
    {
        // Moved with the same count: the positions stay, the values move.
        moveWindow(id, w.offset, count, w.start, start);
        m_windows.Set(3 * w.index + 1, start);
        return Changed;
    }

    // A new, resized or deleted window: every element is reset. Everything
    // that can fail (the record, the window words, growing the arrays)
    // happens first, so a failure leaves the list as it was.
    bool freshRecord = m_record == nullptr;
    if (!ensureRecord())
        return NoMemory;
    // The old sizes are kept for undoing a failed growth and for releasing only positions that
    // existed before.
    unsigned oldWords = m_windows.GetCount();
    unsigned oldTotal = GetTotal();
    unsigned newTotal = static_cast<unsigned>(total);
    bool ok = true;
    if (!w.found)
    {
        uint32_t words[3] = {id, start, count};
        ok = m_windows.Append(words, 3);
    }
    if (ok && newTotal > oldTotal)
    {
        ok = m_valid.Resize(newTotal);
        if (ok && !elementsResize(newTotal))
        {
            // Both arrays must have the same count, since GetTotal reads it from the valid bytes
            // and positions index both.
            m_valid.Resize(oldTotal);
            ok = false;
        }
    }
    if (!ok)
    {
        m_windows.Resize(oldWords);
        if (freshRecord)
        {
            KlyMemoryManager::freeMem(m_record);
            m_record = nullptr;
        }
        return NoMemory;
    }

    // From here on nothing allocates.
    if (m_policy.kind != DpWListPolicy::Plain)
        for (unsigned p = 0; p < oldTotal; ++p)
            releaseAt(p);
    if (w.found)
    {
        // Deleting removes the three words, which moves later windows forward in the order; their
        // elements need no shifting because all of them are reset.
        if (count == 0)
            m_windows.Remove(3 * w.index, 3);
        else
        {
            m_windows.Set(3 * w.index + 1, start);
            m_windows.Set(3 * w.index + 2, count);
        }
    }
    // Shrinking comes after the release above; cutting positions off earlier would lose the texts
    // and references they still own.
    if (newTotal < oldTotal)
    {
        m_valid.Resize(newTotal);
        elementsResize(newTotal);
    }
    // Plain elements skipped the release loop, so this is what clears their values; it also covers
    // positions added by the growth.
    clearValid();
    initialiseAll();
    return Changed;
}

// Window id (count c at positions o to o+c-1) moves from list index P to S.
// With d = min(|S - P|, c): the d values whose index leaves the window are
// handed to a later window that contains that index, the c - d values that
// stay shift by d positions, and the d positions whose index enters take
// the value of a later window that contains it, or become empty. Every step
// exchanges two positions (element and valid byte), so no element is ever
// duplicated or lost: values that leave without a taker end up in the
// entering positions and are released there.
void DpWindowedList::moveWindow(uint8_t id, uint32_t o, uint32_t c, uint32_t P, uint32_t S)
{
    // Traced below for o = 0, c = 4, P = 10, S = 8: indices 10 to 13 become 8 to 11, so d = 2.
    uint32_t d = S < P ? P - S : S - P;
    if (d > c)
        d = c;
    uint32_t q;
    if (S < P)
    {
        // Indices 13 and 12, at positions 3 and 2, leave. This must precede the shift, while each
        // position still matches its old index.
        for (uint32_t p = o + c; p-- > o + c - d;)
            if (LocateAfter(id, P + (p - o), q))
                exchange(p, q);
        // Swaps positions 1 and 3, then 0 and 2, so indices 10 and 11 reach their new places. The
        // walk runs from the high end because the ranges overlap when d < c - d; the other
        // direction would carry a moved value along again.
        for (uint32_t p = o + c - d; p-- > o;)
            exchange(p, p + d);
        // Positions 1 and 0 now stand for indices 9 and 8, counted from the new start S.
        for (uint32_t p = o + d; p-- > o;)
        {
            if (LocateAfter(id, S + (p - o), q))
                exchange(p, q);
            else
                releaseAt(p);
        }
    }
    else
    {
        // The mirror image, walking upwards. With c = 4, P = 10 and S = 13, d is 3: indices 10 to
        // 12 leave, index 13 moves from position 3 to 0, and positions 1 to 3 take indices 14 to
        // 16.
        for (uint32_t p = o; p < o + d; ++p)
            if (LocateAfter(id, P + (p - o), q))
                exchange(p, q);
        for (uint32_t p = o; p < o + c - d; ++p)
            exchange(p, p + d);
        for (uint32_t p = o + c - d; p < o + c; ++p)
        {
            if (LocateAfter(id, S + (p - o), q))
                exchange(p, q);
            else
                releaseAt(p);
        }
    }
}

// --- Elements -----------------------------------------------------------------

DpWindowedList::Access DpWindowedList::Read(uint32_t index, void* element) const
{
    if (index >= GetLength())
        return OutOfRange;
    uint32_t p;
    uint8_t valid = 0;
    // Locate must come first, as p has no value until it succeeds.
    if (!Locate(index, p) || !m_valid.Get(p, valid) || valid == 0)
        return Miss;
    return elementGet(p, element) ? Found : Miss;
}

DpWindowedList::Access DpWindowedList::Write(uint32_t index, void const* element)
{
    if (m_borrowed)
        return Refused;
    if (index >= GetLength())
        return OutOfRange;
    uint32_t p;
    if (!Locate(index, p))
        return Miss;
    uint8_t valid = 0;
    // A position whose valid byte is 0 owns nothing, so only valid ones need a release.
    if (m_valid.Get(p, valid) && valid != 0)
        releaseAt(p);
    // On this failure the list has not taken the element, and the caller still has to release it.
    if (!elementSet(p, element))
        return Refused;
    m_valid.Set(p, kValid);
    return Found;
}

bool DpWindowedList::CopyFrom(DpWindowedList const& source)
{
    if (m_borrowed || m_record != nullptr)
        return false;
    if (source.m_record == nullptr)
        return true;
    if (!ensureRecord())
        return false;
    m_record->length = source.m_record->length;
    unsigned total = source.GetTotal();
    bool ok = true;
    if (source.m_windows.GetCount() > 0)
        ok = m_windows.Assign(source.m_windows);
    if (ok && total > 0)
        ok = m_valid.Assign(source.m_valid);
    if (ok && total > 0)
    {
        if (m_policy.kind == DpWListPolicy::Plain)
            ok = elementsAssign(source);
        else
        {
            // Filled with the initialiser first, so a failure halfway frees
            // only the copies made.
            ok = elementsResize(total);
            if (ok)
                initialiseAll();
            for (unsigned p = 0; ok && p < total; ++p)
            {
                uint8_t valid = 0;
                uintptr_t v = 0;
                if (!m_valid.Get(p, valid) || valid == 0 || !source.elementGet(p, &v))
                    continue;
                if (m_policy.kind == DpWListPolicy::Text)
                {
                    // A null text is a valid empty text; its valid byte is already copied and the
                    // initialiser is already null.
                    if (v == 0)
                        continue;
                    // Wraps the source's buffer without owning it; yieldData then detaches the new
                    // copy so that own does not free it.
                    String borrowed(reinterpret_cast<void*>(v), true);
                    String own;
                    void* copy = own.assign(borrowed) ? own.yieldData() : nullptr;
                    if (copy == nullptr)
                    {
                        ok = false;
                        break;
                    }
                    v = reinterpret_cast<uintptr_t>(copy);
                }
                else
                {
                    KlyTypeResourceMgr* mgr = m_policy.manager;
                    if (mgr == nullptr || v == mgr->nullResource())
                        continue;
                    v = mgr->addRef(v);
                }
                elementSet(p, &v);
            }
        }
    }
    if (!ok)
    {
        // Releases the copies made so far and the record, so this list is empty again.
        Free();
        return false;
    }
    return true;
}

void DpWindowedList::Free()
{
    if (m_borrowed)
        return;
    // Has to run before the arrays go, because it reads the elements and writes the valid bytes.
    releaseAll();
    m_windows.Free();
    m_valid.Free();
    elementsFree();
    if (m_record != nullptr)
        KlyMemoryManager::freeMem(m_record);
    m_record = nullptr;
}
