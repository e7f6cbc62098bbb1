/*
 * Keeps track of registered value files and the variant and language chosen per context and group,
 * and loads the value sets that match through the access object. The order is type manager,
 * declaration, value files, then init(), which builds the selection table from the files
 * registered so far; loadFromMemory() does all of it in one call. Files are mapped on demand and
 * unmapped once no value refers into them. The shared state is guarded by m_mutex, and selection
 * observers are called only after it is released.
 */
#include "KlyDatapool.h"
#include "KlyDatapoolAccessImpl.h"

#include <new>
#include <string.h>

#include "DpFileHeader.h"
#include "KlyCoreContext.h"
#include "container/KlyString.h"
#include "memory/KlyGrowArray.h"
#include "memory/KlyMemoryManager.h"
#include "report/KlyReport.h"
#include "types/KlyTypeIds.h"

// One value set of a registered value file.
struct KlyDatapool::ValueSet
{
    uint32_t group;     // 0 to 255, or the default group
    uint32_t variant;   // meaningful when hasVariant
    uint32_t language;  // meaningful when hasLanguage
    bool hasVariant;
    bool hasLanguage;
    char* variantName[2];   // owned texts, null = none
    char* languageName[3];
};

// One registered value file.
struct KlyDatapool::Route
{
    uint32_t context;  // 0xFFFF: every context
    uint8_t file;      // file number while mapped, else 255
    char* path;        // owned
    uint32_t setCount;
    ValueSet* sets;
};

// The current choice for one group within a context. NoSelection in variant or language means that
// no set of the group carries one, or that the caller selected that value.
struct KlyDatapool::Triple
{
    uint32_t group;
    uint32_t variant;
    uint32_t language;
};

// The groups of one context. Only the first groupCount triples are filled in; the array is
// allocated for one triple per value set, so it can be longer than that.
struct KlyDatapool::Selection
{
    uint8_t context;
    uint32_t groupCount;
    Triple* triples;
};

// Copies of the observer callbacks that are due, collected under the mutex
// and called after it was released.
class KlyDatapool::PendingCalls
{
public:
    PendingCalls() {}
    PendingCalls(PendingCalls const&) = delete;
    PendingCalls& operator=(PendingCalls const&) = delete;

    // False when memory runs out (that observer is not called).
    bool add(KlyDpSelectionCallback const& callback) { return m_calls.tryAppend(callback); }

    // Works on copies, so an observer that is removed after the collection but before this call is
    // still called once more.
    void run() const
    {
        for (KlyDpSelectionCallback const& call : m_calls)
            call();
    }

private:
    kly::memory::GrowArray<KlyDpSelectionCallback> m_calls;
};

namespace {

uint32_t const kAllContexts = kly_dp::kEveryContext;
// The word of a set table that means "no entry". It is also what SetTables::at() answers when a
// word cannot be read, so a failed read looks like an absent one.
uint32_t const kNoText = 0xFFFFFFFFu;

// The declared item count; 0 without a declaration.
uint32_t declaredItems(uint8_t const* declaration, uint32_t size)
{
    kly_dp::DeclarationHeader h;
    return declaration != nullptr && kly_dp::readDeclarationHeader(declaration, size, h) ? h.itemCount : 0;
}

void report(char const* prefix, char const* path)
{
    KlyReportMsg r(KlyReportMsgData::MsgTypeError);
    r.sender.appendUTF8("KlyDatapool");
    r.text.appendUTF8(prefix);
    if (path != nullptr)
        r.text.appendUTF8(path);
}

// The copy belongs to the caller and is released with KlyMemoryManager::freeMem. Null means that
// memory ran out, or that the text with its terminator does not fit the allocator's 32-bit size.
char* copyText(char const* text)
{
    size_t n = strlen(text) + 1;
    if (n > 0xFFFFFFFFu)
        return nullptr;
    char* copy = static_cast<char*>(KlyMemoryManager::allocMem(static_cast<unsigned>(n)));
    if (copy != nullptr)
        memcpy(copy, text, n);
    return copy;
}

// Copies a NUL-terminated text into the caller's buffer. A buffer that is
// too small gets an empty text and the answer Unknown.
KlyDatapoolStatus copyOut(char const* text, char* buffer, unsigned bufferSize)
{
    if (buffer == nullptr || bufferSize == 0)
        return KlyDatapoolStatus::Unknown;
    // Terminating the buffer before the remaining checks lets both later failures leave an empty
    // text. For example, "abc" needs 4 bytes, so a buffer of 3 ends up empty, not cut to "ab".
    buffer[0] = 0;
    if (text == nullptr)
        return KlyDatapoolStatus::Unknown;
    size_t n = strlen(text) + 1;
    if (n > bufferSize)
        return KlyDatapoolStatus::Unknown;
    memcpy(buffer, text, n);
    return KlyDatapoolStatus::OK;
}

using namespace kly_dp;  // the set table names

// A value file's set tables, checked against the file's size.
class SetTables
{
public:
    SetTables(uint8_t const* image, uint32_t size) : m_image(image), m_size(size), m_valid(true)
    {
        kly_dp::ValueHeader header;
        if (!kly_dp::readValueHeader(image, size, header))
        {
            // With a zeroed header the set count is 0, so the loops below have harmless numbers to
            // work with and the object reports itself invalid.
            memset(&header, 0, sizeof header);
            m_valid = false;
        }
        m_context = header.context;
        m_count = header.setCount;
        m_textArea = header.textArea;
        for (unsigned t = 0; t < SetTableCount; ++t)
        {
            // The sum is made in 64 bits so that a huge offset cannot wrap. A table at 0xFFFFFFFC
            // with 2 sets ends at 0x100000004 and is rejected; in 32 bits it would end at 4 and
            // pass.
            m_tables[t] = header.setTables[t];
            if (static_cast<uint64_t>(m_tables[t]) + 4ull * m_count > size)
                m_valid = false;
        }
        // Every name must be a terminated text inside the file.
        for (uint32_t s = 0; m_valid && s < m_count; ++s)
        {
            for (unsigned t = TableVariantName1; t <= TableLanguageName3; ++t)
            {
                // This table lies between the name tables but holds ids, which must not be
                // followed as text offsets.
                if (t == TableLanguage)
                    continue;
                bool bad = false;
                text(static_cast<SetTable>(t), s, bad);
                if (bad)
                    m_valid = false;
            }
        }
    }

