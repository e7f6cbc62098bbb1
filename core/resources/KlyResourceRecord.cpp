/*
 * Reads typed attribute values out of a packed block, guided by a descriptor that gives the count
 * and types. The block starts with one presence byte per attribute, followed by a table of 16-bit
 * offsets and then the values. locate walks both tables and leaves a reader at the wanted value,
 * and readValue decodes it from there. Attribute reads, list reads and the string helper all build
 * on these two steps.
 */
#include "KlyResourceRecord.h"

#include <string.h>

#include "types/KlyTypeIds.h"

namespace {

// Attribute values are aligned to their own width inside the block.
bool readU8(KlyResourceRecord::Reader& r, uint32_t& out)
{
    uint8_t v = 0;
    if (!r.readU8(v))
        return false;
    out = v;
    return true;
}

bool readU16(KlyResourceRecord::Reader& r, uint32_t& out)
{
    // Aligning may move the reader before the read fails, so the start is kept and restored; a
    // failed read then leaves the position unchanged.
    size_t start = r.position();
    uint16_t v = 0;
    if (!r.align(2) || !r.readU16(v))
    {
        r.seek(start);
        return false;
    }
    out = v;
    return true;
}

bool readU32(KlyResourceRecord::Reader& r, uint32_t& out)
{
    size_t start = r.position();
    if (!r.align(4) || !r.readU32(out))
    {
        r.seek(start);
        return false;
    }
    return true;
}

} // namespace

// The block and the descriptor are consulted on each access, so both must stay valid while the
// record is in use. A null block forces the size to 0 whatever the caller passed.
KlyResourceRecord::KlyResourceRecord(unsigned short typeId, KlyResourceLoader* owner, KlyResourcer* resourcer,
                                     KlyResourceDescriptor const* descriptor, unsigned char const* block,
                                     unsigned size)
    : KlyResourceData(typeId, owner),
      m_resourcer(resourcer),
      m_descriptor(descriptor),
      m_block(block),
      m_blockSize(block != nullptr ? size : 0)
{
    setDataClass(ClassRecord);
}

KlyResourceRecord::~KlyResourceRecord() {}

// Goes with equals, which answers false: a record is matched by identity only. Where pointers are
// 64 bits wide the upper half is dropped, so two records can share a hash.
uint32_t KlyResourceRecord::getHash() const
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
}

unsigned KlyResourceRecord::getSize() const
{
    return 1;
}

bool KlyResourceRecord::equals(KlyResourceData const& other) const
{
    return false;
}

unsigned KlyResourceRecord::getAttributeCount() const
{
    return m_descriptor != nullptr ? m_descriptor->attributeCount : 0u;
}

// Without a descriptor the count is 0, so the index test also keeps the null descriptor from being
// dereferenced.
KlyType const* KlyResourceRecord::getAttributeType(unsigned index) const
{
    if (index >= getAttributeCount() || m_descriptor->attributes == nullptr)
        return nullptr;
    return m_descriptor->attributes[index].type;
}

unsigned KlyResourceRecord::getAttributeTypeId(unsigned index) const
{
    KlyType const* type = getAttributeType(index);
    return type != nullptr ? type->getTypeId() : static_cast<unsigned>(KLY_TYPE_INVALID);
}

KlyResourcer* KlyResourceRecord::getResourcer() const
{
    return m_resourcer;
}

KlyResourceDescriptor const* KlyResourceRecord::getDescriptor() const
{
    return m_descriptor;
}

// With 3 attributes the presence bytes are at 0 to 2, the offsets at 4, 6 and 8 after alignment,
// and the values begin at 10; an offset of 2 then leads to position 12. Answers false for an
// attribute whose presence byte is 0.
bool KlyResourceRecord::locate(unsigned index, Reader& reader) const
{
    unsigned count = getAttributeCount();
    if (m_block == nullptr || index >= count)
        return false;
    reader = Reader(m_block, m_blockSize);
    uint32_t present = 0;
    for (unsigned i = 0; i < count; ++i)
    {
        uint32_t byte = 0;
        if (!readU8(reader, byte))
            return false;
        if (i == index)
            present = byte;
    }
    if (present == 0)
        return false;
    uint32_t offset = 0;
    // The loop runs on after the wanted entry is found, because offsets count from the end of the
    // table and the reader has to get there before the skip.
    for (unsigned i = 0; i < count; ++i)
    {
        uint32_t value = 0;
        if (!readU16(reader, value))
            return false;
        if (i == index)
            offset = value;
    }
    return reader.skip(offset);
}

