#pragma once

#include <cstddef>
#include <new>
#include <type_traits>

// A vector allocator with room for N elements inside itself (and so inside the vector),
// so that short lists built on every call need no heap memory. An allocation of at most N
// elements while the room is free gets the room; any other goes to the heap.
//
// Every block carries a mark in the byte before it (the room's state, or "heap"), so a
// block is freed correctly whichever allocator copy frees it: the standard vector swaps
// blocks with temporaries built on a copy of its allocator. Only a default-constructed
// allocator (the one a vector is born with) lends its room; copies always use the heap.
// The room lives in the container: a vector using this allocator is never moved or
// swapped.
template <typename T, size_t N>
class PredictedAllocator
{
public:
    typedef T value_type;
    typedef std::false_type propagate_on_container_copy_assignment;
    typedef std::false_type propagate_on_container_move_assignment;
    typedef std::false_type propagate_on_container_swap;
    typedef std::false_type is_always_equal;

    template <typename U>
    struct rebind
    {
        typedef PredictedAllocator<U, N> other;
    };

    PredictedAllocator() noexcept { Mark() = ROOM_FREE; }
    PredictedAllocator(const PredictedAllocator&) noexcept { Mark() = ROOM_LENT_OUT; }
    template <typename U>
    PredictedAllocator(const PredictedAllocator<U, N>&) noexcept
    {
        Mark() = ROOM_LENT_OUT;
    }
    PredictedAllocator& operator=(const PredictedAllocator&) noexcept { return *this; }

    T* allocate(size_t count)
    {
        if (count <= N && Mark() == ROOM_FREE)
        {
            Mark() = ROOM_TAKEN;
            return reinterpret_cast<T*>(m_abyStorage + HEADER_SIZE);
        }
        unsigned char* block = static_cast<unsigned char*>(::operator new(HEADER_SIZE + count * sizeof(T)));
        block[HEADER_SIZE - 1] = HEAP_BLOCK;
        return reinterpret_cast<T*>(block + HEADER_SIZE);
    }

    void deallocate(T* pointer, size_t) noexcept
    {
        if (!pointer)
            return;
        unsigned char* bytes = reinterpret_cast<unsigned char*>(pointer);
        if (bytes[-1] == HEAP_BLOCK)
            ::operator delete(bytes - HEADER_SIZE);
        else
            bytes[-1] = ROOM_FREE; // the room of whichever allocator lent it
    }

    bool operator==(const PredictedAllocator&) const noexcept { return true; }
    bool operator!=(const PredictedAllocator&) const noexcept { return false; }

private:
    enum : unsigned char
    {
        HEAP_BLOCK = 0x48,
        ROOM_FREE = 0x46,
        ROOM_TAKEN = 0x54,
        ROOM_LENT_OUT = 0x4C
    };
    static const size_t HEADER_SIZE = alignof(std::max_align_t) > alignof(T) ? alignof(std::max_align_t) : alignof(T);

    unsigned char& Mark() noexcept { return m_abyStorage[HEADER_SIZE - 1]; }

    alignas(HEADER_SIZE) unsigned char m_abyStorage[HEADER_SIZE + N * sizeof(T)];
};
