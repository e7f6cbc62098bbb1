#ifndef KLY_DP_DECLARATION_TABLES_H
#define KLY_DP_DECLARATION_TABLES_H

#include <stdint.h>
#include <string.h>

#include "KlyDatapoolStatus.h"
#include "types/KlyType.h"

// One item operation's reference: built by the caller, filled by resolution.
struct DpReference
{
    static uint32_t const WholeItem = 0xFFFFFFFFu;

    DpReference() : contextWord(0xFFFF), contextIndex(0xFF), item(0), element(WholeItem), silent(false) {}
    DpReference(unsigned word, uint32_t itemId, uint32_t elementIndex = WholeItem)
        : contextWord(static_cast<uint16_t>(word)), contextIndex(0xFF), item(itemId),
          element(elementIndex), silent((word & 0x200) != 0)
    {
    }

    uint16_t contextWord;
    uint8_t contextIndex;
    uint32_t item;
    uint32_t element;
    bool silent;
};

// Context word bits.
unsigned const KlyDpIndexForm = 0x100;
unsigned const KlyDpSilent = 0x200;
unsigned const KlyDpNoContext = 0xFFFF;

// The validated declaration tables of a datapool, read in place from the
// mapped declaration: the counts (C contexts, D classes, A items, B shared
// items), the offsets of the tables, and the item types resolved from the
// type ids. Every table was checked against the file before it is used, so
// the lookups read without further checks. Resolution of a context word
// and an item id to a context index and an item index, and the access
// checks, use these tables alone.
class DpDeclarationTables
{
public:
    static unsigned const HeaderSize = 128;

    DpDeclarationTables(DpDeclarationTables const&) = delete;
    DpDeclarationTables& operator=(DpDeclarationTables const&) = delete;

    bool isLoaded() const { return m_image != nullptr; }
    // 16 bytes of declaration identity; 1, or 0 without declaration.
    unsigned GetDeclarationId(uint8_t* out16) const;
    KlyDatapoolStatus CheckFingerprint(unsigned contextWord, char const* text) const;
    KlyDatapoolStatus GetFingerprint(unsigned contextWord, uint8_t* out16) const;

    unsigned itemCount() const { return m_itemCount; }
    unsigned sharedCount() const { return m_sharedCount; }
    unsigned contextCount() const { return m_contextCount; }
    unsigned classCount() const { return m_classCount; }
    // Lookups of the hot paths, inline: the item's class, then the class's
    // byte in a table.
    unsigned classOf(uint32_t item) const
    {
        uint16_t v;
        memcpy(&v, m_image + m_itemClassTable + 2u * item, 2);
        return v;
    }
    unsigned kindOf(uint32_t item) const { return tableByte(m_kindTable, classOf(item)); }
    unsigned readerOf(uint32_t item) const { return tableByte(m_readerTable, classOf(item)); }
    unsigned writerOf(uint32_t item) const { return tableByte(m_writerTable, classOf(item)); }
    bool isReadOnly(uint32_t item) const { return (tableByte(m_flagTable, classOf(item)) & 1) != 0; }
    unsigned contextId(unsigned index) const { return tableByte(m_contextIdTable, index); }
    KlyType const* typeOf(uint32_t item) const { return m_types[classOf(item)]; }

protected:
    DpDeclarationTables();
    ~DpDeclarationTables() {}

    // Checks the whole body before anything of it is used.
    static bool validateDeclaration(uint8_t const* image, uint32_t size);
    // Takes the tables of a validated declaration (the types not yet).
    void adoptDeclaration(uint8_t const* image, uint32_t size);
    // Frees the types and forgets the declaration.
    void forgetDeclaration();

    KlyDatapoolStatus priv_FindContext(unsigned contextId, unsigned& index) const;
    KlyDatapoolStatus priv_Resolve(DpReference& ref) const;
    KlyDatapoolStatus priv_CheckRead(DpReference const& ref) const;
    KlyDatapoolStatus priv_CheckWrite(DpReference const& ref) const;

    // Table access (little-endian words read by memcpy).
    uint32_t word(uint32_t byteOffset) const
    {
        uint32_t v;
        memcpy(&v, m_image + byteOffset, 4);
        return v;
    }
    uint32_t tableWord(uint32_t table, uint32_t index) const { return word(table + 4u * index); }
    uint8_t tableByte(uint32_t table, uint32_t index) const { return m_image[table + index]; }
    static bool lookupMap(uint8_t const* image, uint32_t offset, uint32_t count, uint32_t key,
                          uint32_t& value);

    uint8_t const* m_image;
    uint32_t m_imageSize;
    uint32_t m_contextCount;   // C
    uint32_t m_classCount;     // D
    uint32_t m_itemCount;      // A
    uint32_t m_sharedCount;    // B
    uint32_t m_itemClassTable;
    uint32_t m_typeTable;
    uint32_t m_kindTable;
    uint32_t m_flagTable;
    uint32_t m_readerTable;
    uint32_t m_writerTable;
    uint32_t m_contextIdTable;
    uint32_t m_idMapOffsets;
    uint32_t m_idMapCounts;
    uint32_t m_itemMapOffsets;
    uint32_t m_itemMapCounts;
    uint32_t m_fingerprintTable;
    uint32_t m_itemNameKeys;
    uint32_t m_contextNameKeys;
    // One type per class, filled by the core from the type manager.
    KlyType const** m_types;
};

#endif
