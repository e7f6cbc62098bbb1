#ifndef KLY_VIEW_FILE_WRITER_H
#define KLY_VIEW_FILE_WRITER_H

#include <stdint.h>
#include <string>
#include <vector>

namespace klytest {

// Builds the streams of a view file: one-byte opcodes with their operands.
class ViewStreamBuilder
{
public:
    enum Opcode
    {
        OverwriteProperties = 0,
        AddWidget = 1,
        AddFeature = 2,
        GotoFeature = 3,
        GotoChild = 4,
        GotoParent = 5,
        AddEmptyWidget = 6,
        AddEmptyFeature = 7,
        SetWidgetId = 8,
        SetFeatureId = 9
    };

    // One encoded property of OverwriteProperties: the 32-bit header (flag,
    // implementation kind, value type id) and its body.
    struct Property
    {
        uint16_t index;
        uint32_t header;
        std::vector<uint8_t> body;
    };
    static uint32_t header(unsigned kind, unsigned typeId, bool flag = false)
    {
        return (flag ? 1u : 0u) | ((kind & 0x7FFFu) << 1) | (typeId << 16);
    }
    static Property constantInt32(uint16_t index, int32_t value);
    static Property constantBool(uint16_t index, bool value);
    static Property constantString(uint16_t index, std::string const& text);
    // A link (kind 2) to the path object at constant index pathIndex.
    static Property link(uint16_t index, unsigned typeId, uint32_t pathIndex);
    // A datapool item (kind 3) and a script (kind 6, constant index of the
    // script object).
    static Property datapoolItem(uint16_t index, unsigned typeId, uint32_t item);
    static Property script(uint16_t index, unsigned typeId, uint32_t scriptIndex);
    // A virtual property (kind 4) or virtual list (kind 5): the flags byte
    // and one constant index per set flag bit, in bit order.
    static Property virtualProperty(uint16_t index, unsigned typeId, uint8_t flags,
                                    std::vector<uint32_t> const& indices, bool list = false);
    // A list-element property (kinds 7 to 12): its two words (a link word is
    // the constant index of its path object).
    static Property listElement(uint16_t index, unsigned kind, unsigned typeId, uint32_t first, uint32_t second);
    // A link path object: the steps (0xFFFF the parent, else a child
    // index), the final step (0xFFFF the widget itself, else a feature
    // class) and the target property.
    static std::vector<uint8_t> linkPath(std::vector<uint16_t> const& steps, uint16_t feature, uint16_t property);
    // A script object (u32 length, byte code) and a trigger list object.
    static std::vector<uint8_t> scriptObject(std::vector<uint8_t> const& code);
    static std::vector<uint8_t> triggerList(std::vector<std::pair<uint32_t, uint32_t>> const& events,
                                            std::vector<uint32_t> const& items, std::vector<uint32_t> const& paths);
    // The bytes of one encoded property (header and body).
    static std::vector<uint8_t> encode(Property const& p);

    ViewStreamBuilder& addWidget(uint16_t classIndex, uint16_t slots) { return op2(AddWidget, classIndex, slots); }
    ViewStreamBuilder& addEmptyWidget(uint16_t classIndex, uint16_t slots) { return op2(AddEmptyWidget, classIndex, slots); }
    ViewStreamBuilder& addFeature(uint16_t featureIndex, uint16_t slots) { return op2(AddFeature, featureIndex, slots); }
    ViewStreamBuilder& addEmptyFeature(uint16_t featureIndex, uint16_t slots) { return op2(AddEmptyFeature, featureIndex, slots); }
    ViewStreamBuilder& gotoFeature(uint16_t position);
    ViewStreamBuilder& gotoChild(uint16_t position);
    ViewStreamBuilder& gotoParent();
    ViewStreamBuilder& setWidgetId(uint32_t id);
    ViewStreamBuilder& setFeatureId(uint32_t id);
    ViewStreamBuilder& overwrite(std::vector<Property> const& properties);
    ViewStreamBuilder& raw(std::vector<uint8_t> const& bytes);

