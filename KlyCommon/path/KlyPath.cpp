#include "path/KlyPath.h"

#include <string.h>

#include "memory/KlyMemoryManager.h"
#include "pd/KlyDirectoryRangePD.h"
#include "pd/KlyPathPD.h"
#include "path/KlyFSOverlay.h"

using kly::container::String;

KlyFSPathRange::~KlyFSPathRange()
{
}

namespace {

char const kSeparator = KlyPathPD::Separator;

// A text buffer from the memory manager, or a fixed one (and the text cut
// to it) when memory runs out.
class WorkBuffer
{
public:
    explicit WorkBuffer(size_t wanted) : m_heap(nullptr), m_size(0)
    {
        if (wanted <= 0xFFFFFFFFu)
            m_heap = static_cast<char*>(KlyMemoryManager::allocMem(static_cast<unsigned>(wanted)));
        if (m_heap != nullptr)
            m_size = wanted;
        else
            m_size = sizeof(m_fixed);
    }
    ~WorkBuffer() { KlyMemoryManager::freeMem(m_heap); }
    WorkBuffer(WorkBuffer const&) = delete;
    WorkBuffer& operator=(WorkBuffer const&) = delete;

    char* data() { return m_heap != nullptr ? m_heap : m_fixed; }
    size_t size() const { return m_size; }

private:
    char* m_heap;
    size_t m_size;
    char m_fixed[KlyPathPD::FixedBufferSize];
};

// Appends text to buffer at *used, cutting it at the buffer's end (one byte
// is always left for the terminator).
void put(WorkBuffer& buffer, size_t& used, char const* text, size_t length)
{
    size_t room = buffer.size() - 1 - used;
    if (length > room)
        length = room;
    memcpy(buffer.data() + used, text, length);
    used += length;
}

inline bool isDot(char const* c, size_t length)
{
    return length == 1 && c[0] == '.';
}

inline bool isDotDot(char const* c, size_t length)
{
    return length == 2 && c[0] == '.' && c[1] == '.';
}

// Normalises the path text in place (see KlyPath): the first component stays
// as it is; later "." and empty components are dropped; a ".." removes
// itself and the component before it when that one is an ordinary name and
// not the first component. Components are joined with the platform's
// separator. Returns the new length.
size_t normalizeInPlace(char* text, size_t length)
{
    size_t out = 0;      // bytes written
    size_t count = 0;    // components written
    size_t lastStart = 0; // start of the last written component
    size_t r = 0;
    bool leadingSeparator = length > 0 && KlyPathPD::isSeparator(text[0]);
    for (;;)
    {
        size_t start = r;
        while (r < length && !KlyPathPD::isSeparator(text[r]))
            ++r;
        size_t clen = r - start;
        char const* c = text + start;
        bool write = true;
        if (count != 0)
        {
            if (clen == 0 || isDot(c, clen))
            {
                write = false;
            }
            else if (isDotDot(c, clen) && count >= 2 &&
                     !isDotDot(text + lastStart, out - lastStart))
            {
                // Drop the last component together with its separator.
                out = lastStart - 1;
                --count;
                size_t s = out;
                while (s > 0 && text[s - 1] != kSeparator)
                    --s;
                lastStart = s;
                write = false;
            }
        }
        if (write)
        {
            if (count != 0)
                text[out++] = kSeparator;
            lastStart = out;
            memmove(text + out, c, clen);
            out += clen;
            ++count;
        }
        if (r >= length)
            break;
        ++r;
    }
    if (out == 0 && leadingSeparator)
        text[out++] = kSeparator;
    text[out] = 0;
    return out;
}

String const& emptyString()
{
    static String const s_empty;
    return s_empty;
}

// Splits a normalised path text of `bytes` bytes (terminator excluded) into
// the parent's byte count and the child's first byte. False when the path
// has no parent.
bool splitText(char const* text, size_t bytes, size_t& parentBytes, size_t& childStart)
{
#if defined(_WIN32)
    // The drive is the first two bytes; the last '\' from byte 2 on divides.
    if (bytes + 1 < 4)
        return false;
    size_t i = bytes;
    while (i > 2 && text[i - 1] != '\\')
        --i;
    if (i > 2)
    {
        parentBytes = i - 1;
        childStart = i;
    }
    else
    {
        // No separator after the drive: the child starts at byte 2.
        parentBytes = 2;
        childStart = 2;
    }
    return true;
#else
    if (bytes < 2)
        return false;
    size_t i = bytes;
    while (i > 0 && text[i - 1] != '/')
        --i;
    if (i == 0)
        return false;
    // A '/' at index 0 leaves the root as the parent.
    parentBytes = i - 1 == 0 ? 1 : i - 1;
    childStart = i;
    return true;
#endif
}

} // namespace

