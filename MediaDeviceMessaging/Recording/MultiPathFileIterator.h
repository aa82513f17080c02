#pragma once

// A walk over several directory trees at once in one name order. Each development pass reads
// one directory level; directories of the same name at the same level under different roots
// are read together and their children merged, so dated folders of every root are met in one
// common oldest-first order. The stack is kept between calls: a walk that was stopped goes on
// where it stopped at the next Continue.

#include <string>
#include <vector>

class IMultiPathOrderHandler
{
public:
    // Asked before a directory is read; develop false keeps it unread.
    virtual void HandleDirectoryOpen(const std::wstring& path, bool& stop, int generation, bool& develop) = 0;
    // Everything under the directory was handled.
    virtual void HandleDirectoryClose(const std::wstring& path, bool& stop) = 0;
    // One file, in walk order.
    virtual void HandleFile(const std::wstring& path, bool& stop) = 0;

protected:
    ~IMultiPathOrderHandler() = default;
};

class CMultiPathFileIterator
{
public:
    enum EEntryType
    {
        ET_FILE = 1,
        ET_DIRECTORY = 2,        // not yet read
        ET_DIRECTORY_READ = 3    // its children are above it
    };

    struct SPathEntry
    {
        int m_iType = ET_DIRECTORY;
        int m_iGeneration = 0;
        std::wstring m_wsParent;
        std::wstring m_wsName;   // empty for a root

        std::wstring GetFullPath() const;
    };

    CMultiPathFileIterator() = default;

    void SetHandler(IMultiPathOrderHandler* handler) { m_pmpohHandler = handler; }
    // Empties the stack; the generation counter restarts at 0.
    void Reset();
    void AddRootDirectory(const std::wstring& path);
    // Reads every root and walks until the end or a stop.
    void Start();
    // Walks on until the stack is empty or the handler stops it.
    void Continue();
    bool IsEmpty() const { return m_vpeStack.empty(); }
    const std::vector<SPathEntry>& GetStack() const { return m_vpeStack; }

private:
    // Reads the entry at index into the lists; false when the handler stopped.
    bool Develop(size_t index, int generation, std::vector<SPathEntry>& files, std::vector<SPathEntry>& dirs);
    void Step();
    static void SortDescending(std::vector<SPathEntry>& entries);

    int m_iGeneration = 0;
    bool m_bStop = false;
    IMultiPathOrderHandler* m_pmpohHandler = nullptr;
    std::vector<SPathEntry> m_vpeStack;
};
