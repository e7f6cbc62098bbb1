// Loads a whole datapool through the datapool object: the input carries a
// declaration image and one or two value-file images. The first value file
// goes in with the declaration through loadFromMemory; when the input asks
// for it, the declaration and both value files are also written to a scratch
// folder and loaded the way the core plug-in does (loadDeclaration,
// loadValues, init, loadContextValues). Each loaded datapool is then used
// through its interfaces: selection observers, variant and language
// switches to every id the value files name, the names, the declaration
// text, the lists of available languages and variants, reads and writes of
// the items every context reaches (whole items, list elements, streams,
// windows), the commit, update and fetch cycle; then it is unloaded and
// destroyed. Afterwards nothing may be mapped, no resource reference may be
// outstanding and the memory manager must hold what it held before.
//
// Input layout:
//   byte 0     flags: bit 0 also load through files, bit 1 keep the size
//              words of the images as given, bit 2 keep the value files'
//              declaration identity as given
//   byte 1     context id of the script context that loadFromMemory gets
//   bytes 2-5  declaration length, little-endian (clamped to what follows)
//   bytes 6-9  first value file's length, likewise
//   the rest   the second value file (none when empty)
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "KlyActionInterpreter.h"
#include "KlyCoreContext.h"
#include "KlyDatapool.h"
#include "KlyDatapoolAccessImpl.h"
#include "KlyTypeManagerImpl.h"
#include "container/KlyString.h"
#include "dp_fuzz_support.h"
#include "memory/KlyMemoryManager.h"
#include "params/KlyParameterStack.h"
#include "report/KlyReport.h"
#include "types/KlyType.h"
#include "types/KlyTypeIds.h"

using dpfuzz::rd32;

namespace {

typedef KlyDatapoolStatus S;

unsigned const InputHeader = 10;
uint32_t const FlagFiles = 1;
uint32_t const FlagKeepSizes = 2;
uint32_t const FlagKeepIdentity = 4;
// Bounds on the work one input may cause.
unsigned const MaxContexts = 4;
unsigned const MaxItems = 48;
unsigned const MaxIds = 6;
unsigned const MaxListItems = 4;

unsigned g_sink = 0;

// Counts the references of every resource value but the null one, which
// the model's resourcer ignores in addRef and removeRef as well (the
// datapool never takes a reference of it, a resource handle releases it).
class ResourceCounter : public KlyTypeResourceMgr
{
public:
    ResourceCounter() : m_outstanding(0), m_overReleased(false) {}
    KlyResourceValue getResource(unsigned handle) override { return addRef(handle + 1000u); }
    void setResolver(Resolver const&) override {}
    KlyResourceValue addRef(KlyResourceValue value) override
    {
        if (value != 0)
        {
            ++m_refs[value];
            ++m_outstanding;
        }
        return value;
    }
    void removeRef(KlyResourceValue value) override
    {
        if (value == 0)
            return;
        if (--m_refs[value] < 0)
            m_overReleased = true;
        --m_outstanding;
    }
    bool isSameResource(KlyResourceValue a, KlyResourceValue b) override { return a == b; }
    KlyResourceValue nullResource() override { return 0; }

    long outstanding() const { return m_outstanding; }
    bool overReleased() const { return m_overReleased; }

private:
    std::map<KlyResourceValue, long> m_refs;
    long m_outstanding;
    bool m_overReleased;
};

struct Types
{
    Types()
    {
        dpfuzz::dropReports();
        tm.setResourceManager("image", &resources);
        dpfuzz::addFunctionType(tm);
        dpfuzz::addAlias(tm);
    }
    KlyTypeManagerImpl tm;
    ResourceCounter resources;
};

Types& types()
{
    static Types t;
    return t;
}

// A core runtime's script side. Its interpreter reads a script as a tiny
// program: no bytes fail; otherwise byte 0 names a type (0 to 11) whose
// value, taken from the bytes that follow, is pushed as the script's
// result (texts up to the end of the script).
class FuzzCoreContext : public KlyCoreContext, public KlyActionInterpreter
{
public:
    FuzzCoreContext(KlyTypeManager& types, uint16_t user) : m_stack(types), m_environment(types)
    {
        userId = user;
        contextId = static_cast<uint16_t>(user | KlyDpIndexForm);
        actionInterpreter = this;
        typeManager = &types;
    }

