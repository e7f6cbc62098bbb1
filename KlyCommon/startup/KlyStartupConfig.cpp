/*
 * Reads a line-based text configuration and turns it into plug-in loads and numbered messages,
 * published on request or as the run level changes. parse() maps the file and hands it to
 * parseText(), which splits each line into tokens and stores the result as an init list in file
 * order and two tables of entry chains keyed by level. Afterwards executeInitActions() performs
 * the loads, handleRequest() publishes init messages by id, and handleRunlevel() publishes a
 * level's entries and names the next level. Nothing is published until a messenger is set.
 * Published messages carry pointers to texts owned here, so those texts must outlive their
 * readers.
 */
#include "startup/KlyStartupConfig.h"

#include <string.h>
#include <new>

#include "io/KlyRomMappedFile.h"
#include "loader/KlyPluginLoader.h"
#include "memory/KlyGrowArray.h"
#include "memory/KlyUniquePtr.h"
#include "memory/KlyMemoryManager.h"
#include "report/KlyReport.h"

using kly::container::String;

char const* const KlyStartupConfig::MarkerToken = "8d8138d9-9038-49db-8873-35ddcbd2a888";
char const* const KlyStartupConfig::DefaultFileName = "klyStartup.cfg";

namespace {

char const* const SenderName = "KlyStartupConfig";

// Type ids of the values of a message entry; 0 marks a text.
enum ValueKind
{
    KindText = 0,
    KindUInt8 = 1,
    KindUInt16 = 2,
    KindUInt32 = 3,
    KindInt8 = 5,
    KindInt16 = 6,
    KindInt32 = 7
};

enum ActionKind
{
    ActionMessage,
    ActionLoad,
    ActionLoadAll
};

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Wider than isBlank(), which separates tokens. A quoted token can start with blanks, so the value
// " 5" still reads as 5.
bool isNumberBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int digitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Larger than either base limit, so a blank, a sign or the closing NUL ends the number in
    // readMagnitude().
    return 99;
}