KlyPath::KlyPath()
{
    normalize(nullptr, "", false);
}

KlyPath::KlyPath(String const& text)
{
    normalize(nullptr, text.getUTF8(), false);
}

KlyPath::KlyPath(char const* text)
{
    normalize(nullptr, text, false);
}

KlyPath::KlyPath(KlyPath const& parent, String const& child)
{
    normalize(&parent.m_path, child.getUTF8(), false);
}

KlyPath::KlyPath(KlyPath const& parent, char const* child)
{
    normalize(&parent.m_path, child, false);
}

KlyPath::KlyPath(KlyPath const& other) : m_path(other.m_path)
{
}

KlyPath& KlyPath::operator=(KlyPath const& other)
{
    if (this != &other)
        m_path = other.m_path;
    return *this;
}

KlyPath::~KlyPath()
{
}

KlyPath& KlyPath::operator=(String const& text)
{
    normalize(nullptr, text.getUTF8(), false);
    return *this;
}

KlyPath& KlyPath::operator=(char const* text)
{
    normalize(nullptr, text, false);
    return *this;
}

KlyPath& KlyPath::operator+=(String const& child)
{
    appendChild(child.getUTF8());
    return *this;
}

KlyPath& KlyPath::operator+=(char const* child)
{
    appendChild(child);
    return *this;
}

bool KlyPath::toChild(String const& child)
{
    appendChild(child.getUTF8());
    return true;
}

bool KlyPath::toChild(char const* child)
{
    appendChild(child);
    return true;
}

KlyPath& KlyPath::operator+=(KlyPathRange const& range)
{
    toChild(range);
    return *this;
}

bool KlyPath::toChild(KlyPathRange const& range)
{
    if (range.empty())
        return false;
    appendChild(range.front().getUTF8());
    return true;
}

void KlyPath::appendChild(char const* child)
{
    // normalize copies base and child before it replaces the path, so both
    // may refer to this path's own text.
    normalize(&m_path, child, true);
}

void KlyPath::normalize(String const* base, char const* text, bool forceRelative)
{
    if (text == nullptr)
        text = "";
    String ownBase;
    char const* baseText = nullptr;
    if (forceRelative || !KlyPathPD::isAbsolute(text))
    {
        if (base == nullptr)
        {
            KlyPathPD::getBaseDirectory(ownBase);
            base = &ownBase;
        }
        baseText = base->getUTF8();
    }
    size_t textLength = strlen(text);
    size_t baseLength = baseText != nullptr ? strlen(baseText) : 0;
    WorkBuffer buffer(baseLength + 1 + textLength + 1);
    size_t used = 0;
    if (baseText != nullptr)
    {
        put(buffer, used, baseText, baseLength);
        put(buffer, used, &kSeparator, 1);
    }
    put(buffer, used, text, textLength);
    buffer.data()[used] = 0;
    normalizeInPlace(buffer.data(), used);
    if (!m_path.fromUTF8(buffer.data()))
        m_path.clear();
}

void KlyPath::setRaw(char const* text, unsigned bytes)
{
    WorkBuffer buffer(static_cast<size_t>(bytes) + 1);
    size_t used = 0;
    put(buffer, used, text, bytes);
    buffer.data()[used] = 0;
    if (!m_path.fromUTF8(buffer.data()))
        m_path.clear();
}

bool KlyPath::hasParent() const
{
    return m_path.getLength() > KlyPathPD::RootCodePoints;
}

