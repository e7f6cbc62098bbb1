#ifndef KLY_PARAMETER_STACK_H
#define KLY_PARAMETER_STACK_H

#include <stdint.h>

#include "KlyExport.h"

class KlyTypeManager;
namespace kly {
namespace container {
class String;
}
}

// The typed value stack of the script interpreter: operands, local
// environments and the arguments and results of function calls.
//
// Every entry is a pair (type id, value). Numbers live in the entry's 8-byte
// slot; texts (11), byte data (12, 35 event_id, 49 bytearray) and closures
// (53) are held by pointer and owned by the stack; resource values are held
// as counted references. Types the stack does not know by number are looked
// up in the type manager: resource types, and aliases, which are held like
// their base type. Any other type is refused.
//
// Slot widths: 1 byte for 0, 1, 5; 2 for 2, 6; 4 for 3, 7, 9, 28, 30; 8 for
// 4, 8, 10; pointer width for 13, 50, 51 and resource values (value
// operations on these also accept 4 bytes on 64-bit targets, as byte code
// gives them: zero-extended when stored, and read or popped only when the
// value fits).
//
// The stash cuts the stack into frames: StashPush hides everything below a
// new, empty frame, StashPop drops the frame (releasing what its entries own)
// and shows the previous one again. Indexes and lengths are relative to the
// current frame; index 0 is its oldest entry, push and pop work on the
// newest.
//
// "Value" operations move raw bytes (texts as NUL-terminated UTF-8, data as
// bytes); "Object" operations move objects: a kly::container::String for 11,
// a KlyChunkData for 12 and 35, a KlyChunkArray<unsigned char> for 49, a
// KlyResourceHandle for resource types, a KlyClosure* variable for 53 and the
// plain bytes of the value (uintptr_t for the pointer types) for the others.
//
// Reads, writes and pops require the requested type id to equal the entry's;
// only a request for 50 (propertyContainer) also takes an entry of 51
// (widget) when reading or popping. Every failure leaves the stack as it was.
// A stack belongs to one thread.
class KLY_EXPORT KlyParameterStackImpl
{
public:
    explicit KlyParameterStackImpl(KlyTypeManager& typeManager);

    // Entries in the current frame.
    virtual unsigned GetLength();
    virtual bool GetTypeId(unsigned index, unsigned& type);

    // Texts by value: size 0 (or, for writes, 1) stores no text, a size of 2
    // or more stores a copy of the text, which ends at its NUL or after size
    // bytes. Data by value: size bytes (value may be null only with size 0).
    virtual bool Scalar_PushValue(unsigned type, void const* value, unsigned size);
    virtual bool Scalar_WriteValue(unsigned index, unsigned type, void const* value, unsigned size);
    // Texts are copied into at most size bytes, cut at a character boundary
    // and terminated; data needs a buffer of at least its size (a smaller
    // buffer fails and the entry stays). A popped resource value carries the
    // stack's reference to the caller.
    virtual bool Scalar_PopValue(unsigned type, void* value, unsigned size);
    // As pop, but the entry stays; a resource value read carries a new
    // reference that the caller releases.
    virtual bool Scalar_ReadValue(unsigned index, unsigned type, void* value, unsigned size);
    // Bytes of the value: the slot width, a text's size with its terminator
    // (1 for no text), the byte count of data.
    virtual bool Scalar_GetValueSize(unsigned index, unsigned type, unsigned& size);
    // The value of a resource entry of the type as the stack holds it, with
    // no reference taken: the entry keeps its own, so the value lasts as
    // long as the entry. False for another type or kind, and for a resource
    // type without a manager (whose values the stack does not count).
    bool Scalar_BorrowResource(unsigned index, unsigned type, uintptr_t& value);

    virtual bool Scalar_PushObject(unsigned type, void const* object);
    // For 53 the object is a KlyClosure* variable: the slot takes that
    // closure, the previous one is released and its block is written back
    // into the variable for the caller to free.
    virtual bool Scalar_WriteObject(unsigned index, unsigned type, void const* object);
    virtual bool Scalar_PopObject(unsigned type, void* object);
    // True when entries of the type hold data (aliases resolved): the types
    // whose objects pop into a KlyChunkArray<unsigned char> variable.
    bool Scalar_HoldsData(unsigned type);
    // For 53 the object is a KlyClosure* variable holding a block that the
    // caller allocated; the slot's closure clones itself into it and the
    // variable receives the copy.
    virtual bool Scalar_ReadObject(unsigned index, unsigned type, void* object);

