#ifndef KLY_GROW_ARRAY_H
#define KLY_GROW_ARRAY_H

#include <stddef.h>
#include <stdint.h>
#include <new>
#include <utility>

#include "memory/KlyMemoryManager.h"

namespace kly {
namespace memory {

// The one growable array of the tree: elements in one memory-manager block,
// capacity doubled on growth. Every growing operation can fail (out of
// memory, or a capacity whose byte size does not fit the allocator's 32-bit
// size) and then answers false with the array unchanged.
//
//     kly::memory::GrowArray<Entry> entries;
//     if (!entries.tryAppend(entry))
//         return false;  // nothing was added
//
// Elements are moved into the new block on growth, so pointers into the
// array do not survive a growing call.
template <typename T>
class GrowArray
{
public:
    GrowArray() : m_data(nullptr), m_size(0), m_capacity(0) {}
    ~GrowArray()
    {
        clear();
        KlyMemoryManager::freeMem(m_data);
    }
    GrowArray(GrowArray const&) = delete;
    GrowArray& operator=(GrowArray const&) = delete;
    GrowArray(GrowArray&& other) : m_data(other.m_data), m_size(other.m_size), m_capacity(other.m_capacity)
    {
        other.m_data = nullptr;
        other.m_size = other.m_capacity = 0;
    }
    GrowArray& operator=(GrowArray&& other)
    {
        if (this != &other)
        {
            clear();
            KlyMemoryManager::freeMem(m_data);
            m_data = other.m_data;
            m_size = other.m_size;
            m_capacity = other.m_capacity;
            other.m_data = nullptr;
            other.m_size = other.m_capacity = 0;
        }
        return *this;
    }

    size_t size() const { return m_size; }
    size_t capacity() const { return m_capacity; }
    bool empty() const { return m_size == 0; }
    T* data() { return m_data; }
    T const* data() const { return m_data; }
    T& operator[](size_t i) { return m_data[i]; }
    T const& operator[](size_t i) const { return m_data[i]; }
    T* begin() { return m_data; }
    T* end() { return m_data + m_size; }
    T const* begin() const { return m_data; }
    T const* end() const { return m_data + m_size; }
    T& back() { return m_data[m_size - 1]; }

    // The byte size of count elements, or false when it does not fit the
    // memory manager's 32-bit sizes.
    static bool byteSize(size_t count, unsigned& bytes)
    {
        if (count > static_cast<size_t>(UINT32_MAX) / sizeof(T))
            return false;
        bytes = static_cast<unsigned>(count * sizeof(T));
        return true;
    }

    // Makes room for at least count elements.
    bool tryReserve(size_t count)
    {
        if (count <= m_capacity)
            return true;
        unsigned bytes = 0;
        if (!byteSize(count, bytes))
            return false;
        T* block = static_cast<T*>(KlyMemoryManager::allocMem(bytes));
        if (block == nullptr)
            return false;
        for (size_t i = 0; i < m_size; ++i)
        {
            new (block + i) T(std::move(m_data[i]));
            m_data[i].~T();
        }
        KlyMemoryManager::freeMem(m_data);
        m_data = block;
        m_capacity = count;
        return true;
    }

    bool tryAppend(T const& value)
    {
        if (!growForOne())
            return false;
        new (m_data + m_size) T(value);
        ++m_size;
        return true;
    }
    bool tryAppend(T&& value)
    {
        if (!growForOne())
            return false;
        new (m_data + m_size) T(std::move(value));
        ++m_size;
        return true;
    }
    // Inserts before position index (index == size appends).
    bool tryInsert(size_t index, T const& value)
    {
        if (index > m_size)
            return false;
        T copy(value);  // value may live in this array, which growth moves
        if (!growForOne())
            return false;
        if (index == m_size)
            return tryAppend(std::move(copy));
        new (m_data + m_size) T(std::move(m_data[m_size - 1]));
        for (size_t i = m_size - 1; i > index; --i)
            m_data[i] = std::move(m_data[i - 1]);
        m_data[index] = std::move(copy);
        ++m_size;
        return true;
    }
    // Removes the element at index and closes the gap, keeping the order.
    bool removeAt(size_t index)
    {
        if (index >= m_size)
            return false;
        for (size_t i = index + 1; i < m_size; ++i)
            m_data[i - 1] = std::move(m_data[i]);
        --m_size;
        m_data[m_size].~T();
        return true;
    }
    void popBack()
    {
        if (m_size != 0)
        {
            --m_size;
            m_data[m_size].~T();
        }
    }
    // Destroys every element; the block stays for reuse.
    void clear()
    {
        while (m_size != 0)
            popBack();
    }

private:
    bool growForOne()
    {
        if (m_size < m_capacity)
            return true;
        size_t wanted = m_capacity < 4 ? 4 : m_capacity * 2;
        unsigned bytes = 0;
        if (wanted < m_capacity || !byteSize(wanted, bytes))
        {
            // Doubling would not fit: take one more element if that fits.
            wanted = m_capacity + 1;
            if (!byteSize(wanted, bytes))
                return false;
        }
        return tryReserve(wanted);
    }

    T* m_data;
    size_t m_size;
    size_t m_capacity;
};

} // namespace memory
} // namespace kly

#endif
