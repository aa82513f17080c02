#pragma once

#include <cstddef>
#include <memory>
#include <new>

// The shared item block of CStaticItemsStdAllocator.
struct SStaticItemsBlock
{
    explicit SStaticItemsBlock(size_t capacity) : m_stCapacity(capacity) {}
    ~SStaticItemsBlock() { ::operator delete(m_pBlock); }
    SStaticItemsBlock(const SStaticItemsBlock&) = delete;
    SStaticItemsBlock& operator=(const SStaticItemsBlock&) = delete;

    size_t m_stCapacity;
    size_t m_stItemSize = 0;
    char* m_pBlock = nullptr;
    void* m_pFree = nullptr; // free list threaded through the free items
};

// A standard allocator that hands out single items from one block of a fixed number of
// items, made at the first allocation and shared by every copy and rebinding. Requests of
// more than one item, and requests once the block is used up, go to the heap.
template <class T>
class CStaticItemsStdAllocator
{
public:
    typedef T value_type;

    explicit CStaticItemsStdAllocator(size_t capacity) : m_spBlock(std::make_shared<SStaticItemsBlock>(capacity)) {}
    template <class U>
    CStaticItemsStdAllocator(const CStaticItemsStdAllocator<U>& other) : m_spBlock(other.m_spBlock)
    {
    }

    T* allocate(size_t n)
    {
        if (n == 1 && m_spBlock)
        {
            void* item = TakeItem();
            if (item)
                return static_cast<T*>(item);
        }
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }

    void deallocate(T* p, size_t n)
    {
        SStaticItemsBlock* block = m_spBlock.get();
        char* address = reinterpret_cast<char*>(p);
        if (n == 1 && block && block->m_pBlock && address >= block->m_pBlock &&
            address < block->m_pBlock + block->m_stCapacity * block->m_stItemSize)
        {
            *reinterpret_cast<void**>(address) = block->m_pFree;
            block->m_pFree = address;
            return;
        }
        ::operator delete(p);
    }

    template <class U>
    bool operator==(const CStaticItemsStdAllocator<U>& other) const
    {
        return m_spBlock == other.m_spBlock;
    }
    template <class U>
    bool operator!=(const CStaticItemsStdAllocator<U>& other) const
    {
        return m_spBlock != other.m_spBlock;
    }

    std::shared_ptr<SStaticItemsBlock> m_spBlock;

private:
    void* TakeItem()
    {
        SStaticItemsBlock* block = m_spBlock.get();
        if (!block->m_pBlock)
        {
            // The first single-item request fixes the item type (the container's node).
            if (block->m_stCapacity == 0)
                return nullptr;
            size_t size = sizeof(T) < sizeof(void*) ? sizeof(void*) : sizeof(T);
            size_t align = alignof(T) > alignof(void*) ? alignof(T) : alignof(void*);
            size = (size + align - 1) / align * align;
            block->m_pBlock = static_cast<char*>(::operator new(size * block->m_stCapacity, std::nothrow));
            if (!block->m_pBlock)
                return nullptr;
            block->m_stItemSize = size;
            for (size_t i = block->m_stCapacity; i-- > 0;)
            {
                char* item = block->m_pBlock + i * size;
                *reinterpret_cast<void**>(item) = block->m_pFree;
                block->m_pFree = item;
            }
        }
        if (sizeof(T) > block->m_stItemSize || !block->m_pFree)
            return nullptr;
        void* item = block->m_pFree;
        block->m_pFree = *static_cast<void**>(item);
        return item;
    }
};