    virtual bool StashPush();
    virtual bool StashPop();
    virtual unsigned StashCount();

    // Drops the newest entries of the current frame until length remain,
    // releasing what each owns (texts, data, closures, resource references;
    // aliases as their base type). Whoever runs a script on an unframed
    // stack notes the length before and trims back to it after.
    void Trim(unsigned length);

    // As Scalar_PushObject of a string, but the entry takes over the
    // string's buffer instead of copying it; the string is left empty
    // whatever the result. For types that are not held as text it is
    // Scalar_PushObject followed by clearing the string.
    bool Scalar_PushStringTaken(unsigned type, kly::container::String& text);

    // Fast forms of the value operations for the number types that the
    // stack knows by number (bool, the integers, the floats), whose slot
    // holds the value's bytes zero-extended: the same effect as
    // Scalar_PushValue, Scalar_PopValue, Scalar_ReadValue and
    // Scalar_WriteValue of that type at its width, without the type look-up
    // while no memory has to move. The script interpreter moves most of its
    // values this way. width must be the type's width; bits carries the value
    // in its low bytes.
    bool Number_Push(unsigned type, unsigned width, uint64_t bits)
    {
        if (m_typeCount < m_typeCapacity && m_valueCount < m_valueCapacity)
        {
            m_types[m_typeCount++] = type;
            m_values[m_valueCount++] = bits;
            return true;
        }
        return Scalar_PushValue(type, &bits, width);
    }
    bool Number_Pop(unsigned type, unsigned width, uint64_t& bits)
    {
        if (m_typeCount > m_typeBase && m_types[m_typeCount - 1] == type &&
            m_typeCapacity - m_typeCount < NumberShrinkSlack && m_valueCapacity - m_valueCount < NumberShrinkSlack)
        {
            --m_typeCount;
            bits = m_values[--m_valueCount];
            return true;
        }
        bits = 0;
        return Scalar_PopValue(type, &bits, width);
    }
    bool Number_Read(unsigned index, unsigned type, uint64_t& bits)
    {
        if (index < GetLengthInline() && m_types[m_typeBase + index] == type)
        {
            bits = m_values[m_valueBase + index];
            return true;
        }
        return false;
    }
    bool Number_Write(unsigned index, unsigned type, uint64_t bits)
    {
        if (index < GetLengthInline() && m_types[m_typeBase + index] == type)
        {
            m_values[m_valueBase + index] = bits;
            return true;
        }
        return false;
    }

    virtual ~KlyParameterStackImpl();

    KlyParameterStackImpl(KlyParameterStackImpl const&) = delete;
    KlyParameterStackImpl& operator=(KlyParameterStackImpl const&) = delete;

private:
    // Popping below this much spare room never shrinks the arrays (the
    // shrink slack of the stack's own operations).
    static unsigned const NumberShrinkSlack = 256;
    unsigned GetLengthInline() const { return m_typeCount > m_typeBase ? m_typeCount - m_typeBase : 0u; }

    struct StashEntry
    {
        unsigned typeBase;
        unsigned valueBase;
    };
    struct Held;

    bool resolve(unsigned type, Held& held);
    bool entry(unsigned index, unsigned requested, bool acceptWidget, Held& held, unsigned& position);
    bool reserve(unsigned more);
    bool append(unsigned type, uint64_t slot);
    void removeTop();
    void shrink();
    void releaseSlot(Held const& held, uint64_t slot);
    void clearFrame();

    KlyTypeManager& m_typeManager;
    uint64_t* m_values;
    unsigned m_valueCount;
    unsigned m_valueCapacity;
    uint32_t* m_types;
    unsigned m_typeCount;
    unsigned m_typeCapacity;
    StashEntry* m_stash;
    unsigned m_stashCapacity;
    unsigned m_typeBase;
    unsigned m_valueBase;
    unsigned m_stashCount;
};

#endif
