#ifndef KLY_DATAPOOL_H
#define KLY_DATAPOOL_H

#include <stdint.h>

#include "KlyDpFileUsage.h"
#include "KlyDatapoolFileTable.h"
#include "KlyDatapoolInterface.h"
#include "KlyDebugDatabase.h"
#include "container/KlyMap.h"
#include "io/KlyRomMappedFile.h"
#include "memory/KlyAtomic.h"
#include "memory/KlyGrowArray.h"

class KlyCoreContext;
class KlyDatapoolAccessImpl;
class KlyTypeManager;

// The file side of one model's datapool: maps the declaration file (BDF)
// and the value files (BVF), checks them, hands the declaration to the
// access object and loads, context by context, the value sets that the
// current selection of each (context, group) asks for. Value files may hold
// several value sets per group, for different variants and languages; the
// selection table keeps the current variant and language of every group of
// every context, and switching them reloads the values of the group.
//
// Tables:
//   routing    one record per registered value file, in registration order:
//              the file's context (0xFFFF = every context), its file number
//              while mapped, its path and its value sets (group, variant and
//              language with their names)
//   selection  per context of the declaration: (group, variant, language)
//   names      variant id -> names 1 and 2, language id -> names 1 to 3 (a
//              later file's text replaces an earlier one)
//   observers  by cookie, in registration order
// A value file is mapped only while its values are loaded or refer to its
// bytes: files that no loaded value uses are unmapped after every load.
//
// One mutex guards the tables and the file table; it is held across the
// calls into the access object (which take context mutexes inside), never
// while observers are called, so an observer may call back into this
// object. The first three shell operations and init, loadDeclaration and
// loadValues run on the main loop; the interface operations on any thread.
class KlyDatapool : public KlyDatapoolInterface
{
public:
    static uint32_t const DefaultGroup = 0xFFFFFFFFu;
    // A selection without variant or language.
    static uint32_t const NoSelection = 0xFFFFFFFFu;

    KlyDatapool(KlyDatapoolAccessImpl* access, KlyDebugDatabase* debugDatabase);
    // Releases the values, the tables, the declaration and every file.
    ~KlyDatapool() override;
    KlyDatapool(KlyDatapool const&) = delete;
    KlyDatapool& operator=(KlyDatapool const&) = delete;

    // KlyDatapoolInterface
    KlyDatapoolStatus loadContextValues(unsigned context) override;
    KlyDatapoolStatus checkContext(unsigned context) override;
    KlyDatapoolStatus setVariant(unsigned context, uint32_t group, uint32_t variant) override;
    KlyDatapoolStatus getVariant(unsigned context, uint32_t group, uint32_t& variant) override;
    KlyDatapoolStatus getVariantName1(uint32_t variant, char* buffer, unsigned bufferSize) override;
    KlyDatapoolStatus getVariantName2(uint32_t variant, char* buffer, unsigned bufferSize) override;
    KlyDatapoolStatus setLanguage(unsigned context, uint32_t group, uint32_t language) override;
    KlyDatapoolStatus getLanguage(unsigned context, uint32_t group, uint32_t& language) override;
    KlyDatapoolStatus getLanguageName1(uint32_t language, char* buffer, unsigned bufferSize) override;
    KlyDatapoolStatus getLanguageName2(uint32_t language, char* buffer, unsigned bufferSize) override;
    KlyDatapoolStatus getLanguageName3(uint32_t language, char* buffer, unsigned bufferSize) override;
    KlyDatapoolStatus getDeclarationText(char* buffer, unsigned bufferSize) override;
    KlyDatapoolStatus addSelectionObserver(void const* cookie, unsigned context, uint32_t group,
                                           KlyDpSelectionCallback const& callback) override;
    KlyDatapoolStatus removeSelectionObserver(void const* cookie) override;
    KlyDatapoolStatus listLanguageTexts(unsigned contextWord, uint32_t group, uint32_t listItem) override;
    KlyDatapoolStatus listLanguageNames2(unsigned contextWord, uint32_t group, uint32_t listItem) override;
    KlyDatapoolStatus listVariantIds(unsigned contextWord, uint32_t group, uint32_t listItem) override;
    KlyDatapoolStatus listLanguageNames3(unsigned contextWord, uint32_t group, uint32_t listItem) override;
    KlyDatapoolStatus listLanguageIds(unsigned contextWord, uint32_t group, uint32_t listItem) override;
    // Unknown without access object or declaration, InvalidContext for a
    // context word that names no declared context, else OK.
    KlyDatapoolStatus setRouteFirst(unsigned contextWord, uint32_t item, uint32_t value) override;
    KlyDatapoolStatus setRouteSecond(unsigned contextWord, uint32_t item, uint32_t value) override;

