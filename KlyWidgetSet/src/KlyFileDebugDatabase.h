#ifndef KLY_FILE_DEBUG_DATABASE_H
#define KLY_FILE_DEBUG_DATABASE_H

#include <stddef.h>
#include <stdint.h>

#include "KlyDebugDatabase.h"
#include "io/KlyRomMappedFile.h"

// Record kinds of a debug database file.
enum KlyDebugRecordKind
{
    KLY_DEBUG_RECORD_TEXT = 0,        // zero-terminated text, alignment 1
    KLY_DEBUG_RECORD_LOCATION = 1,    // two u32 words, alignment 8
    KLY_DEBUG_RECORD_POSITIONS = 2,   // count, then {position, line, column}, alignment 4
    KLY_DEBUG_RECORD_PROPERTIES = 3   // count, then string indices, alignment 4
};

// The debug database of a model read from its file ("KDBG"), mapped
// read-only and read in place. Every read is bounds-checked: an id, record or
// string that does not lie inside the file is absent, and the record forms
// answer only what lies inside the record that holds it.
class KlyFileDebugDatabase : public KlyDebugDatabase
{
public:
    KlyFileDebugDatabase();
    ~KlyFileDebugDatabase() override;

    // Maps the file and reads the header; the id count, or 0 (and nothing
    // mapped) when the file cannot be mapped, is no debug database or ends
    // inside the header.
    uint32_t open(KlyPath const& path) override;
    unsigned open(char const* path);
    // The same over bytes the caller keeps alive while the database is used.
    unsigned openBytes(void const* data, size_t size);
    void close();

    unsigned getIdCount() const { return m_idCount; }
    unsigned getStringCount() const { return m_stringCount; }

    // The data of the first record of that kind in the id's list, moved up
    // to the alignment (1, 4 or 8) unless that passes the end of the file;
    // null when absent. available receives the bytes from the data to the
    // end of the record (never past the end of the file).
    void const* lookup(uint32_t id, uint32_t kind, uint32_t alignment, uint32_t* available) override;
    void const* lookup(unsigned id, unsigned kind, unsigned alignment);
    // String index of the string table; null when the index is not below
    // the string count or the string does not end inside the file.
    char const* getEntry(uint32_t index) override;

    // The forms the readers of the model use.
    // Kind 0: the text, which must end inside its record.
    char const* lookupText(unsigned id);
    // Kind 1: the two location words.
    bool lookupLocation(unsigned id, uint32_t& first, uint32_t& second);
    // Kind 2: line and column of a byte-code position.
    bool lookupPosition(unsigned id, uint32_t position, uint32_t& line, uint32_t& column);
    // Kind 3: the name of a property by index.
    char const* lookupPropertyName(unsigned id, unsigned propertyIndex);

private:
    unsigned readHeader();
    unsigned mapped();

    KlyRomMappedFile m_file;
    unsigned char const* m_data;
    size_t m_size;
    unsigned m_idCount;
    unsigned m_stringCount;
    uint32_t m_stringTable;
};

#endif