    bool valid() const { return m_valid; }
    uint32_t context() const { return m_context; }
    uint32_t count() const { return m_count; }
    // A word of a table the constructor found inside the file.
    uint32_t at(SetTable table, uint32_t set) const
    {
        // Stays kNoText when the read fails.
        uint32_t w = kNoText;
        kly::utils::io::ByteReader(m_image, m_size).readU32At(static_cast<size_t>(m_tables[table] + 4ull * set), w);
        return w;
    }
    bool exists(SetTable table, uint32_t set) const { return at(table, set) != kNoText; }

    // The text of a name word, null when there is none.
    char const* text(SetTable table, uint32_t set, bool& bad) const
    {
        uint32_t w = at(table, set);
        if (w == kNoText)
            return nullptr;
        // Name words are offsets from the start of the text area, added in 64 bits. On failure bad
        // is set, but it is never reset here, so one flag can serve several calls in a row.
        char const* name = nullptr;
        size_t length = 0;
        if (!kly::utils::io::ByteReader(m_image, m_size).textAt(static_cast<uint64_t>(m_textArea) + w, name, length))
        {
            bad = true;
            return nullptr;
        }
        return name;
    }

private:
    uint8_t const* m_image;
    uint32_t m_size;
    uint32_t m_context;
    uint32_t m_count;
    uint32_t m_textArea;
    uint32_t m_tables[SetTableCount];
    bool m_valid;
};

} // namespace

KlyDatapool::KlyDatapool(KlyDatapoolAccessImpl* access, KlyDebugDatabase* debugDatabase)
    : m_access(access), m_debug(debugDatabase), m_typeManager(nullptr), m_declaration(nullptr),
      m_declarationSize(0), m_usage(m_files.usageCallback()), m_selection(nullptr), m_selectionCount(0)
{
}

// unload() drops the values, routes and name tables but leaves the observers, the selection table
// and the declaration in place, so these go here. The declaration is closed after that, because
// m_declaration points into its file. The access object and the debug database are not deleted.
KlyDatapool::~KlyDatapool()
{
    unload();
    m_observers.clear();
    freeSelection();
    m_declarationFile.close();
    m_declaration = nullptr;
    m_files.setMemoryImage(nullptr, 0);
    m_files.unmapAll();
}

// --- Shell -------------------------------------------------------------------

bool KlyDatapool::setTypeManager(KlyTypeManager* typeManager)
{
    if (typeManager == nullptr)
        return false;
    // Has to happen before loadDeclaration() or loadFromMemory(); both refuse to work without a
    // type manager.
    KlyUserspaceMutexLock lock(m_mutex);
    m_typeManager = typeManager;
    return true;
}

bool KlyDatapool::isDeclarationLoaded() const
{
    KlyUserspaceMutexLock lock(m_mutex);
    return m_access != nullptr && m_declaration != nullptr;
}

bool KlyDatapool::hasDeclaredItems() const
{
    KlyUserspaceMutexLock lock(m_mutex);
    return declaredItems(m_declaration, m_declarationSize) > 0;
}

// Builds the selection table from the routes known at this moment, so value files are registered
// first; a file added later takes no part in the table until it is built again. Without a
// declaration there is nothing to build and the answer is still OK.
KlyDatapoolStatus KlyDatapool::init()
{
    KlyUserspaceMutexLock lock(m_mutex);
    if (m_access == nullptr)
        return KlyDatapoolStatus::Unknown;
    if (m_declaration == nullptr)
        return KlyDatapoolStatus::OK;
    return buildSelection();
}

KlyDatapoolStatus KlyDatapool::loadDeclaration(char const* path)
{
    KlyUserspaceMutexLock lock(m_mutex);
    // Only one declaration can be held: a second load is refused while m_declaration is set.
    if (m_typeManager == nullptr || m_access == nullptr || m_declaration != nullptr)
        return KlyDatapoolStatus::Unknown;
    // With a null path nothing is opened, and the load goes on only if m_declarationFile is ready
    // already.
    if (path != nullptr)
        m_declarationFile.open(path);
    if (!m_declarationFile.isReady() ||
        !KlyDatapoolFileTable::checkDeclarationHeader(m_declarationFile.data(), m_declarationFile.size()))
    {
        m_declarationFile.close();
        report("Could not load BDF file: ", path);
        return KlyDatapoolStatus::Unknown;
    }
    // The header has passed its check by now; the access object reads the content. m_declaration
    // is set only after both succeed, so a failed load leaves the datapool without a declaration
    // and the call can be repeated.
    if (m_access->loadDeclaration(m_declarationFile.data(), m_declarationFile.size(), m_typeManager, m_debug) !=
        KlyDatapoolStatus::OK)
    {
        report("Invalid BDF file: ", path);
        m_declarationFile.close();
        return KlyDatapoolStatus::Unknown;
    }
    // Points into the file's data, so m_declarationFile has to stay open for as long as this
    // pointer is used.
    m_declaration = m_declarationFile.data();
    m_declarationSize = m_declarationFile.size();
    return KlyDatapoolStatus::OK;
}