    // A whole datapool from memory for the script context's context: the
    // declaration image, one value image (file number 33), the selection
    // table, the script context and the context's values. The caller keeps
    // both images alive for the object's life. OK, or Unknown when a step
    // failed (what the call had set up is undone then).
    virtual KlyDatapoolStatus loadFromMemory(KlyCoreContext* scriptContext, uint8_t const* declaration,
                                             uint32_t declarationSize, uint8_t const* values,
                                             uint32_t valuesSize);
    // Releases the values, the access object's declaration, every file, the
    // routing records and the name tables. The declaration file stays mapped
    // (and the selection table and observers stay) until destruction.
    // False, with nothing released, while a script of an item runs: its
    // byte code lies in a mapped value file.
    virtual bool unload();

    // The core plug-in's shell.
    // The type manager that resolves the declared types; false for null.
    bool setTypeManager(KlyTypeManager* typeManager);
    bool isDeclarationLoaded() const;
    bool hasDeclaredItems() const;
    // Builds the selection table from the declaration's contexts and the
    // registered value files: per context every group of the files for it,
    // with the smallest variant and language id available. OK; Unknown
    // without access object or when memory runs out.
    KlyDatapoolStatus init();
    // Maps and checks the declaration file and hands it to the access
    // object. Unknown (with a report) when that fails, or without type
    // manager or access object, or when a declaration is held already.
    KlyDatapoolStatus loadDeclaration(char const* path);
    // The third datapool file is accepted but not read.
    KlyDatapoolStatus loadPartition(unsigned contextId, char const* path);
    // Registers a value file: its header, declaration identity and set
    // tables are checked, its sets and names recorded, and it is unmapped
    // again. A file that fails a check, or a path registered already, is
    // ignored: OK. OutOfMemory when its record cannot be kept.
    KlyDatapoolStatus loadValues(char const* path);
    // The number of value files registered.
    unsigned valueFileCount() const;

    // Diagnostics: the value-file table (read it while no other thread uses
    // the object).
    KlyDatapoolFileTable const& fileTable() const { return m_files; }

private:
    struct ValueSet;
    struct Route;
    struct Triple;
    struct Selection;
    struct Observer
    {
        uint8_t context;
        uint32_t group;
        KlyDpSelectionCallback callback;
    };
    class PendingCalls;
    enum Mode
    {
        ModeInitial,
        ModeVariant,
        ModeLanguage
    };
    enum ListKind
    {
        ListLanguageTexts,
        ListLanguageNames2,
        ListVariantIds,
        ListLanguageNames3,
        ListLanguageIds
    };
    typedef KlyMap<uint32_t, char const*> NameTable;
    // Insertion order: iteration is the order of registration (a second
    // registration under a cookie keeps the first one's place).
    typedef KlyMap<void const*, Observer, KlyMapKeyTraits<void const*>, KlyMapOrder::Insertion> ObserverTable;

    // All with the mutex held.
    KlyDatapoolStatus registerValueFile(char const* path);
    KlyDatapoolStatus buildSelection();
    void loadSets(unsigned contextId, uint32_t group, uint32_t variant, uint32_t language, Mode mode);
    void releaseFiles(bool keepUsed);
    Triple* findTriple(unsigned contextId, uint32_t group);
    void collectObservers(unsigned contextId, uint32_t group, PendingCalls& calls);
    KlyDatapoolStatus switchSelection(unsigned context, uint32_t group, uint32_t value, Mode mode);
    KlyDatapoolStatus listAvailable(unsigned contextWord, uint32_t group, uint32_t listItem, ListKind kind);
    bool isFirstOfId(unsigned contextId, unsigned route, unsigned set, bool languages, Triple const& current) const;
    KlyDatapoolStatus copyName(NameTable const& table, uint32_t id, char* buffer, unsigned bufferSize);
    void freeRoutes();
    KlyDatapoolStatus checkRoute(unsigned contextWord);
    void freeSelection();
    void clearNameTables();
    static void freeRoute(Route& route);
    static bool servesContext(uint32_t fileContext, unsigned contextId);

    KlyDatapoolAccessImpl* m_access;
    KlyDebugDatabase* m_debug;
    KlyTypeManager* m_typeManager;
    // The declaration: the mapped file, or an image given in memory.
    KlyRomMappedFile m_declarationFile;
    uint8_t const* m_declaration;
    uint32_t m_declarationSize;
    KlyDatapoolFileTable m_files;
    KlyDpFileUsageCallback m_usage;
    kly::memory::GrowArray<Route> m_routes;
    Selection* m_selection;
    unsigned m_selectionCount;
    NameTable m_variantNames[2];
    NameTable m_languageNames[3];
    ObserverTable m_observers;
    mutable KlyUserspaceMutex m_mutex;
};

#endif
