/*
 * Validates a mapped binary view file once, at construction, and afterwards answers look-ups by
 * index or name straight from its bytes. load() checks the header, reads the block table, then
 * indexes classes and features and checks scenes and views; one failure makes the constructor
 * discard what was gathered. The blocks turn a record number into a file offset, and the entry
 * arrays hold pointers into the file for the name, property and defaults queries. Registration
 * later attaches descriptors to entries, and resolving inherited widget properties relies on them,
 * so it belongs after registration.
 */
#include "KlyBinaryViewFactory.h"

#include <string.h>
#include <new>

#include "KlyAlignedReader.h"
#include "KlyViewFactoryTrace.h"
#include "KlyDisplayManagerTraceChannels.h"
#include "container/KlyString.h"
#include "io/KlyByteReader.h"
#include "memory/KlyMemoryManager.h"

using kly::container::String;
using kly::tracing::TraceServer;
using kly::utils::io::ByteReader;
using namespace kly::viewfactory;

namespace {

// Answer of the class, feature and property name look-ups for an index out of range, so their
// callers get printable text and need no null check.
char const* const NoName = "<noname>";
// Passed to malformed() when the fault concerns a whole block. No class, view, feature or scene
// record can have this number, because their counts stop at 0xFFFF.
uint32_t const NoRecord = 0xFFFFFFFFu;
// The block table starts right behind these bytes; the last two of them, at offset 42, hold its
// entry count.
size_t const HeaderSize = 44;

// The type byte of a block table entry. readBlockTable() passes over entries with other values
// without looking at their count or offset.
enum BlockType
{
    BlockClasses = 0,
    BlockViews = 1,
    BlockFeatures = 3,
    BlockConstants = 4,
    BlockScenes = 6,
    BlockViewNames = 64
};

} // namespace

// With null data the size is forced to 0, so load() refuses it like an empty file. The constructor
// cannot report failure itself; callers have to ask isValid().
KlyBinaryViewFactory::KlyBinaryViewFactory(void const* data, size_t size, uint32_t modelId, SceneCallback const& sceneCallback)
    : m_modelId(modelId),
      m_data(static_cast<unsigned char const*>(data)),
      m_size(data != nullptr ? size : 0),
      m_valid(false),
      m_constants(nullptr),
      m_constantCount(0),
      m_classEntries(nullptr),
      m_classCount(0),
      m_featureEntries(nullptr),
      m_featureCount(0),
      m_sceneCallback(sceneCallback),
      m_instantiatorClass(NoIndex)
{
    if (load())
    {
        m_valid = true;
        // Looked up once the name map is complete and kept for the factory's life; it stays
        // NoIndex when the file has no such class.
        m_instantiatorClass = getWidgetClassIndex("KlyInstantiator");
        emitText(kly::tracing::TraceLevelInfo, "Successfully loaded");
    }
    else
    {
        // Nothing of a refused file is kept.
        release();
    }
}

KlyBinaryViewFactory::~KlyBinaryViewFactory()
{
    release();
    m_sceneCallback = SceneCallback();
}

// Serves both the destructor and a refused load, so it has to cope with half-filled arrays: the
// two counts cover just the entries already constructed, and the memory behind them is raw.
void KlyBinaryViewFactory::release()
{
    // The entries were built with placement new in memory from KlyMemoryManager, so their
    // destructors, which also end the property maps, must be run by hand before the memory goes
    // back.
    for (unsigned i = 0; i < m_classCount; ++i)
        m_classEntries[i].~ClassEntry();
    KlyMemoryManager::freeMem(m_classEntries);
    m_classEntries = nullptr;
    m_classCount = 0;
    for (unsigned i = 0; i < m_featureCount; ++i)
        m_featureEntries[i].~FeatureEntry();
    KlyMemoryManager::freeMem(m_featureEntries);
    m_featureEntries = nullptr;
    m_featureCount = 0;
    m_classNames.clear();
    m_featureNames.clear();
    // True for a refused file. Clearing the blocks matters because getViewCount() and
    // getSceneCount() return the block counts without asking m_valid; they must answer 0 here. An
    // accepted factory comes this way only while being destroyed.
    if (!m_valid)
    {
        m_classes = m_views = m_features = m_scenes = m_viewNames = Block();
        m_constants = nullptr;
        m_constantCount = 0;
    }
}

void KlyBinaryViewFactory::malformed(int block, uint32_t record, char const* field)
{
    // Asked first so that no text is put together when Error traces are off.
    if (!traceOn(kly::tracing::TraceLevelError))
        return;
    String s("[KlyBinaryViewFactory::KlyBinaryViewFactory] malformed view file: block ");
    s.append(static_cast<unsigned>(block));
    if (record != NoRecord)
    {
        s.appendUTF8(", record ");
        s.append(static_cast<unsigned>(record));
    }
    s.appendUTF8(", field ");
    s.appendUTF8(field);
    emit(kly::tracing::TraceLevelError, s);
}