KlyDatapoolStatus KlyDatapool::loadPartition(unsigned contextId, char const* path)
{
    (void)path;
    KlyUserspaceMutexLock lock(m_mutex);
    // This test comes before the one for the context, so without declared items even a bad context
    // id is answered with Unknown and not with InvalidContext.
    if (m_access == nullptr || declaredItems(m_declaration, m_declarationSize) == 0)
        return KlyDatapoolStatus::Unknown;
    if (contextId >= 0xFFFF)
        return KlyDatapoolStatus::InvalidContext;
    return KlyDatapoolStatus::OK;
}

KlyDatapoolStatus KlyDatapool::setRouteFirst(unsigned contextWord, uint32_t item, uint32_t value)
{
    (void)item, (void)value;
    return checkRoute(contextWord);
}

KlyDatapoolStatus KlyDatapool::setRouteSecond(unsigned contextWord, uint32_t item, uint32_t value)
{
    (void)item, (void)value;
    return checkRoute(contextWord);
}

// Asks the access object only: the declaration it holds may come from a
// file or from memory.
KlyDatapoolStatus KlyDatapool::checkRoute(unsigned contextWord)
{
    uint8_t identity[16];
    if (m_access == nullptr || m_access->getDeclarationId(identity) == 0)
        return KlyDatapoolStatus::Unknown;
    // The enumeration runs with an empty callback and is used for its answer alone: InvalidContext
    // tells that the declaration does not know the context. Any other result counts as a valid
    // route.
    if (contextWord >= 0xFFFF ||
        m_access->enumerateItems(contextWord, false, false, KlyDpEnumerateCallback()) ==
            KlyDatapoolStatus::InvalidContext)
        return KlyDatapoolStatus::InvalidContext;
    return KlyDatapoolStatus::OK;
}

KlyDatapoolStatus KlyDatapool::loadValues(char const* path)
{
    KlyUserspaceMutexLock lock(m_mutex);
    return registerValueFile(path);
}

unsigned KlyDatapool::valueFileCount() const
{
    KlyUserspaceMutexLock lock(m_mutex);
    // Counts registered files, mapped or not. A file that registerValueFile() passed over, such as
    // one with a different fingerprint, is not included although loadValues() answered OK.
    return static_cast<unsigned>(m_routes.size());
}

bool KlyDatapool::unload()
{
    KlyUserspaceMutexLock lock(m_mutex);
    // A running script executes byte code inside a mapped value file: the
    // values cannot be cleared nor the files unmapped until it has ended.
    if (m_access != nullptr && m_access->core().isScriptRunning())
        return false;
    // The values go first: read-only values refer into the mapped files.
    if (m_access != nullptr)
        m_access->unloadDeclaration();
    // Unmaps files whatever their usage count says, which is allowed only because the values that
    // referred into them are gone.
    releaseFiles(false);
    // The name tables hold pointers to texts owned by the routes, so they are emptied before
    // freeRoutes() frees those texts.
    clearNameTables();
    freeRoutes();
    return true;
}

KlyDatapoolStatus KlyDatapool::loadFromMemory(KlyCoreContext* scriptContext, uint8_t const* declaration,
                                              uint32_t declarationSize, uint8_t const* values,
                                              uint32_t valuesSize)
{
    // Declared outside the locked block because loadContextValues() needs it afterwards. That call
    // takes the mutex itself and runs observers, so it has to come after the block.
    unsigned contextId;
    {
        KlyUserspaceMutexLock lock(m_mutex);
        if (m_access == nullptr || m_debug == nullptr || m_typeManager == nullptr || scriptContext == nullptr ||
            m_declaration != nullptr)
            return KlyDatapoolStatus::Unknown;
        if (!KlyDatapoolFileTable::checkDeclarationHeader(declaration, declarationSize))
            return KlyDatapoolStatus::Unknown;
        if (!KlyDatapoolFileTable::checkValueHeader(values, valuesSize))
            return KlyDatapoolStatus::Unknown;
        // Must be set before the registration: registerValueFile() does nothing without a
        // declaration, and it compares the value file's fingerprint with this one.
        m_declaration = declaration;
        m_declarationSize = declarationSize;
        m_files.setMemoryImage(values, valuesSize);
        contextId = scriptContext->getUserId();
        // The declaration is read before the selection table is built: the
        // table needs the declaration's contexts.
        bool declared = false;
        bool ok = registerValueFile("") == KlyDatapoolStatus::OK;
        if (ok)
        {
            // Remembered separately from ok because a later step can still fail, and only a
            // declaration that was really taken in may be unloaded again below.
            declared =
                m_access->loadDeclaration(declaration, declarationSize, m_typeManager, m_debug) == KlyDatapoolStatus::OK;
            ok = declared;
        }
        ok = ok && buildSelection() == KlyDatapoolStatus::OK;
        ok = ok && m_access->setScriptContext(contextId, scriptContext) == KlyDatapoolStatus::OK;
        if (!ok)
        {
            // Nothing of a failed load stays: the caller may drop the images.
            if (declared)
                m_access->unloadDeclaration();
            releaseFiles(false);
            clearNameTables();
            freeRoutes();
            freeSelection();
            m_files.setMemoryImage(nullptr, 0);
            m_declaration = nullptr;
            m_declarationSize = 0;
            return KlyDatapoolStatus::Unknown;
        }
    }
    // The caller sees a single failure code: an InvalidContext, as for user id 0xFFFF, becomes
    // Unknown.
    return loadContextValues(contextId) == KlyDatapoolStatus::OK ? KlyDatapoolStatus::OK
                                                                 : KlyDatapoolStatus::Unknown;
}