bool KlyPath::toParent()
{
    if (!hasParent())
        return false;
    char const* text = m_path.getUTF8();
    size_t parentBytes = 0;
    size_t childStart = 0;
    if (!splitText(text, strlen(text), parentBytes, childStart))
        return false;
    // Work on a copy: setRaw replaces m_path. When the copy cannot be made
    // the path stays as it is.
    String copy(m_path);
    if (copy.isEmpty())
        return false;
    setRaw(copy.getUTF8(), static_cast<unsigned>(parentBytes));
    return true;
}

void KlyPath::splitChildName(KlyPath& parent, String& child) const
{
    char const* text = m_path.getUTF8();
    size_t bytes = strlen(text);
    size_t parentBytes = 0;
    size_t childStart = 0;
    if (!hasParent() || !splitText(text, bytes, parentBytes, childStart))
    {
        if (&parent != this)
            parent.m_path = m_path;
        child.clear();
        return;
    }
    String copy(m_path);
    if (copy.isEmpty())
    {
        // Out of memory: give nothing rather than read past an empty text.
        child.clear();
        return;
    }
    if (!child.fromUTF8(copy.getUTF8() + childStart))
        child.clear();
    parent.setRaw(copy.getUTF8(), static_cast<unsigned>(parentBytes));
}

void KlyPath::splitChildNameExt(KlyPath& parent, String& name, String& extension) const
{
    extension.clear();
    splitChildName(parent, name);
    if (name.isEmpty())
        return;
    char const* text = name.getUTF8();
    char const* dot = strrchr(text, '.');
    if (dot == nullptr)
        return;
    String whole(name);
    char const* w = whole.getUTF8();
    size_t at = static_cast<size_t>(dot - text);
    if (!extension.fromUTF8(w + at + 1))
        extension.clear();
    // The name is the part before the dot.
    WorkBuffer buffer(at + 1);
    size_t used = 0;
    put(buffer, used, w, at);
    buffer.data()[used] = 0;
    if (!name.fromUTF8(buffer.data()))
        name.clear();
}

bool KlyPath::isValid() const
{
    return !m_path.isEmpty();
}

bool KlyPath::isExisting() const
{
    if (!isValid())
        return false;
    {
        KlyFSOverlayWalk walk;
        for (KlyFSOverlay const* o = walk.first(); o != nullptr; o = o->getNext())
            if (o->isExisting(*this))
                return true;
    }
    return KlyPathPD::isExisting(m_path.getUTF8());
}

bool KlyPath::isFile() const
{
    if (!isValid())
        return false;
    {
        KlyFSOverlayWalk walk;
        for (KlyFSOverlay const* o = walk.first(); o != nullptr; o = o->getNext())
            if (o->isExisting(*this))
                return o->isFile(*this);
    }
    return KlyPathPD::isFile(m_path.getUTF8());
}

bool KlyPath::isDirectory() const
{
    if (!isValid())
        return false;
    {
        KlyFSOverlayWalk walk;
        for (KlyFSOverlay const* o = walk.first(); o != nullptr; o = o->getNext())
            if (o->isExisting(*this))
                return o->isDirectory(*this);
    }
    return KlyPathPD::isDirectory(m_path.getUTF8());
}

bool KlyPath::mkdir() const
{
    if (!isValid())
        return false;
    // Overlays are read-only: the directories are made on the platform's
    // file system, whatever an overlay holds at these paths.
    char const* text = m_path.getUTF8();
    size_t bytes = strlen(text);
    WorkBuffer buffer(bytes + 1);
    if (buffer.size() < bytes + 1)
        return false;
    char* work = buffer.data();
    memcpy(work, text, bytes + 1);
    // Prefixes ending before each separator after the root.
    size_t firstSeparator = 0;
    while (firstSeparator < bytes && work[firstSeparator] != kSeparator)
        ++firstSeparator;
    for (size_t i = firstSeparator + 1; i < bytes; ++i)
    {
        if (work[i] != kSeparator)
            continue;
        work[i] = 0;
        if (!KlyPathPD::isDirectory(work))
        {
            if (KlyPathPD::isExisting(work))
                return false;
            if (!KlyPathPD::makeDirectory(work) && !KlyPathPD::isDirectory(work))
                return false;
        }
        work[i] = kSeparator;
    }
    if (KlyPathPD::isDirectory(work))
        return true;
    if (KlyPathPD::isExisting(work))
        return false;
    return KlyPathPD::makeDirectory(work) || KlyPathPD::isDirectory(work);
}