    bool resolvePlaceholder(uint32_t, KlyParameterStackImpl&) override { return false; }
    void execute(KlyChunkData const&, uint32_t, KlyPlaceholderResolver*, KlyCoreContext*) override {}
    bool execute(uint8_t const* code, uint32_t count, KlyPlaceholderResolver*, KlyCoreContext*) override
    {
        if (count == 0)
            return false;
        unsigned type = code[0] % 12;
        if (type == KLY_TYPE_STRING)
        {
            std::string text(reinterpret_cast<char const*>(code + 1), count - 1);
            m_stack.Scalar_PushValue(type, text.c_str(), static_cast<unsigned>(text.size() + 1));
            return true;
        }
        uint8_t value[8] = {0};
        memcpy(value, code + 1, count - 1 < 8 ? count - 1 : 8);
        // The stack takes a number at its width only.
        unsigned const widths[4] = {1, 2, 4, 8};
        for (unsigned w : widths)
        {
            if (m_stack.Scalar_PushValue(type, value, w))
                break;
        }
        return true;
    }
    KlyParameterStackImpl& operandStack() override { return m_stack; }
    KlyParameterStackImpl& environmentStack() override { return m_environment; }

private:
    KlyParameterStackImpl m_stack;
    KlyParameterStackImpl m_environment;
};

// Calls back into the datapool, which observers may do.
struct ObserverProbe
{
    KlyDatapool* dp;
    unsigned context;
    uint32_t group;
    void onSwitch()
    {
        uint32_t v = 0;
        g_sink += static_cast<unsigned>(dp->getVariant(context, group, v)) + v;
        g_sink += static_cast<unsigned>(dp->getLanguage(context, group, v)) + v;
    }
};

void addUnique(std::vector<uint32_t>& list, uint32_t value)
{
    for (uint32_t v : list)
        if (v == value)
            return;
    if (list.size() < MaxIds)
        list.push_back(value);
}

// The groups, variant ids and language ids that a value file's set tables
// name, read with bounds checks.
struct Ids
{
    std::vector<uint32_t> groups;
    std::vector<uint32_t> variants;
    std::vector<uint32_t> languages;

    void collect(std::vector<uint8_t> const& file)
    {
        if (file.size() < DpCore::ValueHeaderSize)
            return;
        uint32_t n = rd32(&file[48]);
        uint32_t const tables[3] = {rd32(&file[56]), rd32(&file[60]), rd32(&file[72])};
        for (uint32_t k = 0; k < n && k < 8; ++k)
        {
            for (unsigned t = 0; t < 3; ++t)
            {
                uint64_t at = static_cast<uint64_t>(tables[t]) + 4ull * k;
                if (at + 4 > file.size())
                    continue;
                uint32_t v = rd32(&file[at]);
                if (t == 0)
                    addUnique(groups, v > 255 ? KlyDatapool::DefaultGroup : v);
                else
                    addUnique(t == 1 ? variants : languages, v);
            }
        }
    }
};

// A source of stream bytes taken from the input.
struct ByteSource
{
    uint8_t const* bytes;
    size_t size;
    size_t pos;
    unsigned read(bool& end, void* destination, unsigned count)
    {
        unsigned n = 0;
        while (n < count && pos < size)
            static_cast<uint8_t*>(destination)[n++] = bytes[pos++];
        end = pos >= size;
        return n;
    }
};

unsigned sinkBytes(bool last, void const* source, unsigned count)
{
    g_sink += count + (last ? 1u : 0u) + (count > 0 ? *static_cast<uint8_t const*>(source) : 0u);
    return count;
}

KlyType const* followTypedefs(KlyType const* type)
{
    for (unsigned hops = 0; type != nullptr && type->getClass() == KlyType::classTypedef && hops < 16; ++hops)
        type = static_cast<KlyTypeTypedef const*>(type)->getBaseType();
    return type;
}

// Width in bytes of a number type, 0 for everything else.
unsigned numberWidth(KlyType const* type)
{
    type = followTypedefs(type);
    if (type == nullptr || type->getClass() != KlyType::classBase)
        return 0;
    switch (type->getTypeId())
    {
    case KLY_TYPE_BOOL:
    case KLY_TYPE_UINT8:
    case KLY_TYPE_INT8:
        return 1;
    case KLY_TYPE_UINT16:
    case KLY_TYPE_INT16:
        return 2;
    case KLY_TYPE_UINT32:
    case KLY_TYPE_INT32:
    case KLY_TYPE_FLOAT:
    case KLY_TYPE_COLOR:
    case KLY_TYPE_DP_ID:
        return 4;
    case KLY_TYPE_UINT64:
    case KLY_TYPE_INT64:
    case KLY_TYPE_DOUBLE:
        return 8;
    default:
        return 0;
    }
}

bool isString(KlyType const* type)
{
    type = followTypedefs(type);
    return type != nullptr && type->getTypeId() == KLY_TYPE_STRING;
}

bool isResource(KlyType const* type)
{
    type = followTypedefs(type);
    return type != nullptr && type->getClass() == KlyType::classResource;
}

// One loaded datapool and what the input lets the exercise reach.
struct Exercise
{
    KlyDatapool& dp;
    KlyDatapoolAccessImpl& access;
    KlyTypeManager& tm;
    Ids const& ids;
    ByteSource stream;

