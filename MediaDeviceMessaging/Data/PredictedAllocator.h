#pragma once

#include <cstddef>
#include <new>
#include <type_traits>

// A vector allocator with room for N elements inside itself (and so inside the vector),
// so that short lists built on every call need no heap memory. An allocation of at most N
// elements while the room is free gets the room; any other goes to the heap.
//
// The room lives in the container: a vector using this allocator is never moved or
// swapped (a copy gets a room of its own and copies the elements).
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

    PredictedAllocator() noexcept : m_bRoomTaken(false) {}
    PredictedAllocator(const PredictedAllocator&) noexcept : m_bRoomTaken(false) {}
    template <typename U>
    PredictedAllocator(const PredictedAllocator<U, N>&) noexcept : m_bRoomTaken(false)
    {
    }
    PredictedAllocator& operator=(const PredictedAllocator&) noexcept { return *this; }

    T* allocate(size_t count)
    {
        if (count <= N && !m_bRoomTaken)
        {
            m_bRoomTaken = true;
            return Room();
        }
        return static_cast<T*>(::operator new(count * sizeof(T)));
    }

    void deallocate(T* pointer, size_t) noexcept
    {
        if (pointer == Room())
            m_bRoomTaken = false;
        else
            ::operator delete(pointer);
    }

    // Memory from one allocator's room cannot be freed by another.
    bool operator==(const PredictedAllocator& other) const noexcept { return this == &other; }
    bool operator!=(const PredictedAllocator& other) const noexcept { return this != &other; }

private:
    T* Room() noexcept { return reinterpret_cast<T*>(m_abyRoom); }

    alignas(T) unsigned char m_abyRoom[N * sizeof(T)];
    bool m_bRoomTaken;
};
