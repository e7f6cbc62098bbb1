#ifndef KLY_PROPERTY_STREAM_WRITER_H
#define KLY_PROPERTY_STREAM_WRITER_H

#include <stdint.h>
#include <string>
#include <utility>
#include <vector>

namespace klytest {

// Writes property-container streams: OverwriteProperty records (opcode 0,
// u16 count, then index + property entries), other opcode bytes, and every
// property encoding (header word, then the payload of its implementation
// type) little-endian and unaligned. Nothing is checked: counts, indices and
// raw bytes are written as given, so malformed streams are easy to build.
class PropertyStreamWriter
{
public:
    // Header word: bit 0 no-observer flag, bits 1-15 implementation type,
    // bits 16-31 value type.
    static uint32_t header(uint32_t implementation, uint32_t valueType, bool noObserver = false)
    {
        return (valueType << 16) | ((implementation & 0x7FFFu) << 1) | (noObserver ? 1u : 0u);
    }

    // Raw bytes.
    PropertyStreamWriter& u8(uint8_t v);
    PropertyStreamWriter& u16(uint16_t v);
    PropertyStreamWriter& u32(uint32_t v);
    PropertyStreamWriter& raw(std::vector<uint8_t> const& b);
    // The text and its zero byte.
    PropertyStreamWriter& cstr(std::string const& text);

    // An OverwriteProperty record header announcing count entries.
    PropertyStreamWriter& overwrite(uint16_t count) { return u8(0).u16(count); }
    // The start of one entry: property index and header word.
    PropertyStreamWriter& entry(uint16_t index, uint32_t implementation, uint32_t valueType, bool noObserver = false)
    {
        return u16(index).u32(header(implementation, valueType, noObserver));
    }

    // Whole entries (index, header and payload).
    PropertyStreamWriter& none(uint16_t index, uint32_t valueType) { return entry(index, 0, valueType); }
    PropertyStreamWriter& constU8(uint16_t index, uint32_t valueType, uint8_t v)
    {
        return entry(index, 1, valueType).u8(v);
    }
    PropertyStreamWriter& constU16(uint16_t index, uint32_t valueType, uint16_t v)
    {
        return entry(index, 1, valueType).u16(v);
    }
    PropertyStreamWriter& constU32(uint16_t index, uint32_t valueType, uint32_t v)
    {
        return entry(index, 1, valueType).u32(v);
    }
    PropertyStreamWriter& constFloat(uint16_t index, float v);
    PropertyStreamWriter& constString(uint16_t index, std::string const& text)
    {
        return entry(index, 1, 11).cstr(text);
    }
    // A list constant: u32 count, then each element at the given width
    // (1, 2 or 4 bytes).
    PropertyStreamWriter& constList(uint16_t index, uint32_t valueType, unsigned width,
                                    std::vector<uint32_t> const& elements);
    PropertyStreamWriter& constStringList(uint16_t index, std::vector<std::string> const& texts);
    PropertyStreamWriter& link(uint16_t index, uint32_t valueType, uint32_t pathIndex)
    {
        return entry(index, 2, valueType).u32(pathIndex);
    }
    PropertyStreamWriter& item(uint16_t index, uint32_t valueType, uint32_t itemId)
    {
        return entry(index, 3, valueType).u32(itemId);
    }
    // Virtual (4) or virtual list (5): the flags and one constant-object
    // index per set flag, in flag order.
    PropertyStreamWriter& virtualProperty(uint16_t index, uint32_t valueType, bool list, uint8_t flags,
                                          std::vector<uint32_t> const& indices);
    PropertyStreamWriter& script(uint16_t index, uint32_t valueType, uint32_t scriptIndex)
    {
        return entry(index, 6, valueType).u32(scriptIndex);
    }
    // A list-element reference (types 7 to 12): its two words.
    PropertyStreamWriter& listElement(uint16_t index, uint32_t implementation, uint32_t valueType, uint32_t first,
                                      uint32_t second)
    {
        return entry(index, implementation, valueType).u32(first).u32(second);
    }

    std::vector<uint8_t> const& bytes() const { return m_bytes; }
    size_t size() const { return m_bytes.size(); }

private:
    std::vector<uint8_t> m_bytes;
};

// Writes a constant-object table image: the u32 offset array first, then the
// objects (path objects, scripts, trigger lists or raw bytes). Offsets are
// counted from the start of the image (the table's base). Offsets can be
// overridden and the image cut short, so objects that lie or reach past the
// end of the file are easy to make.
class ConstantObjectTableWriter
{
public:
    // A path object: steps, feature (0xFFFF the widget itself), property.
    uint32_t addPath(std::vector<uint16_t> const& steps, uint16_t feature, uint16_t property);
    // A path to a property of the same container.
    uint32_t addSelfPath(uint16_t property) { return addPath({}, 0xFFFF, property); }
    // A script object: u32 length and the code. lengthOverride replaces the
    // length word when not negative.
    uint32_t addScript(std::vector<uint8_t> const& code, int64_t lengthOverride = -1);
    // A trigger list: (group, event) pairs, item ids, path indices; the
    // counts can be overridden (negative: the real counts).
    uint32_t addTriggerList(std::vector<std::pair<uint32_t, uint32_t>> const& events,
                            std::vector<uint32_t> const& items, std::vector<uint32_t> const& paths,
                            int eventCount = -1, int itemCount = -1, int pathCount = -1);
    uint32_t addRaw(std::vector<uint8_t> const& bytes);
    // Object i lies at `offset` instead.
    void setOffset(uint32_t i, uint32_t offset) { m_overrides.push_back({i, offset}); }
    // The image ends `cut` bytes early.
    void cutEnd(size_t cut) { m_cut = cut; }

    uint32_t count() const { return static_cast<uint32_t>(m_objects.size()); }
    // Builds the image; the table words point into it until the next build.
    void build();
    std::vector<uint8_t> const& image() const { return m_image; }
    void const* offsets() const { return m_image.data(); }
    void const* base() const { return m_image.data(); }
    void const* end() const { return m_image.data() + m_image.size(); }

private:
    std::vector<std::vector<uint8_t>> m_objects;
    std::vector<std::pair<uint32_t, uint32_t>> m_overrides;
    size_t m_cut = 0;
    std::vector<uint8_t> m_image;
};

} // namespace klytest

#endif