    // Reads (and, when the context may, changes) one whole item.
    void scalar(unsigned word, uint32_t item, unsigned typeId, KlyType const* type)
    {
        if (isResource(type))
        {
            KlyResourceHandle handle;
            g_sink += static_cast<unsigned>(access.readObject(word, item, typeId, &handle));
            g_sink += static_cast<unsigned>(access.writeObject(word, item, typeId, &handle));
            return;
        }
        if (isString(type))
        {
            kly::container::String text;
            g_sink += static_cast<unsigned>(access.readObject(word, item, typeId, &text)) + text.getSize();
            unsigned size = 0;
            g_sink += static_cast<unsigned>(access.getValueSize(word, item, typeId, size)) + size;
            char small[4];
            g_sink += static_cast<unsigned>(access.readValue(word, item, typeId, small, sizeof(small)));
            g_sink += static_cast<unsigned>(access.readToStream(word, item, typeId, KlyDpStreamWriter(&sinkBytes)));
            text.appendUTF8("+");
            g_sink += static_cast<unsigned>(access.writeObject(word, item, typeId, &text));
            g_sink += static_cast<unsigned>(access.writeFromStream(
                word, item, typeId, KlyDpStreamReader(&stream, &ByteSource::read)));
            return;
        }
        uint8_t buffer[16] = {0};
        S st = access.readValue(word, item, typeId, buffer, sizeof(buffer));
        g_sink += static_cast<unsigned>(st) + buffer[0];
        unsigned width = numberWidth(type);
        g_sink += static_cast<unsigned>(access.readToStream(word, item, typeId, KlyDpStreamWriter(&sinkBytes)));
        if (width != 0)
        {
            // The same value again (no change), then a changed one.
            g_sink += static_cast<unsigned>(access.writeValue(word, item, typeId, buffer, width));
            buffer[0] ^= 1;
            g_sink += static_cast<unsigned>(access.writeValue(word, item, typeId, buffer, width));
            g_sink += static_cast<unsigned>(access.writeFromStream(
                word, item, typeId, KlyDpStreamReader(&stream, &ByteSource::read)));
        }
        g_sink += static_cast<unsigned>(access.execute(word, item, typeId));
    }

    // Reads one element of a list.
    void readElement(unsigned word, uint32_t item, unsigned index, unsigned elementId, KlyType const* element)
    {
        if (isResource(element))
        {
            KlyResourceHandle handle;
            g_sink += static_cast<unsigned>(access.readListElementObject(word, item, index, elementId, &handle));
            return;
        }
        if (isString(element))
        {
            kly::container::String text;
            g_sink += static_cast<unsigned>(access.readListElementObject(word, item, index, elementId, &text));
            unsigned size = 0;
            g_sink += static_cast<unsigned>(access.getListElementSize(word, item, index, elementId, size)) + size;
        }
        else
        {
            uint8_t buffer[16] = {0};
            g_sink += static_cast<unsigned>(
                access.readListElementValue(word, item, index, elementId, buffer, sizeof(buffer)));
        }
        g_sink += static_cast<unsigned>(
            access.readListElementToStream(word, item, index, elementId, KlyDpStreamWriter(&sinkBytes)));
        g_sink += static_cast<unsigned>(access.executeListElement(word, item, index, elementId));
    }

