#ifndef KLY_STARTUP_CONFIG_H
#define KLY_STARTUP_CONFIG_H

#include <stdint.h>
#include "memory/KlyGrowArray.h"
#include "KlyExport.h"
#include "container/KlyMap.h"
#include "container/KlyChunkArray.h"
#include "container/KlyString.h"
#include "messenger/KlyMessenger.h"
#include "path/KlyPath.h"

class KlyPluginLoader;

// Table of path overrides: the text of a LOAD / LOAD_ALL path as the
// configuration resolves it, to the text to load instead. Keys and values
// are borrowed from whoever filled the table.
typedef KlyMap<char const*, char const*> KlyPathOverrideMap;

// The start-up configuration: which plug-in libraries to load and which
// numbered messages to publish, and when.
//
// The file is UTF-8 text. Every CR, LF or NUL byte ends a line. Per line the
// first token decides:
//   INIT MESSAGE <entry> | INIT LOAD <kind> <path> | INIT LOAD_ALL <kind> <path>
//   STARTUP <level> MESSAGE <entry>     published when the level is reached going up
//   SHUTDOWN <level> MESSAGE <entry>    published when the level is reached going down
//   MESSAGE <anything>                  accepted and ignored
//   8d8138d9-9038-49db-8873-35ddcbd2a888 alone on the first line holding a token
// with <kind> FW_PATH (relative to the base path) or MODEL_PATH (relative to
// the configuration's directory), and <entry> = <id> followed by pairs of a
// type keyword (UINT8 UINT16 UINT32 INT8 INT16 INT32 STRBUF FW_PATH
// MODEL_PATH) and a value. "//" or "#" where a token would start begins a
// comment; a double quote groups a token up to the next double quote.
//
// Texts that published messages carry are owned here and stay valid until
// the run has come down to level 0 and rests there (direction 0).
class KLY_EXPORT KlyStartupConfig
{
public:
    // The marker token that may stand alone on the first line.
    static char const* const MarkerToken;
    // The file read when the configuration path names a directory.
    static char const* const DefaultFileName;

    // overrides may be null (no overrides); it is borrowed.
    KlyStartupConfig(KlyPath const& basePath, KlyPathOverrideMap const* overrides);
    ~KlyStartupConfig();
    KlyStartupConfig(KlyStartupConfig const&) = delete;
    KlyStartupConfig& operator=(KlyStartupConfig const&) = delete;

    // Reads the file (through the RomFS overlays). A directory means its
    // "klyStartup.cfg". False when the file cannot be mapped or a line is
    // wrong; errors are reported with the sender "KlyStartupConfig".
    bool parse(kly::container::String const& configPath);
    // Parses a text in memory as if it were the file at filePath (used for
    // the reports; the model directory is filePath's parent).
    bool parseText(char const* data, unsigned size, KlyPath const& filePath);

    // The messenger through which messages are published (null: none).
    void setMessenger(KlyMessenger* messenger) { m_messenger = messenger; }

    // Loads the LOAD and LOAD_ALL lines in file order through the loader.
    // Does nothing without a loader or INIT actions.
    void executeInitActions(KlyPluginLoader* loader);
    // Message 80: publishes the INIT messages of every id the request names
    // (in request order, each in file order), then KLY_MID_STARTUP_CONFIG_DONE.
    void handleRequest(KlyMsgHandle request);
    // A run-level step: publishes the STARTUP / SHUTDOWN entries of the
    // level and answers the next level that has entries in this direction.
    uint16_t handleRunlevel(uint16_t level, int8_t direction);

    bool hasInitActions() const { return m_initFirst != nullptr; }
    // The path the last parse read; empty before.
    kly::container::String const& getFilePath() const { return m_filePath; }
    // Frees every entry and text.
    void clear();

    // Numbers of the file: blanks and a sign, then "0x" hexadecimal, a
    // leading 0 octal, else decimal, up to the first character that does not
    // fit; no digits give 0. Unsigned values saturate at 4294967295 (a minus
    // sign negates modulo 2^32), signed ones at the 32-bit limits.
    static uint32_t parseUnsigned(char const* text);
    static int32_t parseSigned(char const* text);

private:
    struct Value;
    struct MessageEntry;
    struct InitAction;
    struct LevelEntries
    {
        MessageEntry* first;
        MessageEntry* last;
    };
    typedef KlyMap<uint32_t, LevelEntries, KlyMapKeyTraits<uint32_t>, KlyMapOrder::Insertion> LevelTable;

    enum LineResult
    {
        LineOk,
        LineError,
        LineOutOfMemory
    };

    bool processText(char const* data, unsigned size);
    LineResult parseLine();
    LineResult parseMarkerLine();
    LineResult parseMessageLine();
    LineResult parseInitLine();
    LineResult parseLoadPath(char*& path);
    LineResult storeInitAction(InitAction const& action);
    LineResult parseLevelLine(LevelTable& table);
    LineResult parseMessageEntry(MessageEntry*& entry);
    bool splitTokens(char const* line, unsigned length);
    bool resolvePath(KlyPath const& base, char const* token, char*& text);
    void reportLineError(unsigned lineNumber);
    void addToLevel(LevelTable& table, uint16_t level, MessageEntry* entry);
    bool buildLevelList(LevelTable const& table, KlyChunkArray<uint16_t>& list);
    void publishEntry(MessageEntry const& entry);
    void publishLevel(LevelTable& table, uint16_t level);
    void freeEntry(MessageEntry* entry);
    void freeTable(LevelTable& table);

    KlyPath m_basePath;
    KlyPath m_modelDir;
    KlyPathOverrideMap const* m_overrides;
    KlyMessenger* m_messenger;
    kly::container::String m_filePath;

    // The line being parsed: a NUL-separated copy, its tokens and the index
    // of the next token to use.
    char* m_lineBuffer;
    unsigned m_lineCapacity;
    unsigned tokenCount() const { return static_cast<unsigned>(m_tokens.size()); }

    kly::memory::GrowArray<char*> m_tokens;
    unsigned m_nextToken;

    InitAction* m_initFirst;
    InitAction* m_initLast;
    LevelTable m_startup;
    LevelTable m_shutdown;
    KlyChunkArray<uint16_t> m_startupLevels;
    KlyChunkArray<uint16_t> m_shutdownLevels;

    bool m_seenFirstLine;
    // Level 0 was reached going down: the entries are handed over and are
    // freed at the final step.
    bool m_retired;
};

#endif