// --- Registration and the selection table --------------------------------------

bool KlyDatapool::servesContext(uint32_t fileContext, unsigned contextId)
{
    // Only the low 16 bits count, unless the file serves every context. A file context of 0x20003
    // therefore serves context 3 and no other.
    return fileContext == kAllContexts || (fileContext & 0xFFFF) == (contextId & 0xFFFF);
}

// Reads a file's set tables into a route; the values themselves are loaded later by loadSets(). OK
// does not prove that a route was added: a missing declaration, a path already known, a file that
// cannot be mapped, broken tables and a foreign fingerprint are all passed over with OK. Only a
// lack of memory is reported. The caller holds the mutex.
KlyDatapoolStatus KlyDatapool::registerValueFile(char const* path)
{
    if (m_access == nullptr || m_declaration == nullptr || path == nullptr)
        return KlyDatapoolStatus::OK;
    for (unsigned r = 0; r < m_routes.size(); ++r)
    {
        // Paths are compared letter by letter, so two spellings of the same file make two routes.
        if (strcmp(m_routes[r].path, path) == 0)
            return KlyDatapoolStatus::OK;
    }
    unsigned number = m_files.map(path);
    if (number == KlyDatapoolFileTable::NoFile)
        return KlyDatapoolStatus::OK;
    uint8_t const* image = m_files.data(number);
    uint32_t size = m_files.size(number);
    KlyDatapoolStatus result = KlyDatapoolStatus::OK;
    SetTables tables(image, size);
    // A value file belongs to the declaration only if both carry the same fingerprint bytes. The
    // tables are tested first so that an image without a readable header is never compared.
    if (tables.valid() &&
        memcmp(image + kly_dp::kFingerprintOffset, m_declaration + kly_dp::kFingerprintOffset, kly_dp::kFingerprintSize) == 0)
    {
        Route route;
        route.context = tables.context();
        // The mapping made above ends with this function, so the route keeps the path and starts
        // out unmapped; loadSets() maps the file again when a set is needed.
        route.file = KlyDatapoolFileTable::NoFile;
        route.path = copyText(path);
        route.setCount = tables.count();
        route.sets = nullptr;
        bool ok = route.path != nullptr;
        if (ok && route.setCount > 0)
        {
            // The zeroed memory matters on failure: names not reached yet are null when
            // freeRoute() walks over a half-filled array.
            route.sets = static_cast<ValueSet*>(KlyMemoryManager::callocMem(route.setCount, sizeof(ValueSet)));
            ok = route.sets != nullptr;
        }
        for (uint32_t s = 0; ok && s < route.setCount; ++s)
        {
            ValueSet& set = route.sets[s];
            uint32_t group = tables.at(TableGroup, s);
            // Groups 0 to 255 are kept as they are. Anything larger, including the "no entry"
            // word, becomes the default group: 7 stays 7, while 256 and 0xFFFFFFFF both turn into
            // DefaultGroup.
            set.group = group > 255 ? DefaultGroup : group;
            // The second name decides whether a set has a variant or a language, not the id table.
            // A set without that name gets NoSelection, even if its id word holds a number.
            set.hasVariant = tables.exists(TableVariantName2, s);
            set.hasLanguage = tables.exists(TableLanguageName2, s);
            set.variant = set.hasVariant ? tables.at(TableVariant, s) : NoSelection;
            set.language = set.hasLanguage ? tables.at(TableLanguage, s) : NoSelection;
            bool bad = false;
            char** names[5] = {&set.variantName[0], &set.variantName[1], &set.languageName[0],
                               &set.languageName[1], &set.languageName[2]};
            // Runs parallel to names: the text of table which[n] is stored through names[n], so
            // both arrays have to keep the same order.
            SetTable const which[5] = {TableVariantName1, TableVariantName2, TableLanguageName1,
                                       TableLanguageName2, TableLanguageName3};
            for (unsigned n = 0; ok && n < 5; ++n)
            {
                char const* text = tables.text(which[n], s, bad);
                *names[n] = nullptr;
                if (text != nullptr)
                {
                    *names[n] = copyText(text);
                    ok = *names[n] != nullptr;
                }
            }
        }
        // On success the path, the sets and their names belong to the entry in m_routes, and the
        // local route must not be freed. On failure the local route still owns them.
        ok = ok && m_routes.tryAppend(route);
        if (!ok)
        {
            freeRoute(route);
            result = KlyDatapoolStatus::OutOfMemory;
        }
        else
        {
            // The names of what the sets carry; a later file's text replaces
            // an earlier one.
            for (uint32_t s = 0; s < route.setCount; ++s)
            {
                ValueSet const& set = route.sets[s];
                for (unsigned n = 0; set.hasVariant && n < 2; ++n)
                {
                    // Stores the pointer to the route's own text, not a copy. If an insert fails
                    // the answer is OutOfMemory, but the route stays registered.
                    if (set.variantName[n] != nullptr && !m_variantNames[n].insert(set.variant, set.variantName[n]))
                        result = KlyDatapoolStatus::OutOfMemory;
                }
                for (unsigned n = 0; set.hasLanguage && n < 3; ++n)
                {
                    if (set.languageName[n] != nullptr &&
                        !m_languageNames[n].insert(set.language, set.languageName[n]))
                        result = KlyDatapoolStatus::OutOfMemory;
                }
            }
        }
    }
    // Reached by every path that got the file mapped, whether or not a route was added. All that
    // is needed later was copied into the route.
    m_files.unmap(number);
    return result;
}