    void list(unsigned word, uint32_t item, KlyType const* elementType)
    {
        unsigned elementId = elementType->getTypeId();
        unsigned length = 0;
        if (access.getListLength(word, item, length) != S::OK)
            length = 0;
        unsigned const at[3] = {0, length > 0 ? length - 1 : 0, length};
        for (unsigned index : at)
            readElement(word, item, index, elementId, elementType);
        if (access.core().kindOf(item) == DpCore::KindWindowedList)
        {
            unsigned start = 0;
            unsigned count = 0;
            g_sink += static_cast<unsigned>(access.setListLength(word, item, length + 3));
            g_sink += static_cast<unsigned>(access.setListWindow(word, item, 0, 0, 2));
            g_sink += static_cast<unsigned>(access.setListWindow(word, item, 1, length, 2));
            g_sink += static_cast<unsigned>(access.getListWindow(word, item, 1, start, count)) + start + count;
            g_sink += static_cast<unsigned>(access.enumerateListWindows(
                word, item, KlyDpWindowCallback::fromCallable([](unsigned w, unsigned s, unsigned c) {
                    g_sink += w + s + c;
                })));
        }
        // Changes, where the context may make them: append, insert and write
        // (by value and from the stream), then removals at both ends.
        unsigned width = numberWidth(elementType);
        uint8_t zero[8] = {0};
        S added = S::Unknown;
        S inserted = S::Unknown;
        if (isString(elementType))
        {
            kly::container::String text("fuzz");
            added = access.appendListElementObject(word, item, elementId, &text);
            inserted = access.insertListElementObject(word, item, 0, elementId, &text);
            g_sink += static_cast<unsigned>(access.writeListElementObject(word, item, 0, elementId, &text));
        }
        else if (width != 0)
        {
            added = access.appendListElementValue(word, item, elementId, zero, width);
            inserted = access.insertListElementValue(word, item, 0, elementId, zero, width);
            g_sink += static_cast<unsigned>(access.writeListElementValue(word, item, 0, elementId, zero, width));
        }
        g_sink += static_cast<unsigned>(added) + static_cast<unsigned>(inserted);
        g_sink += static_cast<unsigned>(access.writeListElementFromStream(
            word, item, 0, elementId, KlyDpStreamReader(&stream, &ByteSource::read)));
        g_sink += static_cast<unsigned>(access.appendListElementFromStream(
            word, item, elementId, KlyDpStreamReader(&stream, &ByteSource::read)));
        g_sink += static_cast<unsigned>(access.removeListElement(word, item, 0, 1));
        g_sink += static_cast<unsigned>(access.removeListElement(word, item, length, 2));
    }

    void item(unsigned word, uint32_t item, uint32_t next)
    {
        unsigned asNamed = 0;
        unsigned typeId = 0;
        g_sink += static_cast<unsigned>(access.getType(word, item, asNamed, false)) + asNamed;
        if (access.getType(word, item, typeId, true) != S::OK)
            return;
        kly::container::String contextName;
        kly::container::String itemName;
        g_sink += static_cast<unsigned>(access.getNames(word, item, contextName, itemName)) + itemName.getSize();
        g_sink += static_cast<unsigned>(access.observe(word, item));
        KlyType const* type = followTypedefs(tm.getType(typeId));
        if (type != nullptr && type->getClass() == KlyType::classList)
        {
            KlyType const* element = static_cast<KlyTypeList const*>(type)->getElementType();
            if (element != nullptr)
                list(word, item, element);
        }
        else
            scalar(word, item, typeId, type);
        // A reference item read as the reference.
        uint32_t words[2] = {0, 0};
        g_sink += static_cast<unsigned>(access.readValue(word, item, KLY_TYPE_DP_ID, words, 4));
        g_sink += static_cast<unsigned>(access.readValue(word, item, 44, words, 8));
        g_sink += static_cast<unsigned>(access.assign(word, item, next));
    }

    // Every item the context reads or writes, by index.
    std::vector<uint32_t> itemsOf(unsigned word)
    {
        std::vector<uint32_t> items;
        auto collect = [&items](unsigned, unsigned index) {
            if (items.size() < MaxItems)
                items.push_back(index);
        };
        g_sink += static_cast<unsigned>(
            access.enumerateItems(word, true, true, KlyDpEnumerateCallback::fromCallable(collect)));
        return items;
    }

    void items(unsigned word)
    {
        std::vector<uint32_t> list = itemsOf(word);
        for (size_t k = 0; k < list.size(); ++k)
            item(word, list[k], list[(k + 1) % list.size()]);
        // The same items by the context's external ids.
        for (size_t k = 0; k < list.size() && k < 8; ++k)
        {
            uint8_t buffer[16];
            g_sink += static_cast<unsigned>(
                access.readValue(word & 0xFF, list[k], KLY_TYPE_INT32, buffer, sizeof(buffer)));
        }
    }