void KlyBinaryViewFactory::noMemory(char const* what)
{
    emitName(kly::tracing::TraceLevelError, "[KlyBinaryViewFactory::KlyBinaryViewFactory] no memory for ", what);
}

// The steps depend on their order: the size check makes the fixed reads at 0, 8 and 42 possible,
// and the block table must be known before records can be located. The first failing step ends the
// load, and each step traces its own failure.
bool KlyBinaryViewFactory::load()
{
    ByteReader file(m_data, m_size);
    // The header needs position + 44 < size.
    if (m_data == nullptr || m_size <= HeaderSize)
    {
        emitText(kly::tracing::TraceLevelError, "Error reading header");
        return false;
    }
    if (memcmp(m_data, "KLYV", 4) != 0)
    {
        emitText(kly::tracing::TraceLevelError, "File is not a Kly view file");
        return false;
    }
    // The mark shows the byte order: a file written in the opposite order yields 0xFFFE here and
    // is refused, since its other numbers would be swapped as well.
    uint16_t bom = 0;
    file.readU16At(8, bom);
    if (bom != 0xFEFF)
    {
        emitText(kly::tracing::TraceLevelError, "File has the wrong endian format.");
        return false;
    }
    if (!readBlockTable())
        return false;
    emitText(kly::tracing::TraceLevelDebug, "[KlyBinaryViewFactory::KlyBinaryViewFactory] reading class hierarchy from file.");
    return indexClasses() && indexFeatures() && checkScenes() && checkViews();
}

// Makes sure the offset array lies inside the file, which lets recordOffset() succeed for every
// index below the count. block.offsets already points behind the base word, hence the step back by
// 4. A block at 100 with 3 records has offsets at 104 and needs the 16 bytes from 100 to 115.
bool KlyBinaryViewFactory::checkOffsets(int type, Block const& block)
{
    ByteReader file(m_data, m_size);
    // The base word and one offset per record.
    if (!file.contains(block.offsets - 4, 4 + 4 * static_cast<uint64_t>(block.count)))
    {
        malformed(type, NoRecord, "record offsets");
        return false;
    }
    return true;
}

// Walks the table behind the header and fills one Block per known type. With fields aligned to 4,
// the first entry has its type at 44, its count at 48 and its offset at 52, and the next entry
// starts at 56.
bool KlyBinaryViewFactory::readBlockTable()
{
    ByteReader file(m_data, m_size);
    uint16_t entries = 0;
    file.readU16At(42, entries);
    KlyAlignedReader r(m_data, m_size);
    r.seek(HeaderSize);
    // The entry count is 16-bit, so even a table that claims far more entries than the file holds
    // ends after at most 65535 rounds.
    for (unsigned e = 0; e < entries; ++e)
    {
        uint8_t type = 0;
        uint32_t count = 0;
        uint32_t offset = 0;
        // Every field sits at the next multiple of 4; an entry that runs past
        // the end is skipped.
        if (!r.bytes().align(4) || !r.readU8(type) || !r.readU32(count) || !r.readU32(offset))
            continue;
        if (traceOn(kly::tracing::TraceLevelDebug))
        {
            String s("Found block ");
            s.append(static_cast<unsigned>(type));
            s.appendUTF8(" at offset ");
            s.append(static_cast<unsigned>(offset));
            emit(kly::tracing::TraceLevelDebug, s);
        }
        Block* block = nullptr;
        char const* twice = nullptr;
        switch (type)
        {
        case BlockClasses: block = &m_classes; twice = "two Widget defaults blocks found"; break;
        case BlockViews: block = &m_views; twice = "two view blocks found"; break;
        case BlockFeatures: block = &m_features; twice = "two feature class blocks found"; break;
        case BlockScenes: block = &m_scenes; twice = "two scene blocks found"; break;
        case BlockViewNames: block = &m_viewNames; twice = "two view name blocks found"; break;
        case BlockConstants:
        {
            // Constants are kept as a plain pointer and count instead of a Block. Only their
            // offset array is checked here; the records behind it are not looked at, and the
            // 16-bit limit on counts does not apply.
            Block constants;
            constants.count = count;
            constants.offsets = static_cast<size_t>(offset) + 4;
            if (!checkOffsets(type, constants))
                return false;
            // A later constant-object block replaces an earlier one.
            m_constants = m_data + offset;
            m_constantCount = count;
            if (traceOn(kly::tracing::TraceLevelDebug))
            {
                String s("[KlyBinaryViewFactory::KlyBinaryViewFactory] ConstantOBjects: ");
                s.append(static_cast<unsigned>(count));
                s.appendUTF8(" at ");
                s.append(static_cast<unsigned>(offset));
                emit(kly::tracing::TraceLevelDebug, s);
            }
            // Leaves the switch and the rest of the round, because block is still null for this
            // type.
            continue;
        }
        default:
            continue;
        }
        // Unlike constants, these blocks may occur only once. A second one would silently change
        // what the indices mean, so the file is refused.
        if (block->present)
        {
            emitText(kly::tracing::TraceLevelError, twice);
            return false;
        }
        // Filled and checked apart from the member, so a member block is marked present only after
        // its offsets and count have passed.
        Block candidate;
        candidate.present = true;
        candidate.count = count;
        candidate.offsets = static_cast<size_t>(offset) + 4;
        // Must come before the base is read below: it proves that the word at offset lies inside
        // the file.
        if (!checkOffsets(type, candidate))
            return false;
        // Class, view, feature and scene indices are 16-bit, 0xFFFF meaning none.
        if (type != BlockViewNames && count > 0xFFFFu)
        {
            malformed(type, NoRecord, "record count");
            return false;
        }
        file.readU32At(offset, candidate.base);
        *block = candidate;
    }
    return true;
}

