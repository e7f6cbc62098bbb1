#ifndef KLY_VIEW_RECORD_H
#define KLY_VIEW_RECORD_H

#include <stddef.h>
#include <stdint.h>

// One animation entry of a view record (transition, popup-show or
// popup-hide): the views it connects (0xFFFF for any), its condition byte
// code (length 0: always holds) and the animation stream right behind it.
struct KlyViewAnimationEntry
{
    unsigned char const* entry;
    uint16_t from;
    uint16_t to;
    uint16_t conditionLength;
    unsigned char const* condition;
    // The animation stream; it runs at most streamSpace bytes, to the file's
    // end.
    unsigned char const* stream;
    size_t streamSpace;
};

// Reader of a view record in a mapped view file: the view's stream and its
// T transition, S popup-show and H popup-hide entries, which start at the
// next multiple of 4 from 12 + L (L the stream length). parse checks every
// field against the file's end; the accessors then read in place.
class KlyViewRecord
{
public:
    enum Kind
    {
        Transition = 0,
        PopupShow = 1,
        PopupHide = 2
    };

    KlyViewRecord() : m_file(nullptr), m_size(0), m_record(0), m_length(0), m_entries(0)
    {
        m_counts[0] = m_counts[1] = m_counts[2] = 0;
    }

    // Reads the record at offset recordOffset of the file. On failure field
    // names the field that does not fit and the record stays empty.
    bool parse(unsigned char const* file, size_t size, uint64_t recordOffset, char const*& field);

    unsigned char const* record() const { return m_file != nullptr ? m_file + m_record : nullptr; }
    unsigned char const* stream() const { return m_file != nullptr ? m_file + m_record + 12 : nullptr; }
    uint32_t streamLength() const { return m_length; }
    // Offset of the first entry from the record's start.
    size_t entriesOffset() const { return m_entries; }
    uint16_t count(Kind kind) const { return m_counts[kind]; }
    // Entry i of the kind; false when i is not below its count.
    bool entry(Kind kind, unsigned i, KlyViewAnimationEntry& out) const;

private:
    unsigned char const* m_file;
    size_t m_size;
    size_t m_record;
    uint32_t m_length;
    size_t m_entries;
    uint16_t m_counts[3];
};

#endif