    // What the switches loaded: every item read once more.
    void reload(unsigned word)
    {
        for (uint32_t i : itemsOf(word))
        {
            unsigned typeId = 0;
            if (access.getType(word, i, typeId, true) != S::OK)
                continue;
            KlyType const* type = followTypedefs(tm.getType(typeId));
            unsigned length = 0;
            if (type != nullptr && type->getClass() == KlyType::classList)
            {
                KlyType const* element = static_cast<KlyTypeList const*>(type)->getElementType();
                if (access.getListLength(word, i, length) == S::OK && length > 0 && element != nullptr)
                    readElement(word, i, length - 1, element->getTypeId(), element);
            }
            else if (isResource(type))
            {
                KlyResourceHandle handle;
                g_sink += static_cast<unsigned>(access.readObject(word, i, typeId, &handle));
            }
            else if (isString(type))
            {
                kly::container::String text;
                g_sink += static_cast<unsigned>(access.readObject(word, i, typeId, &text)) + text.getSize();
            }
            else
            {
                uint8_t buffer[16] = {0};
                g_sink += static_cast<unsigned>(access.readValue(word, i, typeId, buffer, sizeof(buffer)));
            }
        }
    }

    void cycle(unsigned word)
    {
        g_sink += static_cast<unsigned>(access.commit(word));
        g_sink += static_cast<unsigned>(access.update(word));
        g_sink += static_cast<unsigned>(access.fetch(word, KlyDpFetchCallback::fromCallable(
                                                               [](uint32_t const* items, unsigned n) {
                                                                   for (unsigned k = 0; k < n; ++k)
                                                                       g_sink += items[k];
                                                               })));
        g_sink += static_cast<unsigned>(access.trigger(word));
    }

    // Lists of what is available into the context's list items (and into
    // items that are no lists or do not exist).
    void lists(unsigned word, uint32_t group)
    {
        std::vector<uint32_t> targets;
        for (uint32_t i : itemsOf(word))
        {
            if (targets.size() < MaxListItems && access.core().kindOf(i) == DpCore::KindList)
                targets.push_back(i);
        }
        targets.push_back(0);
        targets.push_back(0xFFFFFu);
        for (uint32_t target : targets)
        {
            g_sink += static_cast<unsigned>(dp.listLanguageTexts(word, group, target));
            g_sink += static_cast<unsigned>(dp.listLanguageNames2(word, group, target));
            g_sink += static_cast<unsigned>(dp.listVariantIds(word, group, target));
            g_sink += static_cast<unsigned>(dp.listLanguageNames3(word, group, target));
            g_sink += static_cast<unsigned>(dp.listLanguageIds(word, group, target));
        }
    }

    void names()
    {
        char big[64];
        char small[3];
        for (uint32_t v : ids.variants)
        {
            g_sink += static_cast<unsigned>(dp.getVariantName1(v, big, sizeof(big)));
            g_sink += static_cast<unsigned>(dp.getVariantName2(v, small, sizeof(small)));
        }
        for (uint32_t l : ids.languages)
        {
            g_sink += static_cast<unsigned>(dp.getLanguageName1(l, big, sizeof(big)));
            g_sink += static_cast<unsigned>(dp.getLanguageName2(l, small, sizeof(small)));
            g_sink += static_cast<unsigned>(dp.getLanguageName3(l, big, sizeof(big)));
        }
        char text[256];
        g_sink += static_cast<unsigned>(dp.getDeclarationText(text, sizeof(text)));
        g_sink += static_cast<unsigned>(dp.getDeclarationText(small, 1));
    }

    // Every group: its lists, then a switch to every variant and language
    // that the value files name, and back; then the items again.
    void selections(unsigned id)
    {
        unsigned word = id | KlyDpIndexForm;
        std::vector<uint32_t> groups = ids.groups;
        addUnique(groups, 0);
        for (uint32_t group : groups)
        {
            uint32_t variant = 0;
            uint32_t language = 0;
            bool hasVariant = dp.getVariant(id, group, variant) == S::OK;
            bool hasLanguage = dp.getLanguage(id, group, language) == S::OK;
            lists(word, group);
            for (uint32_t v : ids.variants)
                g_sink += static_cast<unsigned>(dp.setVariant(id, group, v));
            for (uint32_t l : ids.languages)
                g_sink += static_cast<unsigned>(dp.setLanguage(id, group, l));
            // The current value loads nothing.
            if (hasVariant)
                g_sink += static_cast<unsigned>(dp.setVariant(id, group, variant));
            if (hasLanguage)
            {
                g_sink += static_cast<unsigned>(dp.setLanguage(id, group, language));
                g_sink += static_cast<unsigned>(dp.setLanguage(id, group, language));
            }
        }
        reload(word);
    }