// A record lies at the block's base plus its own entry in the offset array. The sum is formed in
// 64 bits, so base 0xFFFFFFF0 and value 0x20 give 0x100000010 and do not wrap round to 0x10.
// Success says only that the offset could be read; the caller has to check that the record itself
// is inside the file. An absent block has count 0 and so always answers false.
bool KlyBinaryViewFactory::recordOffset(Block const& block, uint32_t i, uint64_t& out) const
{
    uint32_t value = 0;
    ByteReader file(m_data, m_size);
    if (i >= block.count || !file.readU32At(block.offsets + 4 * static_cast<size_t>(i), value))
        return false;
    out = static_cast<uint64_t>(block.base) + value;
    return true;
}

// Names lie back to back, each with its terminator. From offset 100, the names "ab" and "c" lead
// to 103 and then to next = 105. With count 0 nothing is read and next equals at. next is written
// only on success.
bool KlyBinaryViewFactory::readNames(uint64_t at, unsigned count, uint64_t& next) const
{
    ByteReader file(m_data, m_size);
    for (unsigned k = 0; k < count; ++k)
    {
        char const* text = nullptr;
        size_t length = 0;
        if (!file.textAt(at, text, length))
            return false;
        at += length + 1;
    }
    next = at;
    return true;
}

// Steps over k names without any bounds check, so it may be used only on lists that readNames()
// has accepted and with k below their length.
char const* KlyBinaryViewFactory::nthName(char const* first, unsigned k)
{
    char const* p = first;
    for (unsigned i = 0; i < k; ++i)
        p += strlen(p) + 1;
    return p;
}