KlyDatapoolStatus KlyDatapool::buildSelection()
{
    // A rebuild discards earlier choices: every group starts again from its smallest ids.
    freeSelection();
    DpCore const& core = m_access->core();
    unsigned contexts = core.contextCount();
    if (contexts == 0)
        return KlyDatapoolStatus::OK;
    m_selection = static_cast<Selection*>(KlyMemoryManager::callocMem(contexts, sizeof(Selection)));
    if (m_selection == nullptr)
        return KlyDatapoolStatus::Unknown;
    for (unsigned c = 0; c < contexts; ++c)
    {
        unsigned id = core.contextId(c);
        // At most one triple per value set of the context's files.
        uint64_t sets = 0;
        // The sum is an upper bound for the number of groups. Two files with 3 and 2 sets give
        // room for 5 triples, and if these sets use only groups 1 and 2, groupCount ends at 2.
        for (unsigned r = 0; r < m_routes.size(); ++r)
        {
            if (servesContext(m_routes[r].context, id))
                sets += m_routes[r].setCount;
        }
        Selection& selection = m_selection[m_selectionCount];
        selection.context = static_cast<uint8_t>(id);
        selection.groupCount = 0;
        selection.triples = nullptr;
        if (sets > 0)
        {
            // The allocator takes a 32-bit size. A triple has 12 bytes, so more than 357913941
            // sets would not fit, and the cast below would cut the size.
            if (sets > 0xFFFFFFFFu / sizeof(Triple))
            {
                freeSelection();
                return KlyDatapoolStatus::Unknown;
            }
            selection.triples = static_cast<Triple*>(
                KlyMemoryManager::allocMem(static_cast<unsigned>(sets * sizeof(Triple))));
            if (selection.triples == nullptr)
            {
                freeSelection();
                return KlyDatapoolStatus::Unknown;
            }
        }
        // Counted only once its triples are allocated, so that freeSelection() in the failure
        // branches above frees exactly the contexts that were finished.
        ++m_selectionCount;
        for (unsigned r = 0; r < m_routes.size(); ++r)
        {
            Route const& route = m_routes[r];
            if (!servesContext(route.context, id))
                continue;
            for (uint32_t s = 0; s < route.setCount; ++s)
            {
                ValueSet const& set = route.sets[s];
                Triple* t = nullptr;
                for (uint32_t g = 0; g < selection.groupCount && t == nullptr; ++g)
                {
                    if (selection.triples[g].group == set.group)
                        t = &selection.triples[g];
                }
                if (t == nullptr)
                {
                    t = &selection.triples[selection.groupCount++];
                    t->group = set.group;
                    t->variant = NoSelection;
                    t->language = NoSelection;
                }
                // The smallest id available; NoSelection is the largest value.
                if (set.hasVariant && set.variant < t->variant)
                    t->variant = set.variant;
                // Variant and language are minimised independently, so the starting pair need not
                // occur in any one set. Sets with (variant 1, language 5) and (variant 3, language
                // 2) start the group at variant 1 and language 2.
                if (set.hasLanguage && set.language < t->language)
                    t->language = set.language;
            }
        }
    }
    return KlyDatapoolStatus::OK;
}

// Null when the context or the group is unknown. contextId must already be reduced to its low 8
// bits, the width stored in the table. The result points into the table, so it is used only under
// the mutex and is invalid after freeSelection().
KlyDatapool::Triple* KlyDatapool::findTriple(unsigned contextId, uint32_t group)
{
    for (unsigned c = 0; c < m_selectionCount; ++c)
    {
        Selection& selection = m_selection[c];
        if (selection.context != contextId)
            continue;
        for (uint32_t g = 0; g < selection.groupCount; ++g)
        {
            if (selection.triples[g].group == group)
                return &selection.triples[g];
        }
    }
    return nullptr;
}

// --- Loading values --------------------------------------------------------------

void KlyDatapool::loadSets(unsigned contextId, uint32_t group, uint32_t variant, uint32_t language, Mode mode)
{
    if (m_access == nullptr)
        return;
    for (unsigned r = 0; r < m_routes.size(); ++r)
    {
        Route& route = m_routes[r];
        if (!servesContext(route.context, contextId))
            continue;
        for (uint32_t s = 0; s < route.setCount; ++s)
        {
            ValueSet const& set = route.sets[s];
            if (set.group != group)
                continue;
            // A set without a variant fits any variant, and likewise for the language.
            bool variantFits = !set.hasVariant || set.variant == variant;
            bool languageFits = !set.hasLanguage || set.language == language;
            bool match = false;
            // A switch loads only sets that carry the new value, since the others do not depend on
            // it. Switching to variant 2 with language 5 takes the sets (2, 5) and (2, none), but
            // not (none, 5) or (2, 6). The initial load takes (none, 5) and (none, none) as well.
            switch (mode)
            {
            case ModeInitial:
                match = variantFits && languageFits;
                break;
            case ModeVariant:
                match = set.hasVariant && set.variant == variant && languageFits;
                break;
            case ModeLanguage:
                match = set.hasLanguage && set.language == language && variantFits;
                break;
            }
            if (!match)
                continue;
            // Mapped at the first matching set and shared by the route's later ones. The file
            // stays mapped on return; callers finish with releaseFiles(true). When mapping fails,
            // the next matching set tries again.
            if (route.file == KlyDatapoolFileTable::NoFile)
            {
                unsigned number = m_files.map(route.path);
                if (number == KlyDatapoolFileTable::NoFile)
                {
                    report("Could not load BVF file: ", route.path);
                    continue;
                }
                route.file = static_cast<uint8_t>(number);
            }
            // The file number and the usage callback go along because loaded values may refer into
            // the mapping; releaseFiles() looks at the usage count before it unmaps the file.
            m_access->loadValues(contextId, m_files.data(route.file), m_files.size(route.file), route.file, m_usage,
                                 s, mode == ModeInitial);
        }
    }
}