    void run(bool selectionsToo)
    {
        DpCore const& core = access.core();
        unsigned contexts = core.contextCount() < MaxContexts ? core.contextCount() : MaxContexts;
        ObserverProbe probes[MaxContexts];
        for (unsigned c = 0; c < contexts; ++c)
        {
            unsigned id = core.contextId(c);
            probes[c] = ObserverProbe{&dp, id, ids.groups.empty() ? 0 : ids.groups[0]};
            g_sink += static_cast<unsigned>(dp.addSelectionObserver(
                &probes[c], id, probes[c].group, KlyDpSelectionCallback(&probes[c], &ObserverProbe::onSwitch)));
        }
        names();
        for (unsigned c = 0; c < contexts; ++c)
        {
            unsigned word = core.contextId(c) | KlyDpIndexForm;
            items(word);
            cycle(word);
        }
        for (unsigned c = 0; c < contexts; ++c)
            cycle(core.contextId(c) | KlyDpIndexForm);
        if (selectionsToo)
        {
            for (unsigned c = 0; c < contexts; ++c)
                selections(core.contextId(c));
        }
        for (unsigned c = 0; c < contexts; ++c)
        {
            g_sink += static_cast<unsigned>(dp.checkContext(core.contextId(c)));
            g_sink += static_cast<unsigned>(dp.removeSelectionObserver(&probes[c]));
        }
        g_sink += static_cast<unsigned>(dp.checkContext(0xFFFF));
        g_sink += static_cast<unsigned>(dp.setLanguage(0xFFFF, 0, 0));
    }
};

// Unload leaves no declaration behind and no file mapped.
void unloadAndCheck(KlyDatapool& dp, KlyDatapoolAccessImpl& access)
{
    dp.unload();
    if (access.core().isLoaded() || dp.fileTable().mappedCount() != 0)
        __builtin_trap();
    uint32_t v = 0;
    if (access.readValue(0x100, 0, KLY_TYPE_UINT32, &v, sizeof(v)) != S::Unknown)
        __builtin_trap();
}

void memoryRoad(std::vector<uint8_t> const& bdf, std::vector<uint8_t> const& bvf, unsigned userId, Ids const& ids,
                ByteSource const& stream)
{
    Types& t = types();
    KlyDatapoolAccessImpl access;
    KlyDebugDatabase debug;
    FuzzCoreContext script(t.tm, static_cast<uint16_t>(userId));
    KlyDatapool dp(&access, &debug);
    dp.setTypeManager(&t.tm);
    S st = dp.loadFromMemory(&script, bdf.empty() ? nullptr : bdf.data(), static_cast<uint32_t>(bdf.size()),
                             bvf.empty() ? nullptr : bvf.data(), static_cast<uint32_t>(bvf.size()));
    if (st != S::OK)
    {
        // Nothing of a failed load stays.
        if (dp.isDeclarationLoaded() || access.core().isLoaded() || dp.fileTable().hasMemoryImage())
            __builtin_trap();
        return;
    }
    Exercise e{dp, access, t.tm, ids, stream};
    e.run(true);
    unloadAndCheck(dp, access);
}

// A scratch folder for the file road, removed at exit.
struct Folder
{
    Folder()
    {
        char const* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        path = std::string(base) + "/kly_dp_object_fuzz_XXXXXX";
        if (mkdtemp(&path[0]) == nullptr)
            path.clear();
    }
    ~Folder()
    {
        if (path.empty())
            return;
        for (char const* name : {"/model.bdf", "/one.bvf", "/two.bvf"})
            unlink((path + name).c_str());
        rmdir(path.c_str());
    }
    bool write(char const* name, std::vector<uint8_t> const& bytes) const
    {
        FILE* f = fopen((path + name).c_str(), "wb");
        if (f == nullptr)
            return false;
        bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        return fclose(f) == 0 && ok;
    }
    std::string path;
};

void fileRoad(std::vector<uint8_t> const& bdf, std::vector<uint8_t> const& one, std::vector<uint8_t> const& two,
              Ids const& ids, ByteSource const& stream)
{
    static Folder folder;
    if (folder.path.empty() || !folder.write("/model.bdf", bdf) || !folder.write("/one.bvf", one) ||
        !folder.write("/two.bvf", two))
        return;
    Types& t = types();
    KlyDatapoolAccessImpl access;
    KlyDebugDatabase debug;
    KlyDatapool dp(&access, &debug);
    dp.setTypeManager(&t.tm);
    if (dp.loadDeclaration((folder.path + "/model.bdf").c_str()) != S::OK)
        return;
    // The second registration of a path and a missing file change nothing.
    for (char const* name : {"/one.bvf", "/two.bvf", "/one.bvf", "/missing.bvf"})
        g_sink += static_cast<unsigned>(dp.loadValues((folder.path + name).c_str()));
    if (dp.init() != S::OK)
        return;
    DpCore const& core = access.core();
    unsigned contexts = core.contextCount() < MaxContexts ? core.contextCount() : MaxContexts;
    std::vector<FuzzCoreContext*> scripts;
    for (unsigned c = 0; c < contexts; ++c)
    {
        scripts.push_back(new FuzzCoreContext(t.tm, static_cast<uint16_t>(core.contextId(c))));
        access.setScriptContext(core.contextId(c) | KlyDpIndexForm, scripts.back());
        g_sink += static_cast<unsigned>(dp.loadContextValues(core.contextId(c)));
    }
    g_sink += static_cast<unsigned>(dp.loadPartition(contexts > 0 ? core.contextId(0) : 0, "none.bpf"));
    Exercise e{dp, access, t.tm, ids, stream};
    e.run(true);
    unloadAndCheck(dp, access);
    for (FuzzCoreContext* s : scripts)
        delete s;
}

// The image's size word set to its length (unless the input keeps it) and,
// for value files, the declaration's identity.
std::vector<uint8_t> image(uint8_t const* data, size_t size, unsigned header, bool keepSize,
                           std::vector<uint8_t> const* declaration)
{
    std::vector<uint8_t> out(data, data + size);
    uint32_t n = static_cast<uint32_t>(size);
    if (!keepSize && size >= header)
        memcpy(&out[40], &n, 4);
    if (declaration != nullptr && size >= 32 && declaration->size() >= 32)
        memcpy(&out[16], declaration->data() + 16, 16);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < InputHeader || size > (1u << 20))
        return 0;
    Types& t = types();
    uint32_t flags = data[0];
    unsigned userId = data[1];
    size_t rest = size - InputHeader;
    size_t bdfSize = rd32(data + 2);
    if (bdfSize > rest)
        bdfSize = rest;
    size_t oneSize = rd32(data + 6);
    if (oneSize > rest - bdfSize)
        oneSize = rest - bdfSize;
    uint8_t const* p = data + InputHeader;
    bool keepSizes = (flags & FlagKeepSizes) != 0;
    std::vector<uint8_t> bdf = image(p, bdfSize, DpCore::HeaderSize, keepSizes, nullptr);
    std::vector<uint8_t> const* identity = (flags & FlagKeepIdentity) != 0 ? nullptr : &bdf;
    std::vector<uint8_t> one = image(p + bdfSize, oneSize, DpCore::ValueHeaderSize, keepSizes, identity);
    std::vector<uint8_t> two =
        image(p + bdfSize + oneSize, rest - bdfSize - oneSize, DpCore::ValueHeaderSize, keepSizes, identity);
    Ids ids;
    ids.collect(one);
    ids.collect(two);
    // Stream values come from the tail of the input.
    ByteSource stream{data + size - (rest < 16 ? rest : 16), rest < 16 ? rest : 16, 0};

    unsigned long long before = KlyMemoryManager::getSysMemSize();
    memoryRoad(bdf, one, userId, ids, stream);
    if ((flags & FlagFiles) != 0)
        fileRoad(bdf, one, two, ids, stream);
    if (KlyMemoryManager::getSysMemSize() != before)
        __builtin_trap();  // the datapool kept memory after its destruction
    if (t.resources.outstanding() != 0 || t.resources.overReleased())
        __builtin_trap();  // a resource reference leaked or was released twice
    return 0;
}