// Builds one ClassEntry per record in file order. A record has four 16-bit fields (parent,
// descendants, defaults offset, property count), then the class name, then the names of the
// properties the class adds itself. Each record is checked completely before its entry is built,
// so later records can rely on the entry of their parent.
bool KlyBinaryViewFactory::indexClasses()
{
    // A file without classes is valid; leaving here also avoids an allocation of size 0.
    if (!m_classes.present || m_classes.count == 0)
        return true;
    unsigned count = m_classes.count;
    // The count is at most 0xFFFF, so the product fits 32 bits for any entry smaller than 64 KB.
    m_classEntries = static_cast<ClassEntry*>(KlyMemoryManager::allocMem(static_cast<unsigned>(sizeof(ClassEntry) * count)));
    if (m_classEntries == nullptr)
    {
        noMemory("the widget classes");
        return false;
    }
    ByteReader file(m_data, m_size);
    // Asked once for the whole loop, as it is needed again for every class and every property.
    bool debug = traceOn(kly::tracing::TraceLevelDebug);
    for (unsigned i = 0; i < count; ++i)
    {
        uint64_t at = 0;
        // The result can be ignored: i is below the count and the offset array was checked when
        // the block was read.
        recordOffset(m_classes, i, at);
        uint16_t parent = 0, descendants = 0, defaults = 0, properties = 0;
        if (!file.contains(at, 8))
        {
            malformed(BlockClasses, i, "header");
            return false;
        }
        size_t rec = static_cast<size_t>(at);
        file.readU16At(rec, parent);
        file.readU16At(rec + 2, descendants);
        file.readU16At(rec + 4, defaults);
        file.readU16At(rec + 6, properties);
        // Preorder numbering: the parent comes first and its range holds
        // this class's whole range.
        if (parent != NoIndex && parent >= i)
        {
            malformed(BlockClasses, i, "parent class index");
            return false;
        }
        // Number of the last class in this subtree. If class 0 has 3 descendants its range is 0 to
        // 3; a child 2 claiming 2 descendants would end at 4 and is refused. isKindOf() depends on
        // this nesting.
        uint64_t last = static_cast<uint64_t>(i) + descendants;
        if (last >= count ||
            (parent != NoIndex && last > static_cast<uint64_t>(parent) + m_classEntries[parent].descendants))
        {
            malformed(BlockClasses, i, "descendant count");
            return false;
        }
        // Property counts include the inherited ones, so a class can never have fewer than its
        // parent. With 5 in the parent and 8 here, the record lists 3 names of its own, and they
        // get the indices 5 to 7.
        uint16_t inherited = parent != NoIndex ? m_classEntries[parent].propertyCount : 0;
        if (properties < inherited)
        {
            malformed(BlockClasses, i, "property count");
            return false;
        }
        uint16_t own = static_cast<uint16_t>(properties - inherited);
        uint64_t namesEnd = 0;
        if (!readNames(at + 8, 1, namesEnd))
        {
            malformed(BlockClasses, i, "class name");
            return false;
        }
        uint64_t ownNames = namesEnd;
        if (!readNames(ownNames, own, namesEnd))
        {
            malformed(BlockClasses, i, "property name");
            return false;
        }
        // The defaults offset counts from behind the 8 header bytes: in a record at 1000 the value
        // 40 means 1048. At least one byte of the stream has to lie inside the file.
        if (at + 8 + defaults >= m_size)
        {
            malformed(BlockClasses, i, "defaults offset");
            return false;
        }
        ClassEntry* entry = new (&m_classEntries[i]) ClassEntry();
        // Raised right after construction and before anything that can fail, so that release()
        // destroys this entry too, and never one that was not constructed.
        m_classCount = i + 1;
        entry->name = reinterpret_cast<char const*>(m_data + rec + 8);
        entry->ownNames = reinterpret_cast<char const*>(m_data + ownNames);
        entry->defaults = m_data + rec + 8 + defaults;
        entry->parent = parent;
        entry->descendants = descendants;
        entry->propertyCount = properties;
        entry->ownCount = own;
        entry->descriptor = nullptr;
        // A duplicate class name maps to its last class.
        if (!m_classNames.insert(entry->name, static_cast<uint16_t>(i)))
        {
            noMemory("the class names");
            return false;
        }
        if (debug)
        {
            String s("[KlyBinaryViewFactory::KlyBinaryViewFactory] Class ");
            s.append(i);
            s.appendUTF8(" = ");
            s.appendUTF8(entry->name);
            emit(kly::tracing::TraceLevelDebug, s);
        }
        char const* name = entry->ownNames;
        for (unsigned k = 0; k < own; ++k)
        {
            // The map stores the index within the full property list, inherited ones included,
            // whereas a search in place yields only a position among the own names.
            // findOwnProperty() evens this out.
            uint16_t index = static_cast<uint16_t>(inherited + k);
            // A few names are searched in place; longer lists get a map.
            if (own > SmallNameCount && !entry->properties.insert(name, index))
            {
                noMemory("the property names");
                return false;
            }
            if (debug)
            {
                String s("[KlyBinaryViewFactory::KlyBinaryViewFactory]   property:");
                s.append(static_cast<unsigned>(index));
                s.appendUTF8(": ");
                s.appendUTF8(name);
                emit(kly::tracing::TraceLevelDebug, s);
            }
            name += strlen(name) + 1;
        }
    }
    return true;
}

// The counterpart of indexClasses() for feature classes. They have no parent, so a record has only
// two 16-bit fields, the defaults offset counts from behind those 4 bytes, and a property's index
// is simply its position in the list.
bool KlyBinaryViewFactory::indexFeatures()
{
    if (!m_features.present || m_features.count == 0)
        return true;
    unsigned count = m_features.count;
    m_featureEntries = static_cast<FeatureEntry*>(KlyMemoryManager::allocMem(static_cast<unsigned>(sizeof(FeatureEntry) * count)));
    if (m_featureEntries == nullptr)
    {
        noMemory("the feature classes");
        return false;
    }
    ByteReader file(m_data, m_size);
    bool debug = traceOn(kly::tracing::TraceLevelDebug);
    for (unsigned i = 0; i < count; ++i)
    {
        uint64_t at = 0;
        recordOffset(m_features, i, at);
        uint16_t defaults = 0, properties = 0;
        if (!file.contains(at, 4))
        {
            malformed(BlockFeatures, i, "header");
            return false;
        }
        size_t rec = static_cast<size_t>(at);
        file.readU16At(rec, defaults);
        file.readU16At(rec + 2, properties);
        uint64_t next = 0;
        if (!readNames(at + 4, 1, next))
        {
            malformed(BlockFeatures, i, "feature class name");
            return false;
        }
        uint64_t names = next;
        if (!readNames(names, properties, next))
        {
            malformed(BlockFeatures, i, "property name");
            return false;
        }
        if (at + 4 + defaults >= m_size)
        {
            malformed(BlockFeatures, i, "defaults offset");
            return false;
        }
        FeatureEntry* entry = new (&m_featureEntries[i]) FeatureEntry();
        // As with the classes, the count follows each construction at once, which keeps release()
        // correct when a later insert or record fails.
        m_featureCount = i + 1;
        entry->name = reinterpret_cast<char const*>(m_data + rec + 4);
        entry->propertyNames = reinterpret_cast<char const*>(m_data + names);
        entry->defaults = m_data + rec + 4 + defaults;
        entry->propertyCount = properties;
        entry->descriptor = nullptr;
        if (!m_featureNames.insert(entry->name, static_cast<uint16_t>(i)))
        {
            noMemory("the feature class names");
            return false;
        }
        if (debug)
        {
            String s("[KlyBinaryViewFactory::KlyBinaryViewFactory] FeatureClass ");
            s.append(i);
            s.appendUTF8(" = ");
            s.appendUTF8(entry->name);
            emit(kly::tracing::TraceLevelDebug, s);
        }
        char const* name = entry->propertyNames;
        for (unsigned k = 0; k < properties; ++k)
        {
            if (properties > SmallNameCount && !entry->properties.insert(name, static_cast<uint16_t>(k)))
            {
                noMemory("the property names");
                return false;
            }
            if (debug)
            {
                String s("[KlyBinaryViewFactory::KlyBinaryViewFactory]   property:");
                s.append(k);
                s.appendUTF8(": ");
                s.appendUTF8(name);
                emit(kly::tracing::TraceLevelDebug, s);
            }
            name += strlen(name) + 1;
        }
    }
    return true;
}