// The kind of value and the type id must fit together, or nothing is read. A signed integer
// arrives as its bit pattern, so -1 becomes 0xFFFFFFFF. After a false answer value may be partly
// filled, since the words of an event id are stored as they are read.
bool KlyResourceRecord::readValue(KlyResourceAttributeValue& value, Reader& reader, unsigned typeId) const
{
    switch (value.kind)
    {
    case KlyResourceAttributeValue::KindNone:
        return true;
    case KlyResourceAttributeValue::KindInteger:
        if (typeId != KLY_TYPE_UINT32 && typeId != KLY_TYPE_INT32)
            return false;
        return readU32(reader, value.integer);
    case KlyResourceAttributeValue::KindDatapoolId:
        if (typeId != KLY_TYPE_DP_ID)
            return false;
        return readU32(reader, value.integer);
    case KlyResourceAttributeValue::KindEventId:
    {
        if (typeId != KLY_TYPE_EVENT_ID)
            return false;
        uint32_t flag = 0;
        if (!readU32(reader, value.word1) || !readU32(reader, value.word2) || !readU8(reader, flag))
            return false;
        value.flag = flag != 0;
        return true;
    }
    case KlyResourceAttributeValue::KindText:
    {
        char const* text = nullptr;
        size_t length = 0;
        if (typeId != KLY_TYPE_STRING || !reader.readCString(text, length))
            return false;
        value.text.occupyData(const_cast<char*>(text), true);
        return true;
    }
    default:
        return false;
    }
}

// With KindNone this is a presence test: the type check is passed over, readValue reads nothing,
// and the answer is that of locate.
bool KlyResourceRecord::readAttribute(unsigned index, KlyResourceAttributeValue& value, unsigned typeId) const
{
    // The value must be read as the attribute's own type; a list attribute
    // is read as its u32 element count.
    KlyType const* declared = getAttributeType(index);
    if (value.kind != KlyResourceAttributeValue::KindNone && declared != nullptr &&
        declared->getClass() != KlyType::classList && declared->getTypeId() != typeId)
        return false;
    Reader reader;
    if (!locate(index, reader))
        return false;
    return readValue(value, reader, typeId);
}

// A list value begins with its element count, which is why it can be read as a 32-bit integer
// here. count is left unchanged when the answer is false.
bool KlyResourceRecord::getListSize(unsigned index, unsigned& count) const
{
    KlyType const* type = getAttributeType(index);
    if (type == nullptr || type->getClass() != KlyType::classList)
        return false;
    KlyResourceAttributeValue size(KlyResourceAttributeValue::KindInteger);
    if (!readAttribute(index, size, KLY_TYPE_UINT32))
        return false;
    count = size.integer;
    return true;
}

bool KlyResourceRecord::readListElement(unsigned index, unsigned element, KlyResourceAttributeValue& value) const
{
    unsigned count = 0;
    if (!getListSize(index, count) || element >= count)
        return false;
    KlyType const* elementType = static_cast<KlyTypeList const*>(getAttributeType(index))->getElementType();
    if (elementType == nullptr)
        return false;
    unsigned elementTypeId = elementType->getTypeId();
    Reader reader;
    if (!locate(index, reader))
        return false;
    // This reader is new and stands at the count again, which has to be passed to reach element 0.
    uint32_t again = 0;
    if (!readU32(reader, again) || again != count)
        return false;
    // Elements such as strings differ in length, so the earlier ones are decoded to find where the
    // wanted one starts. For 32-bit elements with the count at 12, element 2 is reached by reading
    // those at 16 and 20, and its value is at 24. The cost grows with the element index.
    for (unsigned i = 0; i < element; ++i)
    {
        KlyResourceAttributeValue skipped(static_cast<KlyResourceAttributeValue::Kind>(value.kind));
        if (!readValue(skipped, reader, elementTypeId))
            return false;
    }
    return readValue(value, reader, elementTypeId);
}

// out keeps its old text when the record is null or the read fails. A type id other than
// KLY_TYPE_STRING answers false, because the value is asked for as text.
bool KlyResourceRecord::getStringAttribute(KlyResourceRecord const* record, unsigned index,
                                           kly::container::String& out, unsigned typeId)
{
    if (record == nullptr)
        return false;
    KlyResourceAttributeValue value(KlyResourceAttributeValue::KindText);
    if (!record->readAttribute(index, value, typeId))
        return false;
    return out.assign(value.text);
}