    std::vector<uint8_t> const& bytes() const { return m_bytes; }

private:
    ViewStreamBuilder& op2(uint8_t op, uint16_t a, uint16_t b);
    std::vector<uint8_t> m_bytes;
};

// Writes binary view files: the 44-byte header ("KLYV", byte-order mark
// 0xFEFF at 8, block count at 42), the block table at 44 (12 bytes per
// entry), then each block as a 32-bit base and one offset per record, and
// the records, each starting at a multiple of 4.
//
// Classes are given in depth-first preorder with their parent; the
// descendant counts and the property counts (inherited ones included) are
// derived unless a knob overrides them. Knobs also move or duplicate block
// table entries, change header fields and patch or cut the finished bytes,
// so tests can build exactly the malformed files they need.
class ViewFileWriter
{
public:
    static uint16_t const None = 0xFFFF;

    struct Entry
    {
        uint16_t from;
        uint16_t to;
        std::vector<uint8_t> condition;
        std::vector<uint8_t> stream;
    };

    // Default defaults stream: a lone GotoParent.
    int addClass(std::string const& name, uint16_t parent, std::vector<std::string> const& ownProperties,
                 std::vector<uint8_t> const& defaults = std::vector<uint8_t>(1, 5));
    int addFeature(std::string const& name, std::vector<std::string> const& properties,
                   std::vector<uint8_t> const& defaults = std::vector<uint8_t>(1, 5));
    int addScene(std::string const& name, std::vector<uint8_t> const& stream);
    int addView(std::vector<uint8_t> const& stream, std::vector<Entry> const& transitions = {},
                std::vector<Entry> const& popupShows = {}, std::vector<Entry> const& popupHides = {});
    int addConstant(std::vector<uint8_t> const& bytes);
    // Classes 0 and 1, the base of every visual widget: KlyAbstractWidget
    // (`name` "") and KlyAbstractVisualWidget (visible, a 10 x 10 box at 0, 0).
    void addVisualBaseClasses();
    int addViewName(std::string const& name);

    // Knobs on the records.
    void setDescendants(int classIndex, uint16_t count);
    void setPropertyCount(int classIndex, uint16_t count);
    void setParent(int classIndex, uint16_t parent);
    // Replaces the whole record i of a block (types 0, 1, 3, 4, 6, 64).
    void setRawRecord(int blockType, int index, std::vector<uint8_t> const& bytes);

    // Knobs on the header and block table.
    void setMagic(std::string const& magic) { m_magic = magic; }
    void setByteOrderMark(uint16_t bom) { m_bom = bom; }
    // Blocks that are written although empty (with count 0).
    void forceBlock(int blockType);
    // Writes the entry of the block twice (the copy points at the same data).
    void duplicateBlock(int blockType);
    // Adds a block-table entry as given.
    void extraEntry(uint8_t type, uint32_t count, uint32_t offset);
    // Leaves the block out of the table.
    void omitBlock(int blockType);
    // Writes this entry count into the header instead of the real one.
    void setEntryCount(uint16_t count) { m_entryCountOverride = count; m_entryCountSet = true; }

    // The finished file. Offsets of its parts are known after bytes().
    std::vector<uint8_t> bytes();
    uint32_t blockOffset(int blockType) const;
    uint32_t recordOffset(int blockType, int index) const;
    static void patchU16(std::vector<uint8_t>& file, size_t offset, uint16_t value);
    static void patchU32(std::vector<uint8_t>& file, size_t offset, uint32_t value);

private:
    struct ClassSpec
    {
        std::string name;
        uint16_t parent;
        std::vector<std::string> own;
        std::vector<uint8_t> defaults;
        int descendants = -1;
        int propertyCount = -1;
    };
    struct Layout
    {
        int type;
        uint32_t offset;
        std::vector<uint32_t> records;
    };

    std::vector<std::vector<uint8_t>> records(int type);
    std::vector<uint8_t>* rawRecord(int type, int index);
    int propertyCountOf(int index) const;
    int descendantsOf(int index) const;
    Layout const* layout(int type) const;

    std::vector<ClassSpec> m_classes;
    std::vector<std::vector<uint8_t>> m_features, m_scenes, m_views, m_constants, m_viewNames;
    std::vector<std::pair<std::pair<int, int>, std::vector<uint8_t>>> m_rawRecords;
    std::string m_magic = "KLYV";
    uint16_t m_bom = 0xFEFF;
    std::vector<int> m_forced, m_duplicated, m_omitted;
    struct Extra
    {
        uint8_t type;
        uint32_t count, offset;
    };
    std::vector<Extra> m_extra;
    uint16_t m_entryCountOverride = 0;
    bool m_entryCountSet = false;
    std::vector<Layout> m_layout;
};

} // namespace klytest

#endif