// Scenes get no entry array; the check here is what lets getSceneName() and getSceneStream() read
// the file later without checks of their own. A record is a 16-bit stream offset followed by the
// scene's name.
bool KlyBinaryViewFactory::checkScenes()
{
    ByteReader file(m_data, m_size);
    for (uint32_t i = 0; m_scenes.present && i < m_scenes.count; ++i)
    {
        uint64_t at = 0;
        recordOffset(m_scenes, i, at);
        uint16_t stream = 0;
        uint64_t next = 0;
        if (!file.contains(at, 2))
        {
            malformed(BlockScenes, i, "header");
            return false;
        }
        file.readU16At(static_cast<size_t>(at), stream);
        if (!readNames(at + 2, 1, next))
        {
            malformed(BlockScenes, i, "scene name");
            return false;
        }
        // Here the offset counts from the start of the record, not from behind its header as for
        // the defaults.
        if (at + stream >= m_size)
        {
            malformed(BlockScenes, i, "stream offset");
            return false;
        }
    }
    return true;
}

// Parses each view record once and drops the result. This finds a bad record while loading;
// getViewRecord() parses again on demand.
bool KlyBinaryViewFactory::checkViews()
{
    for (uint32_t i = 0; m_views.present && i < m_views.count; ++i)
    {
        uint64_t at = 0;
        recordOffset(m_views, i, at);
        KlyViewRecord view;
        // Stands in the trace unless parse() names another field.
        char const* field = "header";
        if (!view.parse(m_data, m_size, at, field))
        {
            malformed(BlockViews, i, field);
            return false;
        }
    }
    return true;
}

// Look-ups.

bool KlyBinaryViewFactory::isKindOf(uint16_t classIndex, uint16_t baseIndex)
{
    // In preorder a descendant never has a lower number than its base, so a smaller index settles
    // the question at once.
    if (baseIndex == NoIndex || classIndex < baseIndex || baseIndex >= m_classCount || classIndex >= m_classCount)
        return false;
    // The subtree of a class is one unbroken run of numbers. If class 1 has one descendant its run
    // is 1 to 2, so class 2 is a kind of 1 and class 3 is not. A class is also a kind of itself.
    return classIndex <= static_cast<unsigned>(baseIndex) + m_classEntries[baseIndex].descendants;
}

// The pointer leads into the mapped file and lives only as long as the file does. Null stands for
// an unknown id or an invalid factory.
void const* KlyBinaryViewFactory::getView(uint16_t viewId)
{
    uint64_t at = 0;
    if (!m_valid || !recordOffset(m_views, viewId, at))
        return nullptr;
    return m_data + at;
}

bool KlyBinaryViewFactory::getViewRecord(uint16_t viewId, KlyViewRecord& out) const
{
    uint64_t at = 0;
    char const* field = nullptr;
    if (!m_valid || !recordOffset(m_views, viewId, at))
        return false;
    return out.parse(m_data, m_size, at, field);
}

char const* KlyBinaryViewFactory::getSceneName(unsigned i) const
{
    uint64_t at = 0;
    if (!m_valid || !recordOffset(m_scenes, i, at))
        return nullptr;
    // The name starts behind the 16-bit stream offset.
    return reinterpret_cast<char const*>(m_data + at + 2);
}

unsigned char const* KlyBinaryViewFactory::getSceneStream(unsigned i) const
{
    uint64_t at = 0;
    uint16_t offset = 0;
    if (!m_valid || !recordOffset(m_scenes, i, at))
        return nullptr;
    ByteReader(m_data, m_size).readU16At(static_cast<size_t>(at), offset);
    // For a scene record at 200 with the value 20 the stream starts at 220; checkScenes() has made
    // sure that this lies inside the file.
    return m_data + at + offset;
}