bool KlyPath::remove() const
{
    if (!isValid())
        return false;
    switch (KlyPathPD::removeTree(m_path.getUTF8()))
    {
    case KlyPathPD::RemoveDone:
        return true;
    case KlyPathPD::RemoveFailed:
        return false;
    case KlyPathPD::RemoveMissing:
        break;
    }
    // Not on disk: fine unless a read-only overlay holds the path.
    KlyFSOverlayWalk walk;
    for (KlyFSOverlay const* o = walk.first(); o != nullptr; o = o->getNext())
        if (o->isExisting(*this))
            return false;
    return true;
}

String& KlyPath::getString(String& out) const
{
    out = m_path;
    return out;
}

// ---------------------------------------------------------------------------
// KlyPathRange

KlyPathRange::KlyPathRange(KlyPath const& directory)
    : m_overlay(nullptr), m_platformTurn(false), m_directory(directory)
{
    start();
}

KlyPathRange::KlyPathRange(KlyPath const& directory, String const& pattern)
    : m_overlay(nullptr), m_platformTurn(false), m_directory(directory), m_pattern(pattern)
{
    start();
}

KlyPathRange::KlyPathRange(String const& directory, String const& pattern)
    : m_overlay(nullptr), m_platformTurn(false), m_directory(directory), m_pattern(pattern)
{
    start();
}

KlyPathRange::KlyPathRange(char const* directory, char const* pattern)
    : m_overlay(nullptr), m_platformTurn(false), m_directory(directory), m_pattern(pattern)
{
    start();
}

KlyPathRange::~KlyPathRange()
{
    m_source.reset();
}

void KlyPathRange::start()
{
    if (!m_directory.isDirectory())
        return;
    {
        KlyFSOverlayWalk walk;
        m_overlay = walk.first();
    }
    m_platformTurn = m_overlay == nullptr;
    openSource();
    settle();
}

void KlyPathRange::openSource()
{
    if (m_overlay != nullptr)
        m_source = m_overlay->opendir(m_directory, m_pattern);
    else if (m_platformTurn)
        m_source = kly::makeUnique<KlyDirectoryRangePD>(m_directory, m_pattern);
    else
        m_source.reset();
}

void KlyPathRange::settle()
{
    while (m_source)
    {
        while (m_source->isValid())
        {
            String const& name = m_source->front();
            char const* n = name.getUTF8();
            bool dots = n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0));
            if (!dots && !name.isEmpty() && !inVisited(name))
                return;
            m_source->popFront();
        }
        // The source is exhausted: move on to the next one.
        if (m_overlay != nullptr)
        {
            if (m_overlay->isExisting(m_directory))
                addVisited(m_overlay);
            KlyFSOverlayWalk walk;
            m_overlay = m_overlay->getNext();
            m_platformTurn = m_overlay == nullptr;
        }
        else
        {
            m_platformTurn = false;
        }
        openSource();
    }
}

bool KlyPathRange::inVisited(String const& name) const
{
    if (m_visited.empty())
        return false;
    KlyPath entry(m_directory);
    entry.toChild(name);
    for (KlyFSOverlay const* overlay : m_visited)
        if (overlay->isExisting(entry))
            return true;
    return false;
}

void KlyPathRange::addVisited(KlyFSOverlay const* overlay)
{
    // Without memory the overlay is not remembered: its entries may then be
    // listed again by a later layer.
    m_visited.tryAppend(overlay);
}

bool KlyPathRange::empty() const
{
    return !m_source || !m_source->isValid();
}

String const& KlyPathRange::front() const
{
    if (empty())
        return emptyString();
    return m_source->front();
}

void KlyPathRange::popFront()
{
    if (empty())
        return;
    m_source->popFront();
    settle();
}
