#ifndef KLY_DATAPOOL_FILE_WRITER_H
#define KLY_DATAPOOL_FILE_WRITER_H

#include <array>
#include <stdint.h>
#include <string.h>
#include <string>
#include <vector>

namespace klytest {

// Writes datapool declaration files: the 128-byte header (format
// identifier, identity, 0xff00ff00, version 4, size, counts and table
// offsets, declaration text) followed by the tables, each 4-byte aligned.
class DatapoolDeclarationWriter
{
public:
    struct Class
    {
        uint32_t type;
        uint8_t kind;
        uint8_t flags;   // bit 0: read-only
        uint8_t reader;  // context index
        uint8_t writer;  // context index
    };
    struct Context
    {
        uint8_t id;
        // (external id, item index), sorted by the writer; empty: no map.
        std::vector<std::pair<uint32_t, uint32_t>> idToItem;
        // (item index, external id), sorted by the writer; empty: no map.
        std::vector<std::pair<uint32_t, uint32_t>> itemToId;
        std::array<uint8_t, 16> fingerprint;
        uint32_t nameKey;
    };

    DatapoolDeclarationWriter();

    std::array<uint8_t, 16> identity;
    std::vector<Context> contexts;
    std::vector<Class> classes;
    std::vector<uint16_t> itemClass;  // one per item
    uint32_t sharedCount;
    bool withFingerprints;
    std::vector<uint32_t> itemNameKeys;  // empty: no table
    std::string text;                    // empty: none

    Context& addContext(uint8_t id);
    // Returns the class number.
    uint16_t addClass(uint32_t type, uint8_t kind, uint8_t reader, uint8_t writer, uint8_t flags = 0);
    // Returns the item index.
    uint32_t addItem(uint16_t cls);

    std::vector<uint8_t> bytes() const;
};

// Writes value files: the 104-byte header, the value-set tables (group,
// variant id, variant names 1 and 2, language id, language names 1 to 3),
// the start and count tables, the item and cell tables, a data area for the
// values that an entry reaches through a self-relative offset, and the text
// area of the set names (only when a set has names).
class DatapoolValueWriter
{
public:
    DatapoolValueWriter();

    std::array<uint8_t, 16> identity;
    uint32_t contextId;  // 0xFFFF: items named by index, any context

    // Starts a new group (a value set whose group word is its position, no
    // variant, no language); values go into the last set.
    DatapoolValueWriter& group();
    // Starts a value set with the given group word (above 255: the default
    // group), no variant and no language.
    DatapoolValueWriter& set(uint32_t groupWord);
    // Gives the last set a variant id and names; a null name is written as
    // "no text". The set carries the variant when it has a name 2.
    DatapoolValueWriter& variant(uint32_t id, char const* name1, char const* name2);
    // Gives the last set a language id and names 1 to 3 (null: no text). The
    // set carries the language when it has a name 2.
    DatapoolValueWriter& language(uint32_t id, char const* name1, char const* name2, char const* name3);
    // An entry that holds the value itself (8-, 16-, 32-bit, item index,
    // resource number).
    DatapoolValueWriter& raw(uint32_t item, uint32_t entry);
    // An entry with a self-relative offset to the bytes.
    DatapoolValueWriter& data(uint32_t item, std::vector<uint8_t> const& bytes);
    DatapoolValueWriter& u64(uint32_t item, uint64_t value);
    DatapoolValueWriter& text(uint32_t item, std::string const& utf8);  // NUL added
    DatapoolValueWriter& pair(uint32_t item, uint32_t a, uint32_t b);
    DatapoolValueWriter& script(uint32_t item, std::vector<uint8_t> const& byteCode);

    // List records: an entry with a self-relative offset to (count, offset of
    // the element area counted from its own field, the elements). Numbers,
    // item indexes and stored resource numbers are packed at their width.
    static std::vector<uint8_t> listRecord(uint32_t count, std::vector<uint8_t> const& elements);
    template <typename T>
    DatapoolValueWriter& list(uint32_t item, std::vector<T> const& elements)
    {
        std::vector<uint8_t> packed(elements.size() * sizeof(T));
        for (size_t k = 0; k < elements.size(); ++k)
            memcpy(&packed[k * sizeof(T)], &elements[k], sizeof(T));
        return data(item, listRecord(static_cast<uint32_t>(elements.size()), packed));
    }
    // Lists of texts and of scripts: the element area holds self-relative
    // offsets to the NUL-terminated texts or to the script records (byte
    // count, byte code) that follow it.
    DatapoolValueWriter& textList(uint32_t item, std::vector<std::string> const& texts);
    DatapoolValueWriter& scriptList(uint32_t item, std::vector<std::vector<uint8_t>> const& scripts);

    std::vector<uint8_t> bytes() const;

private:
    struct Value
    {
        uint32_t item;
        bool relative;
        uint32_t entry;
        std::vector<uint8_t> bytes;
    };
    // The words of one value set; names empty when absent.
    struct SetWords
    {
        uint32_t group;
        uint32_t variant;
        uint32_t language;
        bool hasName[5];
        std::string name[5];  // variant names 1, 2, language names 1, 2, 3
    };
    std::vector<std::vector<Value>> m_groups;
    std::vector<SetWords> m_sets;
};

// Little-endian helpers for tests that patch files.
void putU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value);
uint32_t getU32(std::vector<uint8_t> const& bytes, size_t offset);

} // namespace klytest

#endif