// Needs no look at m_valid: a refused file leaves a class count of 0, so every index is out of
// range. The same holds for the other getters that compare with the class or feature count.
unsigned char const* KlyBinaryViewFactory::getClassDefaults(uint16_t classIndex) const
{
    return classIndex < m_classCount ? m_classEntries[classIndex].defaults : nullptr;
}

unsigned char const* KlyBinaryViewFactory::getFeatureClassDefaults(uint16_t featureClassIndex) const
{
    return featureClassIndex < m_featureCount ? m_featureEntries[featureClassIndex].defaults : nullptr;
}

uint16_t KlyBinaryViewFactory::getParentClass(uint16_t classIndex) const
{
    return classIndex < m_classCount ? m_classEntries[classIndex].parent : NoIndex;
}

uint16_t KlyBinaryViewFactory::getDescendantCount(uint16_t classIndex) const
{
    return classIndex < m_classCount ? m_classEntries[classIndex].descendants : 0;
}

uint16_t KlyBinaryViewFactory::getPropertyCount(uint16_t classIndex) const
{
    return classIndex < m_classCount ? m_classEntries[classIndex].propertyCount : 0;
}

uint16_t KlyBinaryViewFactory::getFeaturePropertyCount(uint16_t featureClassIndex) const
{
    return featureClassIndex < m_featureCount ? m_featureEntries[featureClassIndex].propertyCount : 0;
}

FeatureDescriptor const* KlyBinaryViewFactory::getFeatureDescriptor(uint16_t featureClassIndex) const
{
    return featureClassIndex < m_featureCount ? m_featureEntries[featureClassIndex].descriptor : nullptr;
}

// Goes by the name map and answers NoIndex for a null or unknown name, a value that the
// index-based getters in turn treat as out of range.
uint16_t KlyBinaryViewFactory::getWidgetClassIndex(char const* className)
{
    if (className == nullptr)
        return NoIndex;
    uint16_t const* found = m_classNames.find(className);
    return found != nullptr ? *found : NoIndex;
}

uint16_t KlyBinaryViewFactory::getFeatureClassIndex(char const* featureClassName)
{
    if (featureClassName == nullptr)
        return NoIndex;
    uint16_t const* found = m_featureNames.find(featureClassName);
    return found != nullptr ? *found : NoIndex;
}

// Answers the descriptor of the class itself or else of its nearest registered ancestor in the
// file. getRegisteredDescriptor() is the one that looks at the class alone.
WidgetTypeDescriptor const* KlyBinaryViewFactory::getWidgetDescriptor(uint16_t classIndex)
{
    // Parents come before their children, so the walk ends within the
    // class count.
    unsigned c = classIndex;
    for (unsigned steps = 0; c < m_classCount && steps <= m_classCount; ++steps)
    {
        if (m_classEntries[c].descriptor != nullptr)
            return m_classEntries[c].descriptor;
        // A root has the parent NoIndex, which is never below the class count and so ends the
        // loop.
        c = m_classEntries[c].parent;
    }
    return nullptr;
}

char const* KlyBinaryViewFactory::getWidgetClassName(uint16_t classIndex)
{
    return classIndex < m_classCount ? m_classEntries[classIndex].name : NoName;
}

char const* KlyBinaryViewFactory::getFeatureClassName(uint16_t featureClassIndex)
{
    return featureClassIndex < m_featureCount ? m_featureEntries[featureClassIndex].name : NoName;
}

char const* KlyBinaryViewFactory::getFeaturePropertyName(uint16_t featureClassIndex, uint16_t propertyIndex)
{
    if (featureClassIndex >= m_featureCount || propertyIndex >= m_featureEntries[featureClassIndex].propertyCount)
        return NoName;
    return nthName(m_featureEntries[featureClassIndex].propertyNames, propertyIndex);
}

// Climbs to the class that introduced the property, since each record lists only its own names. If
// the parent has 9 properties and this class 12, index 10 is the own name at position 1, while
// index 4 is looked for in the parent.
char const* KlyBinaryViewFactory::getWidgetPropertyName(uint16_t classIndex, uint16_t propertyIndex)
{
    if (classIndex >= m_classCount || propertyIndex >= m_classEntries[classIndex].propertyCount)
        return NoName;
    unsigned c = classIndex;
    for (unsigned steps = 0; c < m_classCount && steps <= m_classCount; ++steps)
    {
        ClassEntry const& entry = m_classEntries[c];
        unsigned inherited = entry.parent != NoIndex ? m_classEntries[entry.parent].propertyCount : 0;
        if (propertyIndex >= inherited)
            return nthName(entry.ownNames, propertyIndex - inherited);
        c = entry.parent;
    }
    return NoName;
}

// Registration.

