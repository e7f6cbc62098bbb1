#ifndef KLY_CHUNK_DATA_H
#define KLY_CHUNK_DATA_H

#include "KlyExport.h"
#include "container/KlyChunkArray.h"

// A byte buffer in pooled chunks: the byte instance of KlyChunkArray with an
// exported interface for plain buffers. Tree hand-over (OccupyData,
// YieldData, ScrapData) comes from the array.
class KLY_EXPORT KlyChunkData : public KlyChunkArray<unsigned char>
{
public:
    // Iteration in pieces of at most 16 bytes, copied into the iterator.
    struct iterator_t
    {
        unsigned char buffer[16];
        unsigned position;
    };

    KlyChunkData();
    // Deep copy; empty when the chunks cannot be allocated.
    KlyChunkData(KlyChunkData const& other);
    // Adopts a chunk tree (owned, or only read when borrowed). The first
    // argument is not used.
    KlyChunkData(KlyChunkArray<unsigned char> const* unused, void* root, bool borrowed);
    ~KlyChunkData();

    // Frees all chunks unless borrowed.
    void Clear();
    // Deep copy; nothing when assigning itself or while borrowed, and
    // nothing changes when the chunks cannot be allocated.
    KlyChunkData& operator=(KlyChunkData const& other);
    // Equal byte counts and equal bytes.
    bool operator==(KlyChunkData const& other) const;
    bool operator!=(KlyChunkData const& other) const { return !(*this == other); }

    // Replaces the contents with n bytes and returns the new count. While
    // borrowed, or when the bytes cannot be stored, nothing changes and the
    // current count is returned.
    unsigned FromBuffer(void const* buffer, unsigned n);
    // Appends n bytes and returns the new count (the old count when
    // borrowed or when growth fails).
    unsigned AppendBuffer(void const* buffer, unsigned n);
    // Copies all bytes into buffer when size is at least the count and
    // returns the count; 0 and nothing copied when the buffer is too small.
    unsigned ToBuffer(void* buffer, unsigned size) const;

    // Copy from / into a byte array (the destination must not be borrowed);
    // true when both then hold the same count.
    bool FromArray(KlyChunkArray<unsigned char> const& array);
    bool ToArray(KlyChunkArray<unsigned char>& array) const;

    unsigned GetSize() const;
    bool IsEmpty() const;

    // Starts an iteration; false when there are no bytes.
    bool InitIteration(iterator_t& iterator) const;
    // Gives the next piece of at most 16 bytes (in the iterator's buffer);
    // true when bytes remain after it. The last piece comes with false; past
    // the end data is null and length 0.
    bool NextChunk(iterator_t& iterator, unsigned char const*& data, unsigned& length) const;

    // Hash of the byte count and every byte.
    unsigned Hash() const;

    // Bare chunk trees, as records keep them to stay small: a deep copy of
    // source's bytes into a new tree (null for no bytes; false when the
    // chunks cannot be allocated), freeing a tree, and a tree's byte count
    // (0 for null).
    static bool CopyTree(KlyChunkData const& source, void*& root);
    static void FreeTree(void* root);
    static unsigned TreeSize(void* root);
};

#endif
