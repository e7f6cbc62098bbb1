#ifndef KLY_DP_ITEM_LIST_H
#define KLY_DP_ITEM_LIST_H

#include <stdint.h>

// A set of item numbers kept in a circular chain of 64-byte chunks (the
// chain conventions of KlyChunkPool: the handle is the chunk appended last,
// whose link leads to the first). Each chunk holds its link word and up to
// NumbersPerChunk numbers; 0xFFFFFFFF ends a chunk that is not full, so that
// value is never stored. Appends go into the head chunk while it has room
// and has not been handed over by take, adopt or link since.
class KlyDpItemList
{
public:
    static constexpr unsigned ChunkSize = 64;
    // 15 with 4-byte links, 14 with 8-byte links.
    static constexpr unsigned NumbersPerChunk = (ChunkSize - sizeof(void*)) / 4;
    static constexpr uint32_t End = 0xFFFFFFFFu;

    KlyDpItemList() : m_chain(nullptr), m_headOpen(false) {}
    ~KlyDpItemList() { free(); }
    KlyDpItemList(KlyDpItemList const&) = delete;
    KlyDpItemList& operator=(KlyDpItemList const&) = delete;

    // False when the number is End or no chunk can be allocated.
    bool append(uint32_t number);
    bool isEmpty() const { return m_chain == nullptr; }
    // Hands the chain to the caller; the list becomes empty.
    void* take();
    // Frees the current chain and adopts the given one.
    void adopt(void* chain);
    // Links another chain into this list's chain (this list owns it then).
    void link(void* chain);
    void link(KlyDpItemList& other) { link(other.take()); }
    void free();

    // Calls f(numbers, count) once per chunk, in append order.
    template <typename F>
    void forEachRun(F const& f) const
    {
        forEachRunOf(m_chain, f);
    }
    // Calls f(number) for every number, in append order.
    template <typename F>
    void forEach(F const& f) const
    {
        forEachRunOf(m_chain, [&f](uint32_t* numbers, unsigned count) {
            for (unsigned i = 0; i < count; ++i)
                f(numbers[i]);
        });
    }

    template <typename F>
    static void forEachRunOf(void* chain, F const& f)
    {
        if (chain == nullptr)
            return;
        void* last = chain;
        void* chunk = next(last);
        for (;;)
        {
            uint32_t* numbers = numbersOf(chunk);
            unsigned count = 0;
            while (count < NumbersPerChunk && numbers[count] != End)
                ++count;
            if (count > 0)
                f(numbers, count);
            if (chunk == last)
                break;
            chunk = next(chunk);
        }
    }

private:
    static void* next(void* chunk) { return *static_cast<void**>(chunk); }
    static uint32_t* numbersOf(void* chunk)
    {
        return reinterpret_cast<uint32_t*>(static_cast<char*>(chunk) + sizeof(void*));
    }

    void* m_chain;
    bool m_headOpen;
};

#endif