void KlyBinaryViewFactory::registerWidgets(WidgetTypeDescriptor const* descriptors, unsigned count)
{
    // A null array registers nothing.
    for (unsigned i = 0; descriptors != nullptr && i < count; ++i)
    {
        WidgetTypeDescriptor const& d = descriptors[i];
        if (d.name == nullptr)
        {
            emitNumber(kly::tracing::TraceLevelError,
                       "[KlyBinaryViewFactory::registerWidgets] Widget type descriptor is incomplete at index ", i);
            continue;
        }
        for (unsigned c = 0; c < m_classCount; ++c)
        {
            if (strcmp(m_classEntries[c].name, d.name) != 0)
                continue;
            if (m_classEntries[c].descriptor == nullptr)
            {
                // Keeps the address of the caller's element, not a copy, so the array has to stay
                // in place for as long as the factory hands out descriptors. The first
                // registration stays; a further one for the same class is only traced. A
                // descriptor whose name is not in the file is passed over without a trace.
                m_classEntries[c].descriptor = &d;
                if (traceOn(kly::tracing::TraceLevelDebug))
                {
                    String s("[KlyBinaryViewFactory::registerWidgets] Widget type ");
                    s.appendUTF8(d.name);
                    s.appendUTF8(" registered.");
                    emit(kly::tracing::TraceLevelDebug, s);
                }
            }
            else if (traceOn(kly::tracing::TraceLevelError))
            {
                String s("[KlyBinaryViewFactory::registerWidgets] Widget type ");
                s.appendUTF8(d.name);
                s.appendUTF8(" defined twice.");
                emit(kly::tracing::TraceLevelError, s);
            }
            break;
        }
    }
}

// Works like registerWidgets() on the feature entries and likewise keeps pointers into the
// caller's array.
void KlyBinaryViewFactory::registerWidgetFeatures(FeatureDescriptor const* descriptors, unsigned count)
{
    for (unsigned i = 0; descriptors != nullptr && i < count; ++i)
    {
        FeatureDescriptor const& d = descriptors[i];
        if (d.name == nullptr)
        {
            emitNumber(kly::tracing::TraceLevelError,
                       "[KlyBinaryViewFactory::registerWidgetFeatures] Widget type descriptor is incomplete at index ", i);
            continue;
        }
        for (unsigned c = 0; c < m_featureCount; ++c)
        {
            if (strcmp(m_featureEntries[c].name, d.name) != 0)
                continue;
            if (m_featureEntries[c].descriptor == nullptr)
            {
                m_featureEntries[c].descriptor = &d;
                if (traceOn(kly::tracing::TraceLevelDebug))
                {
                    String s("[KlyBinaryViewFactory::registerWidgetFeatures] Widget type ");
                    s.appendUTF8(d.name);
                    s.appendUTF8(" registered.");
                    emit(kly::tracing::TraceLevelDebug, s);
                }
            }
            else if (traceOn(kly::tracing::TraceLevelError))
            {
                String s("[KlyBinaryViewFactory::registerWidgetFeatures] Widget type ");
                s.appendUTF8(d.name);
                s.appendUTF8(" defined twice.");
                emit(kly::tracing::TraceLevelError, s);
            }
            break;
        }
    }
}

// Property resolution.

uint16_t KlyBinaryViewFactory::findInNames(char const* names, unsigned count, NameMap const& map, char const* name)
{
    // Must use the same limit as the indexing loops: they fill the map only for lists above
    // SmallNameCount, and for shorter ones it is empty.
    if (count > SmallNameCount)
    {
        uint16_t const* found = map.find(name);
        return found != nullptr ? *found : NoIndex;
    }
    // Like the map, a name given twice answers its last position.
    uint16_t found = NoIndex;
    char const* p = names;
    for (unsigned k = 0; k < count; ++k)
    {
        // The search does not stop at a match, so that a later equal name can still take over.
        if (strcmp(p, name) == 0)
            found = static_cast<uint16_t>(k);
        p += strlen(p) + 1;
    }
    return found;
}

// Answers an index into the full property list of the class. The map already holds that index and
// is returned as it is; a position found in place is shifted by the inherited count. With 12
// properties, 3 of them own, position 1 becomes 12 - 3 + 1 = 10. classIndex must be below the
// class count, as it is not checked here.
uint16_t KlyBinaryViewFactory::findOwnProperty(uint16_t classIndex, char const* name) const
{
    ClassEntry const& entry = m_classEntries[classIndex];
    uint16_t k = findInNames(entry.ownNames, entry.ownCount, entry.properties, name);
    if (k == NoIndex || entry.ownCount > SmallNameCount)
        return k;
    return static_cast<uint16_t>(entry.propertyCount - entry.ownCount + k);
}