void KlyDatapool::releaseFiles(bool keepUsed)
{
    for (unsigned r = 0; r < m_routes.size(); ++r)
    {
        Route& route = m_routes[r];
        if (route.file == KlyDatapoolFileTable::NoFile)
            continue;
        // With keepUsed, a file that values still refer to remains mapped. Without it every file
        // is unmapped, so the values have to be gone first.
        if (keepUsed && m_files.usage(route.file) != 0)
            continue;
        m_files.unmap(route.file);
        // Makes loadSets() map the file again instead of using a file number that is no longer
        // valid.
        route.file = KlyDatapoolFileTable::NoFile;
    }
}

void KlyDatapool::collectObservers(unsigned contextId, uint32_t group, PendingCalls& calls)
{
    // The table is keyed by cookie, so finding the observers of a group takes a walk over all of
    // them. The caller holds the mutex.
    for (ObserverTable::Entry const& e : m_observers)
    {
        Observer const& o = e.value();
        if (o.context == contextId && o.group == group)
            calls.add(o.callback);
    }
}

KlyDatapoolStatus KlyDatapool::loadContextValues(unsigned context)
{
    if (context >= 0xFFFF)
        return KlyDatapoolStatus::InvalidContext;
    // Accepts a plain id as well as a context word with the index-form bit 0x100: 0x103 and 3 both
    // mean context 3.
    unsigned id = context & 0xFF;
    PendingCalls calls;
    {
        KlyUserspaceMutexLock lock(m_mutex);
        // Loads with the current triples, so a call after setVariant() or setLanguage() keeps that
        // choice. A context missing from the table loads nothing and is still answered with OK.
        for (unsigned c = 0; c < m_selectionCount; ++c)
        {
            Selection const& selection = m_selection[c];
            if (selection.context != id)
                continue;
            for (uint32_t g = 0; g < selection.groupCount; ++g)
            {
                Triple const& t = selection.triples[g];
                loadSets(id, t.group, t.variant, t.language, ModeInitial);
            }
        }
        // Waits until all groups are loaded, so that a file holding sets of several groups is not
        // unmapped and mapped again in between.
        releaseFiles(true);
        for (unsigned c = 0; c < m_selectionCount; ++c)
        {
            Selection const& selection = m_selection[c];
            if (selection.context != id)
                continue;
            for (uint32_t g = 0; g < selection.groupCount; ++g)
                collectObservers(id, selection.triples[g].group, calls);
        }
    }
    calls.run();
    return KlyDatapoolStatus::OK;
}

KlyDatapoolStatus KlyDatapool::switchSelection(unsigned context, uint32_t group, uint32_t value, Mode mode)
{
    if (context >= 0xFFFF)
        return KlyDatapoolStatus::InvalidContext;
    unsigned id = context & 0xFF;
    PendingCalls calls;
    {
        KlyUserspaceMutexLock lock(m_mutex);
        Triple* t = findTriple(id, group);
        if (t == nullptr)
            return KlyDatapoolStatus::Unknown;
        // A reference to the half of the pair that changes; the other half is passed to loadSets()
        // unchanged.
        uint32_t& current = mode == ModeVariant ? t->variant : t->language;
        // Selecting the value that is already current loads nothing, but the observers are still
        // called.
        if (current != value)
        {
            if (mode == ModeVariant)
                loadSets(id, group, value, t->language, mode);
            else
                loadSets(id, group, t->variant, value, mode);
            // The value is not compared with the registered sets: an id that no set carries
            // becomes current without loading anything.
            current = value;
        }
        releaseFiles(true);
        collectObservers(id, group, calls);
    }
    calls.run();
    return KlyDatapoolStatus::OK;
}

KlyDatapoolStatus KlyDatapool::checkContext(unsigned context)
{
    if (context >= 0xFFFF)
        return KlyDatapoolStatus::InvalidContext;
    KlyUserspaceMutexLock lock(m_mutex);
    return KlyDatapoolStatus::OK;
}

KlyDatapoolStatus KlyDatapool::setVariant(unsigned context, uint32_t group, uint32_t variant)
{
    return switchSelection(context, group, variant, ModeVariant);
}

KlyDatapoolStatus KlyDatapool::setLanguage(unsigned context, uint32_t group, uint32_t language)
{
    return switchSelection(context, group, language, ModeLanguage);
}

KlyDatapoolStatus KlyDatapool::getVariant(unsigned context, uint32_t group, uint32_t& variant)
{
    if (context >= 0xFFFF)
        return KlyDatapoolStatus::InvalidContext;
    KlyUserspaceMutexLock lock(m_mutex);
    Triple const* t = findTriple(context & 0xFF, group);
    if (t == nullptr)
        return KlyDatapoolStatus::Unknown;
    // Can be NoSelection together with OK, when no set of the group has a variant.
    variant = t->variant;
    return KlyDatapoolStatus::OK;
}

