#ifndef KLY_RESOURCE_RECORD_H
#define KLY_RESOURCE_RECORD_H

#include "io/KlyByteReader.h"
#include <stdint.h>

#include "container/KlyString.h"
#include "KlyResourcer.h"

// One attribute value as a reader of attribute blocks hands it out. The
// holder's kind chooses the encoding that is read; a text is used in place
// (borrowed from the configuration's mapping).
struct KlyResourceAttributeValue
{
    enum Kind
    {
        KindText = 1,
        KindInteger = 2,
        KindEventId = 3,
        KindNone = 4,
        KindDatapoolId = 5
    };

    explicit KlyResourceAttributeValue(Kind k) : kind(static_cast<uint8_t>(k)), integer(0), word1(0), word2(0), flag(false) {}

    uint8_t kind;
    kly::container::String text;
    // Integer and datapool id values.
    uint32_t integer;
    // Event id values: two words and a flag.
    uint32_t word1;
    uint32_t word2;
    bool flag;
};

// A view of one resource's attribute block in the configuration, with the
// descriptor of its resource type (resource type "resource_config"). The
// block layout, positions counted from its start: one presence byte per
// attribute, one u16 value offset per attribute (at an even position), then
// the values; attribute i starts at the end of the offset table plus its
// offset. A field of 2 bytes starts at an even position, one of 4 bytes at a
// multiple of 4, and every field must end inside the block.
//
// Value encodings: integer (types 3, 7) u32; text (11) NUL-terminated UTF-8;
// event id (35) u32, u32 and a byte; datapool id (30) u32. A list attribute
// holds a u32 count and then its elements.
class KlyResourceRecord : public KlyResourceData
{
public:
    // The reader's place in a block.
    // Cursor over a record's data block.
    typedef kly::utils::io::ByteReader Reader;

    // A record without block (for a resource that is being created) when
    // block is null.
    KlyResourceRecord(unsigned short typeId, KlyResourceLoader* owner, KlyResourcer* resourcer,
                      KlyResourceDescriptor const* descriptor, unsigned char const* block, unsigned size);
    ~KlyResourceRecord() override;

    uint32_t getHash() const override;
    unsigned getSize() const override;
    bool equals(KlyResourceData const& other) const override;

    virtual unsigned getAttributeCount() const;
    // 41 (invalid) for an index not below the count.
    virtual unsigned getAttributeTypeId(unsigned index) const;
    virtual KlyResourcer* getResourcer() const;
    virtual KlyResourceDescriptor const* getDescriptor() const;
    // Reads attribute index as a value of the given type id into value (by
    // its kind); false when absent or not readable.
    virtual bool readAttribute(unsigned index, KlyResourceAttributeValue& value, unsigned typeId) const;
    virtual bool readListElement(unsigned index, unsigned element, KlyResourceAttributeValue& value) const;
    virtual bool getListSize(unsigned index, unsigned& count) const;
    // One value at the reader's position; the reader moves past it.
    virtual bool readValue(KlyResourceAttributeValue& value, Reader& reader, unsigned typeId) const;
    virtual KlyType const* getAttributeType(unsigned index) const;

    // Attribute index read as text, copied into out; false when absent or
    // not text.
    static bool getStringAttribute(KlyResourceRecord const* record, unsigned index,
                                   kly::container::String& out, unsigned typeId);

private:
    // Places the reader at the value of attribute index; false when the
    // attribute is absent or the block too short.
    bool locate(unsigned index, Reader& reader) const;

    KlyResourcer* m_resourcer;
    KlyResourceDescriptor const* m_descriptor;
    unsigned char const* m_block;
    unsigned m_blockSize;
};

#endif