// Writes both indices of ref in every case. When only the property is unknown, typeIndex still
// holds the class found and propertyIndex is NoIndex.
bool KlyBinaryViewFactory::resolveWidgetProperty(PropertyRef& ref)
{
    uint16_t type = getWidgetClassIndex(ref.typeName);
    if (type == NoIndex)
    {
        ref.typeIndex = NoIndex;
        ref.propertyIndex = NoIndex;
        emitName(kly::tracing::TraceLevelError, "[KlyBinaryViewFactory::resolveProperty] failed to resolve widget type: ", ref.typeName);
        emitName(kly::tracing::TraceLevelError, "[KlyBinaryViewFactory::resolveProperty] failed to resolve widget property: ", ref.propertyName);
        return false;
    }
    ref.typeIndex = type;
    emitNumber(kly::tracing::TraceLevelDebug, "[KlyBinaryViewFactory::resolveProperty] successfully resolved widget type: ", type);
    uint16_t property = NoIndex;
    if (ref.propertyName != nullptr)
    {
        // Search the class's own names; a class with a descriptor of its own
        // continues with the class its base type names, one without with its
        // parent in the file, so that the own properties of every class in
        // between are seen. Libraries may name each other as base: the walk
        // is bounded by the class count.
        unsigned c = type;
        for (unsigned steps = 0; c < m_classCount && steps <= m_classCount; ++steps)
        {
            property = findOwnProperty(static_cast<uint16_t>(c), ref.propertyName);
            if (property != NoIndex)
                break;
            WidgetTypeDescriptor const* own = m_classEntries[c].descriptor;
            if (own == nullptr)
            {
                // With no descriptor on this class or on any ancestor the search ends, even if a
                // parent in the file lists the name. Before registration, therefore, only a
                // class's own properties resolve.
                if (getWidgetDescriptor(static_cast<uint16_t>(c)) == nullptr)
                    break;
                c = m_classEntries[c].parent;
                continue;
            }
            if (own->baseType == nullptr)
                break;
            // A base type that is not in this file gives NoIndex, which ends the loop with the
            // property unresolved.
            c = getWidgetClassIndex(own->baseType);
        }
    }
    ref.propertyIndex = property;
    if (property == NoIndex)
    {
        emitName(kly::tracing::TraceLevelError, "[KlyBinaryViewFactory::resolveProperty] failed to resolve widget property: ", ref.propertyName);
        return false;
    }
    emitNumber(kly::tracing::TraceLevelDebug, "[KlyBinaryViewFactory::resolveProperty] successfully resolved widget property: ", property);
    return true;
}

// Goes on after a failure, so one call fills every reference it can and traces each one it cannot.
// The result is true only if all were resolved, which includes a null array or a count of 0.
bool KlyBinaryViewFactory::resolveProperties(PropertyRef* references, unsigned count)
{
    bool all = true;
    for (unsigned i = 0; references != nullptr && i < count; ++i)
    {
        if (!resolveWidgetProperty(references[i]))
        {
            all = false;
            emitNumber(kly::tracing::TraceLevelError, "[KlyBinaryViewFactory::resolveProperties] failed to resolve property ref No. ", i);
        }
    }
    return all;
}

// Needs no registered descriptors and no walk, since all names of a feature class are in its own
// entry. The position found is the final index.
bool KlyBinaryViewFactory::resolveFeatureProperty(PropertyRef& ref)
{
    uint16_t type = getFeatureClassIndex(ref.typeName);
    if (type == NoIndex)
    {
        ref.typeIndex = NoIndex;
        ref.propertyIndex = NoIndex;
        emitName(kly::tracing::TraceLevelError, "[KlyBinaryViewFactory::resolveFeatureProperty] failed to resolve feature type: ", ref.typeName);
        emitName(kly::tracing::TraceLevelError, "[KlyBinaryViewFactory::resolveFeatureProperty] failed to resolve feature property: ", ref.propertyName);
        return false;
    }
    ref.typeIndex = type;
    emitNumber(kly::tracing::TraceLevelDebug, "[KlyBinaryViewFactory::resolveFeatureProperty] successfully resolved feature type: ", type);
    uint16_t property = NoIndex;
    if (ref.propertyName != nullptr)
    {
        FeatureEntry const& entry = m_featureEntries[type];
        property = findInNames(entry.propertyNames, entry.propertyCount, entry.properties, ref.propertyName);
    }
    ref.propertyIndex = property;
    if (property == NoIndex)
    {
        emitName(kly::tracing::TraceLevelError, "[KlyBinaryViewFactory::resolveFeatureProperty] failed to resolve feature property: ", ref.propertyName);
        return false;
    }
    emitNumber(kly::tracing::TraceLevelDebug, "[KlyBinaryViewFactory::resolveFeatureProperty] successfully resolved feature property: ", property);
    return true;
}

// Treats failures, a null array and a count of 0 just as resolveProperties() does.
bool KlyBinaryViewFactory::resolveFeatureProperties(PropertyRef* references, unsigned count)
{
    bool all = true;
    for (unsigned i = 0; references != nullptr && i < count; ++i)
    {
        if (!resolveFeatureProperty(references[i]))
        {
            all = false;
            emitNumber(kly::tracing::TraceLevelError, "[KlyBinaryViewFactory::resolveFeatureProperties] failed to resolve property ref No. ", i);
        }
    }
    return all;
}