KlyDatapoolStatus KlyDatapool::getLanguage(unsigned context, uint32_t group, uint32_t& language)
{
    if (context >= 0xFFFF)
        return KlyDatapoolStatus::InvalidContext;
    KlyUserspaceMutexLock lock(m_mutex);
    Triple const* t = findTriple(context & 0xFF, group);
    // Unlike getVariant(), this also requires a third name for the current language; a language
    // without one is answered with Unknown.
    if (t == nullptr || m_languageNames[2].find(t->language) == nullptr)
        return KlyDatapoolStatus::Unknown;
    language = t->language;
    return KlyDatapoolStatus::OK;
}

// --- Names and texts ----------------------------------------------------------------

KlyDatapoolStatus KlyDatapool::copyName(NameTable const& table, uint32_t id, char* buffer, unsigned bufferSize)
{
    // Held until the text is copied out, because the table only points to texts that unload()
    // frees along with the routes.
    KlyUserspaceMutexLock lock(m_mutex);
    char const* const* text = table.find(id);
    return copyOut(text == nullptr ? nullptr : *text, buffer, bufferSize);
}

KlyDatapoolStatus KlyDatapool::getVariantName1(uint32_t variant, char* buffer, unsigned bufferSize)
{
    return copyName(m_variantNames[0], variant, buffer, bufferSize);
}

KlyDatapoolStatus KlyDatapool::getVariantName2(uint32_t variant, char* buffer, unsigned bufferSize)
{
    return copyName(m_variantNames[1], variant, buffer, bufferSize);
}

KlyDatapoolStatus KlyDatapool::getLanguageName1(uint32_t language, char* buffer, unsigned bufferSize)
{
    return copyName(m_languageNames[0], language, buffer, bufferSize);
}

KlyDatapoolStatus KlyDatapool::getLanguageName2(uint32_t language, char* buffer, unsigned bufferSize)
{
    return copyName(m_languageNames[1], language, buffer, bufferSize);
}

KlyDatapoolStatus KlyDatapool::getLanguageName3(uint32_t language, char* buffer, unsigned bufferSize)
{
    return copyName(m_languageNames[2], language, buffer, bufferSize);
}

KlyDatapoolStatus KlyDatapool::getDeclarationText(char* buffer, unsigned bufferSize)
{
    KlyUserspaceMutexLock lock(m_mutex);
    char const* text = nullptr;
    if (m_declaration != nullptr)
    {
        kly_dp::DeclarationHeader h;
        size_t length = 0;
        // An offset of 0 means that the declaration has no text. After a failed lookup text is set
        // back to null, so copyOut() hands out an empty text and Unknown.
        if (kly_dp::readDeclarationHeader(m_declaration, m_declarationSize, h) && h.declarationText != 0 &&
            !kly::utils::io::ByteReader(m_declaration, m_declarationSize).textAt(h.declarationText, text, length))
            text = nullptr;
    }
    return copyOut(text, buffer, bufferSize);
}

// --- Observers --------------------------------------------------------------------

KlyDatapoolStatus KlyDatapool::addSelectionObserver(void const* cookie, unsigned context, uint32_t group,
                                                    KlyDpSelectionCallback const& callback)
{
    if (context >= 0xFFFF)
        return KlyDatapoolStatus::InvalidContext;
    Observer o;
    // Keeps the low 8 bits, the same reduction the loading and switching calls make, so an
    // observer added with 0x102 is called for context 2.
    o.context = static_cast<uint8_t>(context);
    o.group = group;
    o.callback = callback;
    KlyUserspaceMutexLock lock(m_mutex);
    return m_observers.insert(cookie, o) ? KlyDatapoolStatus::OK : KlyDatapoolStatus::OutOfMemory;
}

KlyDatapoolStatus KlyDatapool::removeSelectionObserver(void const* cookie)
{
    KlyUserspaceMutexLock lock(m_mutex);
    // An unknown cookie is not reported as an error.
    m_observers.erase(cookie);
    return KlyDatapoolStatus::OK;
}

// --- Lists of what is available ------------------------------------------------------

// True when the entry qualifies for the list: a language list takes the
// entries with a language whose variant, when they carry one, is the current
// one; the variant list the entries with a variant whose language, when
// they carry one, is the current one.
static bool qualifiesForList(bool languages, bool hasVariant, uint32_t variant, bool hasLanguage,
                             uint32_t language, uint32_t currentVariant, uint32_t currentLanguage)
{
    // With current variant 2, the language list takes (variant 2, language 5) and (no variant,
    // language 6), but not (variant 1, language 7).
    return languages ? hasLanguage && (!hasVariant || variant == currentVariant)
                     : hasVariant && (!hasLanguage || language == currentLanguage);
}

// True when no entry before (route, set), in routing order, that the
// context sees and that qualifies for the list has the same id: the first
// entry of an id wins.
bool KlyDatapool::isFirstOfId(unsigned contextId, unsigned route, unsigned set, bool languages,
                              Triple const& current) const
{
    ValueSet const& entry = m_routes[route].sets[set];
    uint32_t id = languages ? entry.language : entry.variant;
    for (unsigned r = 0; r <= route; ++r)
    {
        Route const& rec = m_routes[r];
        if (!servesContext(rec.context, contextId))
            continue;
        // Earlier routes are searched completely, the entry's own route only up to the entry. For
        // set 2 of route 1 these are all sets of route 0, then sets 0 and 1 of route 1.
        uint32_t end = r == route ? set : rec.setCount;
        for (uint32_t s = 0; s < end; ++s)
        {
            ValueSet const& other = rec.sets[s];
            // Only entries that would be listed themselves can hide a later one. An entry with the
            // same id that belongs to another group or does not qualify must not suppress this
            // one.
            if (other.group != entry.group ||
                !qualifiesForList(languages, other.hasVariant, other.variant, other.hasLanguage, other.language,
                                  current.variant, current.language))
                continue;
            if ((languages ? other.language : other.variant) == id)
                return false;
        }
    }
    return true;
}