// The magnitude of a number text, saturated at 2^32 - 1 (overflow tells
// whether it was cut), and its sign.
uint32_t readMagnitude(char const* text, bool& negative, bool& overflow)
{
    negative = false;
    overflow = false;
    if (text == nullptr)
        return 0;
    char const* p = text;
    while (isNumberBlank(*p))
        ++p;
    if (*p == '+' || *p == '-')
    {
        negative = *p == '-';
        ++p;
    }
    unsigned base = 10;
    // The prefix counts only with a hexadecimal digit behind it: "0x1F" gives 31, while "0xZ"
    // takes the octal branch, reads the 0, stops at the x and gives 0.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digitValue(p[2]) < 16)
    {
        base = 16;
        p += 2;
    }
    else if (p[0] == '0')
    {
        // The leading 0 is read as an ordinary digit, so a lone "0" works. "017" gives 15, and
        // "08" stops at the 8 and gives 0.
        base = 8;
    }
    // Before each step the value is at most 2^32, so value * 16 + 15 cannot wrap in 64 bits and
    // the limit test below sees the true result.
    uint64_t value = 0;
    for (;; ++p)
    {
        int d = digitValue(*p);
        if (d >= static_cast<int>(base))
            break;
        value = value * base + static_cast<unsigned>(d);
        if (value > 0xFFFFFFFFull)
        {
            overflow = true;
            value = 0xFFFFFFFFull + 1;  // stays above the limit while digits follow
        }
    }
    return overflow ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

// The copy belongs to the caller and is released with KlyMemoryManager::freeMem. Null means
// failure, which the parser reports as LineOutOfMemory.
char* copyText(char const* text)
{
    size_t n = strlen(text) + 1;
    if (n > 0xFFFFFFFEu)
        return nullptr;
    char* copy = static_cast<char*>(KlyMemoryManager::allocMem(static_cast<unsigned>(n)));
    if (copy != nullptr)
        memcpy(copy, text, n);
    return copy;
}

bool sameToken(char const* token, char const* keyword)
{
    return strcmp(token, keyword) == 0;
}

// Strict UTF-8 check of one line: every character complete and well formed.
bool isValidUTF8(char const* text, unsigned length)
{
    unsigned char const* p = reinterpret_cast<unsigned char const*>(text);
    unsigned i = 0;
    while (i < length)
    {
        unsigned char c = p[i];
        unsigned count;
        uint32_t cp;
        if (c < 0x80)
        {
            ++i;
            continue;
        }
        // 0xC0 and 0xC1 could only start overlong forms and are left out, so two-byte characters
        // need no minimum check later. A stray continuation byte (0x80 to 0xBF) matches no range
        // and fails.
        if (c >= 0xC2 && c <= 0xDF)
        {
            count = 1;
            cp = c & 0x1F;
        }
        else if (c >= 0xE0 && c <= 0xEF)
        {
            count = 2;
            cp = c & 0x0F;
        }
        else if (c >= 0xF0 && c <= 0xF4)
        {
            count = 3;
            cp = c & 0x07;
        }
        else
        {
            return false;
        }
        // Checked before the continuation bytes are read, so p[i + k] stays inside the line. A
        // character cut off by the line end fails here.
        if (length - i - 1 < count)
            return false;
        for (unsigned k = 1; k <= count; ++k)
        {
            unsigned char cc = p[i + k];
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Rejects overlong forms, surrogates and values past the Unicode range. E2 82 AC gives
        // 0x20AC and passes; E0 80 AF gives 0x2F, below 0x800, and fails; ED A0 80 gives 0xD800
        // and fails; F4 90 80 80 gives 0x110000 and fails.
        if ((count == 2 && cp < 0x800) || (count == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += count + 1;
    }
    return true;
}

} // namespace

// Plain data without a destructor: copying a Value copies only the text pointer, and ~MessageEntry
// frees it. The text is null for number kinds; number holds the value masked to the width of its
// kind.
struct KlyStartupConfig::Value
{
    uint8_t kind;
    uint32_t number;
    char* text;
};

// Built by makeUnique, freed by freeEntry; owns its values' texts.
struct KlyStartupConfig::MessageEntry
{
    MessageEntry* next;
    uint32_t id;
    kly::memory::GrowArray<Value> values;

    MessageEntry() : next(nullptr), id(0) {}
    ~MessageEntry()
    {
        for (Value& v : values)
            KlyMemoryManager::freeMem(v.text);
    }
};

// Plain data held in raw memory from allocMem, so clear() must free path and message by hand. An
// ActionMessage uses message and leaves path null; the two load kinds do the reverse.
struct KlyStartupConfig::InitAction
{
    InitAction* next;
    uint8_t kind;
    char* path;
    MessageEntry* message;
};

uint32_t KlyStartupConfig::parseUnsigned(char const* text)
{
    bool negative;
    bool overflow;
    uint32_t magnitude = readMagnitude(text, negative, overflow);
    // Overflow is tested before the sign, so "-5000000000" saturates to 4294967295 instead of
    // being negated. Without overflow the minus wraps: "-2" gives 4294967294.
    if (overflow)
        return 0xFFFFFFFFu;
    return negative ? 0u - magnitude : magnitude;
}

int32_t KlyStartupConfig::parseSigned(char const* text)
{
    bool negative;
    bool overflow;
    uint32_t magnitude = readMagnitude(text, negative, overflow);
    if (negative)
    {
        // Magnitude 0x80000000 is answered here as well, because it does not fit an int32_t and
        // could not be negated by the line below.
        if (overflow || magnitude >= 0x80000000u)
            return INT32_MIN;
        return -static_cast<int32_t>(magnitude);
    }
    if (overflow || magnitude > 0x7FFFFFFFu)
        return INT32_MAX;
    return static_cast<int32_t>(magnitude);
}

KlyStartupConfig::KlyStartupConfig(KlyPath const& basePath, KlyPathOverrideMap const* overrides)
    : m_basePath(basePath),
      m_modelDir(basePath),
      m_overrides(overrides),
      m_messenger(nullptr),
      m_filePath(),
      m_lineBuffer(nullptr),
      m_lineCapacity(0),
      m_nextToken(0),
      m_initFirst(nullptr),
      m_initLast(nullptr),
      m_seenFirstLine(false),
      m_retired(false)
{
}

KlyStartupConfig::~KlyStartupConfig()
{
    clear();
    KlyMemoryManager::freeMem(m_lineBuffer);
}

// Null is accepted because clear() and parseInitLine() also pass the message of load actions,
// which have none.
void KlyStartupConfig::freeEntry(MessageEntry* entry)
{
    if (entry == nullptr)
        return;
    KlyStdDeleter()(entry);
}

// The table stores bare chain pointers, so each chain must be freed before table.clear() drops the
// only reference to it.
void KlyStartupConfig::freeTable(LevelTable& table)
{
    for (LevelTable::Entry& e : table)
    {
        MessageEntry* m = e.value().first;
        while (m != nullptr)
        {
            MessageEntry* next = m->next;
            freeEntry(m);
            m = next;
        }
    }
    table.clear();
}

// Also empties the level lists, which mirror the table keys, so handleRunlevel() cannot name a
// level whose entries are gone. m_retired is left as it is; parseText() resets it.
void KlyStartupConfig::clear()
{
    InitAction* a = m_initFirst;
    while (a != nullptr)
    {
        InitAction* next = a->next;
        KlyMemoryManager::freeMem(a->path);
        freeEntry(a->message);
        KlyMemoryManager::freeMem(a);
        a = next;
    }
    m_initFirst = nullptr;
    m_initLast = nullptr;
    freeTable(m_startup);
    freeTable(m_shutdown);
    m_startupLevels.Free();
    m_shutdownLevels.Free();
}

bool KlyStartupConfig::parse(String const& configPath)
{
    KlyPath path(configPath);
    if (path.isDirectory())
        path.toChild(DefaultFileName);

    // The mapping has to last only until parseText() returns: tokens are split in a private copy
    // of the line, and stored texts are copies too.
    KlyRomMappedFile file;
    bool ok = file.mapFile(path);
    if (ok)
        ok = parseText(reinterpret_cast<char const*>(file.data()), file.size(), path);
    else
    {
        // parseText() does not run on this branch, so the path is recorded here for the report and
        // for getFilePath().
        m_filePath = path.getString();
        KlyReportMsg r(KlyReportMsgData::MsgTypeError);
        r.sender.appendUTF8(SenderName);
        r.text.appendUTF8("Failed to parse file '");
        r.text.append(m_filePath);
        r.text.appendUTF8("'.");
    }
    file.close();
    return ok;
}

// Does not call clear(): new entries are appended behind those of an earlier parse, and lines
// stored before an error stay stored. A caller that wants a fresh start calls clear() first.
bool KlyStartupConfig::parseText(char const* data, unsigned size, KlyPath const& filePath)
{
    m_filePath = filePath.getString();
    // Must be set before any line is processed, because MODEL_PATH values are resolved to full
    // texts while parsing.
    m_modelDir = KlyPath(filePath, "..");
    m_seenFirstLine = false;
    m_retired = false;

    bool ok = processText(data, size);
    if (ok)
        ok = buildLevelList(m_startup, m_startupLevels) && buildLevelList(m_shutdown, m_shutdownLevels);
    if (!ok)
    {
        // Follows the line reports when a line was wrong. For bad UTF-8 or lack of memory it is
        // the only report.
        KlyReportMsg r(KlyReportMsgData::MsgTypeError);
        r.sender.appendUTF8(SenderName);
        r.text.appendUTF8("Failed to parse file '");
        r.text.append(m_filePath);
        r.text.appendUTF8("'.");
    }
    m_tokens.clear();
    return ok;
}

bool KlyStartupConfig::processText(char const* data, unsigned size)
{
    unsigned lineNumber = 0;
    unsigned start = 0;
    for (;;)
    {
        unsigned end = start;
        // A CR LF pair ends two lines, the second one empty. Empty lines are counted too, so the
        // third text line of such a file is number 5.
        while (end < size && data[end] != '\r' && data[end] != '\n' && data[end] != '\0')
            ++end;
        ++lineNumber;
        unsigned length = end - start;
        if (length > 0)
        {
            if (!isValidUTF8(data + start, length))
                return false;
            if (!splitTokens(data + start, length))
                return false;
            if (tokenCount() > 0)
            {
                LineResult result = parseLine();
                // Set after parseLine(), so that the marker check sees only earlier lines. Blank
                // and comment lines have no tokens and do not get here; they may therefore precede
                // the marker.
                m_seenFirstLine = true;
                if (result == LineOutOfMemory)
                    return false;
                if (result == LineError)
                {
                    reportLineError(lineNumber);
                    return false;
                }
            }
        }
        if (end >= size)
            break;
        start = end + 1;
    }
    return true;
}

// Fills m_tokens with pointers into m_lineBuffer, which the next call overwrites, so anything kept
// beyond the line must be copied. The line INIT LOAD FW_PATH "a b" # x yields four tokens, the
// last being a b. False means only that memory ran out.
bool KlyStartupConfig::splitTokens(char const* line, unsigned length)
{
    m_tokens.clear();
    m_nextToken = 0;
    if (length + 1 > m_lineCapacity)
    {
        char* buffer = static_cast<char*>(KlyMemoryManager::reallocMem(m_lineBuffer, length + 1));
        if (buffer == nullptr)
            return false;
        m_lineBuffer = buffer;
        m_lineCapacity = length + 1;
    }
    memcpy(m_lineBuffer, line, length);
    m_lineBuffer[length] = '\0';

    char* p = m_lineBuffer;
    char* end = m_lineBuffer + length;
    for (;;)
    {
        while (p < end && isBlank(*p))
            ++p;
        // Tested only where a token would start, so a#b stays one token and quoted text may begin
        // with # or //.
        if (p >= end || *p == '#' || (p[0] == '/' && p + 1 < end && p[1] == '/'))
            break;
        char* token;
        // The quotes are not part of the token, and "" gives an empty one. Without a closing quote
        // the token runs to the line end. Text directly after the closing quote starts a new
        // token, while a quote inside an unquoted token is kept as a character.
        if (*p == '"')
        {
            token = ++p;
            while (p < end && *p != '"')
                ++p;
        }
        else
        {
            token = p;
            while (p < end && !isBlank(*p))
                ++p;
        }
        if (!m_tokens.tryAppend(token))
            return false;
        // The token already ends at the NUL written after the copied line, so there is no
        // separator to overwrite.
        if (p >= end)
            break;
        *p++ = '\0';  // the blank, tab or closing quote that ended the token
    }
    return true;
}

bool KlyStartupConfig::resolvePath(KlyPath const& base, char const* token, char*& text)
{
    KlyPath path(base, token);
    text = copyText(path.getString().getUTF8());
    return text != nullptr;
}

// Reads the id and then keyword and value pairs from m_nextToken on. On success the caller owns
// the entry; on failure it is freed here and the caller gets null. A single token left over is not
// consumed, so callers must check that m_nextToken reached the end.
KlyStartupConfig::LineResult KlyStartupConfig::parseMessageEntry(MessageEntry*& entry)
{
    entry = nullptr;
    if (m_nextToken >= tokenCount())
        return LineError;
    MessageEntry* e = kly::makeUnique<MessageEntry>().release();
    if (e == nullptr)
        return LineOutOfMemory;
    e->id = parseUnsigned(m_tokens[m_nextToken++]);

    while (tokenCount() - m_nextToken >= 2)
    {
        char const* keyword = m_tokens[m_nextToken];
        char const* token = m_tokens[m_nextToken + 1];
        Value v;
        v.text = nullptr;
        v.number = 0;
        bool isPath = false;
        KlyPath const* base = nullptr;
        if (sameToken(keyword, "UINT8"))
        {
            v.kind = KindUInt8;
            // Keeps the low bits instead of saturating at the narrow type: 300 becomes 44.
            v.number = parseUnsigned(token) & 0xFFu;
        }
        else if (sameToken(keyword, "UINT16"))
        {
            v.kind = KindUInt16;
            v.number = parseUnsigned(token) & 0xFFFFu;
        }
        else if (sameToken(keyword, "UINT32"))
        {
            v.kind = KindUInt32;
            v.number = parseUnsigned(token);
        }
        else if (sameToken(keyword, "INT8"))
        {
            v.kind = KindInt8;
            // Stored as the bit pattern of the narrow type: -1 becomes 0xFF, which publishEntry()
            // casts back to -1.
            v.number = static_cast<uint32_t>(parseSigned(token)) & 0xFFu;
        }
        else if (sameToken(keyword, "INT16"))
        {
            v.kind = KindInt16;
            v.number = static_cast<uint32_t>(parseSigned(token)) & 0xFFFFu;
        }
        else if (sameToken(keyword, "INT32"))
        {
            v.kind = KindInt32;
            v.number = static_cast<uint32_t>(parseSigned(token));
        }
        else if (sameToken(keyword, "STRBUF"))
        {
            v.kind = KindText;
        }
        else if (sameToken(keyword, "FW_PATH"))
        {
            v.kind = KindText;
            isPath = true;
            base = &m_basePath;
        }
        else if (sameToken(keyword, "MODEL_PATH"))
        {
            v.kind = KindText;
            isPath = true;
            base = &m_modelDir;
        }
        else
        {
            // m_nextToken still points at the unknown keyword, so reportLineError() marks that
            // spot.
            freeEntry(e);
            return LineError;
        }
        if (v.kind == KindText)
        {
            bool ok = isPath ? resolvePath(*base, token, v.text) : (v.text = copyText(token)) != nullptr;
            if (!ok)
            {
                freeEntry(e);
                return LineOutOfMemory;
            }
        }
        if (!e->values.tryAppend(v))
        {
            // The failed append left this text outside the entry, so freeEntry() would not release
            // it.
            KlyMemoryManager::freeMem(v.text);
            freeEntry(e);
            return LineOutOfMemory;
        }
        m_nextToken += 2;
    }
    entry = e;
    return LineOk;
}

// Takes over the entry and appends it to the level's chain, so a level publishes in file order.
// The test of last relies on a new level starting with null pointers.
void KlyStartupConfig::addToLevel(LevelTable& table, uint16_t level, MessageEntry* entry)
{
    LevelEntries* list = table.findOrInsert(level);
    if (list == nullptr)
    {
        freeEntry(entry);
        return;
    }
    if (list->last == nullptr)
        list->first = entry;
    else
        list->last->next = entry;
    list->last = entry;
}

// One line: a dispatcher over its first token.
KlyStartupConfig::LineResult KlyStartupConfig::parseLine()
{
    char const* first = m_tokens[0];
    m_nextToken = 1;
    if (sameToken(first, MarkerToken))
        return parseMarkerLine();
    if (sameToken(first, "MESSAGE"))
        return parseMessageLine();
    if (sameToken(first, "INIT"))
        return parseInitLine();
    bool startup = sameToken(first, "STARTUP");
    if (startup || sameToken(first, "SHUTDOWN"))
        return parseLevelLine(startup ? m_startup : m_shutdown);
    // Moves the error position back to the first token, since that is the one not understood.
    m_nextToken = 0;
    return LineError;
}

// The marker stands alone, on the first line only.
KlyStartupConfig::LineResult KlyStartupConfig::parseMarkerLine()
{
    if (m_seenFirstLine)
    {
        // A repeated or late marker is marked from its own token on. On the first line the
        // position stays 1, so a report shows the extra tokens instead.
        m_nextToken = 0;
        return LineError;
    }
    return tokenCount() == 1 ? LineOk : LineError;
}

// MESSAGE lines are accepted and ignored.
KlyStartupConfig::LineResult KlyStartupConfig::parseMessageLine()
{
    if (tokenCount() < 2)
        return LineError;
    // Marks the whole line as used, since its content is not examined.
    m_nextToken = tokenCount();
    return LineOk;
}

// INIT MESSAGE <entry> | INIT LOAD|LOAD_ALL FW_PATH|MODEL_PATH <path>.
KlyStartupConfig::LineResult KlyStartupConfig::parseInitLine()
{
    if (m_nextToken >= tokenCount())
        return LineError;
    char const* action = m_tokens[m_nextToken];
    InitAction a;
    a.next = nullptr;
    a.path = nullptr;
    a.message = nullptr;
    // An unknown action keeps this value and leaves before a.kind, which is then unset, could be
    // read.
    LineResult r = LineError;
    if (sameToken(action, "MESSAGE"))
    {
        ++m_nextToken;
        r = parseMessageEntry(a.message);
        a.kind = ActionMessage;
    }
    else if (sameToken(action, "LOAD") || sameToken(action, "LOAD_ALL"))
    {
        a.kind = sameToken(action, "LOAD") ? ActionLoad : ActionLoadAll;
        ++m_nextToken;
        r = parseLoadPath(a.path);
    }
    if (r != LineOk)
        return r;
    // Tokens left over make the line wrong. The action is not in the list yet, so what it owns
    // must be freed here.
    if (m_nextToken < tokenCount())
    {
        KlyMemoryManager::freeMem(a.path);
        freeEntry(a.message);
        return LineError;
    }
    return storeInitAction(a);
}

// FW_PATH|MODEL_PATH <path>: the path resolved against that base.
KlyStartupConfig::LineResult KlyStartupConfig::parseLoadPath(char*& path)
{
    if (tokenCount() - m_nextToken < 2)
        return LineError;
    char const* kind = m_tokens[m_nextToken];
    KlyPath const* base;
    if (sameToken(kind, "FW_PATH"))
        base = &m_basePath;
    else if (sameToken(kind, "MODEL_PATH"))
        base = &m_modelDir;
    else
        return LineError;
    if (!resolvePath(*base, m_tokens[m_nextToken + 1], path))
        return LineOutOfMemory;
    m_nextToken += 2;
    return LineOk;
}

// Appends a copy of the action (which owns its path and message) to the
// init list; without memory the action is freed.
KlyStartupConfig::LineResult KlyStartupConfig::storeInitAction(InitAction const& a)
{
    InitAction* stored = static_cast<InitAction*>(KlyMemoryManager::allocMem(sizeof(InitAction)));
    if (stored == nullptr)
    {
        KlyMemoryManager::freeMem(a.path);
        freeEntry(a.message);
        return LineOutOfMemory;
    }
    *stored = a;
    if (m_initLast == nullptr)
        m_initFirst = stored;
    else
        m_initLast->next = stored;
    // The copied next is null, so the stored action properly ends the list.
    m_initLast = stored;
    return LineOk;
}

// STARTUP|SHUTDOWN <level> MESSAGE <entry>.
KlyStartupConfig::LineResult KlyStartupConfig::parseLevelLine(LevelTable& table)
{
    if (m_nextToken >= tokenCount())
        return LineError;
    // Levels are 16 bits wide and wrap: 65537 becomes 1, and "-1" becomes 65535.
    uint16_t level = static_cast<uint16_t>(parseUnsigned(m_tokens[m_nextToken]) & 0xFFFFu);
    ++m_nextToken;
    if (m_nextToken >= tokenCount() || !sameToken(m_tokens[m_nextToken], "MESSAGE"))
        return LineError;
    ++m_nextToken;
    MessageEntry* entry;
    LineResult r = parseMessageEntry(entry);
    if (r != LineOk)
        return r;
    if (m_nextToken < tokenCount())
    {
        freeEntry(entry);
        return LineError;
    }
    addToLevel(table, level, entry);
    return LineOk;
}

void KlyStartupConfig::reportLineError(unsigned lineNumber)
{
    {
        // The inner block ends this report before the second one, which shows the tokens, is
        // built.
        KlyReportMsg r(KlyReportMsgData::MsgTypeError);
        r.sender.appendUTF8(SenderName);
        r.text.appendUTF8("Error while processing line ");
        r.text.append(lineNumber);
        r.text.appendUTF8(" of file '");
        r.text.append(m_filePath);
        r.text.appendUTF8("'.");
    }
    KlyReportMsg r(KlyReportMsgData::MsgTypeError);
    r.sender.appendUTF8(SenderName);
    r.text.appendUTF8("Error in line ");
    r.text.append(lineNumber);
    r.text.appendUTF8(":");
    unsigned stop = m_nextToken < tokenCount() ? m_nextToken : tokenCount();
    for (unsigned i = 0; i < stop; ++i)
    {
        r.text.appendUTF8(" ");
        r.text.appendUTF8(m_tokens[i]);
    }
    r.text.appendUTF8(" >>>");
    for (unsigned i = stop; i < tokenCount(); ++i)
    {
        r.text.appendUTF8(" ");
        r.text.appendUTF8(m_tokens[i]);
    }
    r.text.appendUTF8(" <<<");
}

bool KlyStartupConfig::buildLevelList(LevelTable const& table, KlyChunkArray<uint16_t>& list)
{
    list.Free();
    for (LevelTable::Entry const& e : const_cast<LevelTable&>(table))
    {
        // The cast loses nothing, as parseLevelLine() masks levels to 16 bits before they become
        // keys.
        if (!list.Append(static_cast<uint16_t>(e.key())))
            return false;
    }
    return true;
}

void KlyStartupConfig::executeInitActions(KlyPluginLoader* loader)
{
    if (loader == nullptr)
        return;
    for (InitAction* a = m_initFirst; a != nullptr; a = a->next)
    {
        if (a->kind == ActionMessage)
            continue;
        char const* text = a->path;
        if (m_overrides != nullptr)
        {
            // The lookup uses the resolved path, not the text written in the file. Without an
            // entry, or with a null replacement, the configured path is loaded.
            char const* const* replacement = const_cast<KlyPathOverrideMap*>(m_overrides)->find(text);
            if (replacement != nullptr && *replacement != nullptr)
                text = *replacement;
        }
        KlyPath path(text);
        if (a->kind == ActionLoad)
            loader->loadPlugin(path, 0, nullptr);
        else
            loader->loadPlugins(path, 0, nullptr);
    }
}

// Rebuilds the message from the stored values on each call, so an entry can be published
// repeatedly. If an append fails, the message is destroyed without being published, so receivers
// do not get a partial one.
void KlyStartupConfig::publishEntry(MessageEntry const& entry)
{
    if (m_messenger == nullptr)
        return;
    KlyMsgHandle msg = m_messenger->CreateMsg(entry.id, 0);
    if (!m_messenger->CheckMsg(msg))
        return;
    bool ok = true;
    for (unsigned i = 0; ok && i < entry.values.size(); ++i)
    {
        Value const& v = entry.values[i];
        switch (v.kind)
        {
        case KindUInt8:
            ok = m_messenger->AppendMsgParamUInt8(msg, static_cast<uint8_t>(v.number));
            break;
        case KindUInt16:
            ok = m_messenger->AppendMsgParamUInt16(msg, static_cast<uint16_t>(v.number));
            break;
        case KindUInt32:
            ok = m_messenger->AppendMsgParamUInt32(msg, v.number);
            break;
        case KindInt8:
            ok = m_messenger->AppendMsgParamInt8(msg, static_cast<int8_t>(static_cast<uint8_t>(v.number)));
            break;
        case KindInt16:
            ok = m_messenger->AppendMsgParamInt16(msg, static_cast<int16_t>(static_cast<uint16_t>(v.number)));
            break;
        case KindInt32:
            ok = m_messenger->AppendMsgParamInt32(msg, static_cast<int32_t>(v.number));
            break;
        default:
            // Passes the pointer to the text and not its characters, which is why entries stay
            // allocated until the final step of handleRunlevel().
            ok = m_messenger->AppendMsgParamPtr(msg, v.text);
            break;
        }
    }
    if (ok)
        m_messenger->PublishMsg(msg);
    m_messenger->DestroyMsg(msg);
}

void KlyStartupConfig::handleRequest(KlyMsgHandle request)
{
    if (m_messenger == nullptr)
        return;
    // After level 0 was reached going down no INIT message is published any more, but the done
    // message below still is.
    if (m_initFirst != nullptr && !m_retired)
    {
        // Indexes 0 to 254 fit the uint8_t parameter index. The first one that cannot be read as a
        // UInt32 ends the list of ids, and an id named twice is published twice.
        for (unsigned index = 0; index < 255; ++index)
        {
            uint32_t id;
            if (!m_messenger->GetMsgParamUInt32(request, static_cast<uint8_t>(index), id))
                break;
            for (InitAction* a = m_initFirst; a != nullptr; a = a->next)
            {
                if (a->kind == ActionMessage && a->message->id == id)
                    publishEntry(*a->message);
            }
        }
    }
    KlyMsgHandle done = m_messenger->CreateMsg(KLY_MID_STARTUP_CONFIG_DONE, 0);
    m_messenger->PublishMsg(done);
    m_messenger->DestroyMsg(done);
}

void KlyStartupConfig::publishLevel(LevelTable& table, uint16_t level)
{
    LevelEntries* list = table.find(level);
    if (list == nullptr)
        return;
    for (MessageEntry* m = list->first; m != nullptr; m = m->next)
        publishEntry(*m);
}

// Called once per step: a positive direction goes up, a negative one down, and 0 rests. Only the
// given level is published; the answer is the nearest further level with entries, or the same
// level when there is none.
uint16_t KlyStartupConfig::handleRunlevel(uint16_t level, int8_t direction)
{
    if (direction == 0)
    {
        // The final step: every receiver has read what level 0 handed over.
        if (level == 0 && m_retired)
            clear();
        return level;
    }
    // With both tables empty this returns before m_retired can be set, so INIT actions alone stay
    // until clear() or the destructor.
    if (m_retired || (m_startup.count() == 0 && m_shutdown.count() == 0))
        return level;

    uint16_t answer = level;
    if (direction > 0)
    {
        publishLevel(m_startup, level);
        bool found = false;
        unsigned n = m_startupLevels.GetCount();
        for (unsigned i = 0; i < n; ++i)
        {
            uint16_t l;
            // Finds the smallest level above the current one; the list need not be sorted. With
            // levels 10, 5 and 20, level 5 answers 10 and level 20 answers 20. The found flag is
            // needed because answer starts at level, and no candidate is below that.
            if (m_startupLevels.Get(i, l) && l > level && (!found || l < answer))
            {
                answer = l;
                found = true;
            }
        }
    }
    else
    {
        publishLevel(m_shutdown, level);
        bool found = false;
        unsigned n = m_shutdownLevels.GetCount();
        for (unsigned i = 0; i < n; ++i)
        {
            uint16_t l;
            // The mirror case, the largest level below: with 3 and 8, level 8 answers 3 and level
            // 3 answers 3.
            if (m_shutdownLevels.Get(i, l) && l < level && (!found || l > answer))
            {
                answer = l;
                found = true;
            }
        }
        if (level == 0)
            m_retired = true;
    }
    return answer;
}