KlyDatapoolStatus KlyDatapool::listAvailable(unsigned contextWord, uint32_t group, uint32_t listItem,
                                             ListKind kind)
{
    if (contextWord >= 0xFFFF)
        return KlyDatapoolStatus::InvalidContext;
    KlyUserspaceMutexLock lock(m_mutex);
    // The reduced id is for the tables of this class; the access object gets the full context
    // word.
    unsigned id = contextWord & 0xFF;
    Triple const* current = findTriple(id, group);
    if (current == nullptr || m_access == nullptr)
        return KlyDatapoolStatus::Unknown;
    // Emptied before filling, so the result replaces the old content and a group with nothing to
    // offer leaves an empty list.
    KlyDatapoolStatus st = m_access->clearList(contextWord, listItem);
    if (st != KlyDatapoolStatus::OK)
        return st;
    bool languages = kind != ListVariantIds;
    for (unsigned r = 0; r < m_routes.size(); ++r)
    {
        Route const& route = m_routes[r];
        if (!servesContext(route.context, id))
            continue;
        for (uint32_t s = 0; s < route.setCount; ++s)
        {
            ValueSet const& set = route.sets[s];
            if (set.group != group)
                continue;
            if (!qualifiesForList(languages, set.hasVariant, set.variant, set.hasLanguage, set.language,
                                  current->variant, current->language) ||
                !isFirstOfId(id, r, s, languages, *current))
                continue;
            uint32_t value = languages ? set.language : set.variant;
            if (kind == ListLanguageIds || kind == ListVariantIds)
            {
                int32_t element = static_cast<int32_t>(value);
                st = m_access->appendListElementValue(contextWord, listItem, KLY_TYPE_INT32, &element,
                                                      sizeof(element));
            }
            else
            {
                // The text of each language: name 1 for the texts list.
                char const* text = kind == ListLanguageNames2   ? set.languageName[1]
                                   : kind == ListLanguageNames3 ? set.languageName[2]
                                                                : set.languageName[0];
                // A language without the wanted name still adds an element, left as constructed.
                // The id, text and name lists of one selection therefore have equal lengths, and
                // the same index means the same language in each.
                kly::container::String element;
                if (text != nullptr)
                    element.occupyData(const_cast<char*>(text), true);
                st = m_access->appendListElementObject(contextWord, listItem, KLY_TYPE_STRING, &element);
            }
            if (st != KlyDatapoolStatus::OK)
            {
                // Empties the list again, so that a failure does not leave a partial result that
                // looks complete.
                m_access->clearList(contextWord, listItem);
                return st;
            }
        }
    }
    return KlyDatapoolStatus::OK;
}

KlyDatapoolStatus KlyDatapool::listLanguageTexts(unsigned contextWord, uint32_t group, uint32_t listItem)
{
    return listAvailable(contextWord, group, listItem, ListLanguageTexts);
}

KlyDatapoolStatus KlyDatapool::listLanguageNames2(unsigned contextWord, uint32_t group, uint32_t listItem)
{
    return listAvailable(contextWord, group, listItem, ListLanguageNames2);
}

KlyDatapoolStatus KlyDatapool::listVariantIds(unsigned contextWord, uint32_t group, uint32_t listItem)
{
    return listAvailable(contextWord, group, listItem, ListVariantIds);
}

KlyDatapoolStatus KlyDatapool::listLanguageNames3(unsigned contextWord, uint32_t group, uint32_t listItem)
{
    return listAvailable(contextWord, group, listItem, ListLanguageNames3);
}

KlyDatapoolStatus KlyDatapool::listLanguageIds(unsigned contextWord, uint32_t group, uint32_t listItem)
{
    return listAvailable(contextWord, group, listItem, ListLanguageIds);
}

// --- Teardown -------------------------------------------------------------------

void KlyDatapool::freeRoute(Route& route)
{
    // Also takes a half-built route from registerValueFile(): if the allocation of the sets
    // failed, sets is null while setCount is not, hence the test in the loop condition.
    for (uint32_t s = 0; route.sets != nullptr && s < route.setCount; ++s)
    {
        ValueSet& set = route.sets[s];
        for (unsigned n = 0; n < 2; ++n)
            KlyMemoryManager::freeMem(set.variantName[n]);
        for (unsigned n = 0; n < 3; ++n)
            KlyMemoryManager::freeMem(set.languageName[n]);
    }
    KlyMemoryManager::freeMem(route.sets);
    KlyMemoryManager::freeMem(route.path);
    route.sets = nullptr;
    route.path = nullptr;
    route.setCount = 0;
}

void KlyDatapool::freeRoutes()
{
    // The caller empties the name tables first, since their entries point to the texts freed here.
    for (Route& route : m_routes)
        freeRoute(route);
    m_routes.clear();
}

void KlyDatapool::freeSelection()
{
    // Covers the finished contexts only, which also makes it fit for a table that buildSelection()
    // gave up halfway. The reset below lets the next build start from nothing.
    for (unsigned c = 0; c < m_selectionCount; ++c)
        KlyMemoryManager::freeMem(m_selection[c].triples);
    KlyMemoryManager::freeMem(m_selection);
    m_selection = nullptr;
    m_selectionCount = 0;
}

void KlyDatapool::clearNameTables()
{
    // Drops the entries only; the texts belong to the routes and are freed by freeRoute().
    for (unsigned n = 0; n < 2; ++n)
        m_variantNames[n].clear();
    for (unsigned n = 0; n < 3; ++n)
        m_languageNames[n].clear();
}
