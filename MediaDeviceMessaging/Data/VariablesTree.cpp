/*
 * Parses XML text into a tree of heap elements, edits and merges such trees, and writes them back
 * as text. FromXML walks the text once, hanging new elements under the innermost open one, and
 * installs the new root only when the whole text was accepted. ToXML reserves the size that
 * ToXMLLength computes and then writes, so the length helpers and the writing helpers must change
 * together. An element's m_iPosition has to equal its index in the parent's list, because
 * GetNextSibling relies on it. Cloning, merging, clearing and writing use explicit stacks on the
 * heap, so deep nesting does not use up the call stack.
 */
#include "Data/VariablesTree.h"

#include <cwchar>

#include "Runtime/LoggerInterfaces.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/FileAccess.h"
#include "Runtime/StateReport.h"
#include "Runtime/TextConversions.h"

namespace
{
const wchar_t XML_DECLARATION[] = L"<?xml version='1.0' encoding='UTF-8'?>";
// Leaves out the terminating null that sizeof counts; it would otherwise end up inside the written
// text.
const int XML_DECLARATION_LENGTH = int(sizeof(XML_DECLARATION) / sizeof(wchar_t)) - 1;
const wchar_t MERGE_OPTIONS_ATTRIBUTE[] = L"__merge_options";
const wchar_t MERGE_ERASE_CHILDREN[] = L"erase_children";

// Character classes of the parser for the ASCII range.
enum : unsigned char
{
    CC_SPACE = 1,    // tab, CR, LF, space
    CC_NAME_END = 2, // ends an element name: '/', '>' or whitespace
    CC_ATTR_END = 4, // ends an attribute name: '=' or whitespace
};

// A character carries one bit for each class it belongs to, so a single lookup answers any of the
// tests: a space has all three bits, '=' just CC_ATTR_END. The remaining entries are zeroed by
// m_aClass().
struct SCharClasses
{
    unsigned char m_aClass[128];
    constexpr SCharClasses() : m_aClass()
    {
        m_aClass['\t'] = m_aClass['\r'] = m_aClass['\n'] = m_aClass[' '] = CC_SPACE | CC_NAME_END | CC_ATTR_END;
        m_aClass['/'] = CC_NAME_END;
        m_aClass['>'] = CC_NAME_END;
        m_aClass['='] = CC_ATTR_END;
    }
};
constexpr SCharClasses s_ccClasses;

inline bool HasClass(wchar_t c, unsigned char cls)
{
    // The cast turns a negative wchar_t, possible where the type is signed, into a large number,
    // so one comparison keeps the index inside the table. Characters beyond ASCII have no class
    // and so count as part of a name.
    return (unsigned int)c < 128 && (s_ccClasses.m_aClass[c] & cls) != 0;
}

inline const wchar_t* SkipSpaces(const wchar_t* p, const wchar_t* end)
{
    while (p < end && HasClass(*p, CC_SPACE))
        ++p;
    return p;
}

inline const wchar_t* SkipUntil(const wchar_t* p, const wchar_t* end, unsigned char cls)
{
    // Stops at end when no such character is left, so callers compare with end before reading the
    // character.
    while (p < end && !HasClass(*p, cls))
        ++p;
    return p;
}

inline void AppendUnEscaped(const wchar_t* begin, const wchar_t* end, std::wstring& out)
{
    AppendAllSubstringsReplacedWithChar<std::wstring, SUnEscapeXMLText>(begin, end, out);
}

inline void AppendEscaped(const std::wstring& text, std::wstring& out)
{
    AppendCharsReplacedWithStrings<std::wstring, SEscapeXMLText>(text.data(), text.data() + text.size(), out);
}

inline int EscapedLength(const std::wstring& text)
{
    return GetCharsReplacedWithStringsLength<std::wstring, SEscapeXMLText>(text);
}

// Reads an attribute list from p, within [p, end), up to '>', '/' or stop. On success p is
// left at that character; on failure at the place where reading stopped.
bool ReadAttributes(CNodeAttributesMap& map, const wchar_t*& p, const wchar_t* end, wchar_t stop)
{
    for (;;)
    {
        p = SkipSpaces(p, end);
        if (p == end)
            return false;
        wchar_t c = *p;
        // Tested only between attributes. A quoted value is skipped whole further down, so the '>'
        // in a="x>y" does not end the list.
        if (c == L'>' || c == L'/' || c == stop)
            return true;
        const wchar_t* nameBegin = p;
        p = SkipUntil(p, end, CC_ATTR_END);
        if (p == end)
            return false;
        const wchar_t* nameEnd = p;
        if (*p != L'=')
        {
            // Whitespace is allowed on both sides of '=', but a name without '=' and a value fails
            // the whole list.
            p = SkipSpaces(p, end);
            if (p == end || *p != L'=')
                return false;
        }
        p = SkipSpaces(p + 1, end);
        if (p == end || (*p != L'"' && *p != L'\''))
            return false;
        const wchar_t* valueBegin = p + 1;
        // The value ends at the same kind of quote that opened it, so the other kind may stand
        // inside: 'x"y' yields x"y. If the opening quote is the last character, the search length
        // is 0 and nothing is found.
        const wchar_t* valueEnd = std::wmemchr(valueBegin, *p, size_t(end - valueBegin));
        if (!valueEnd)
        {
            p = end;
            return false;
        }
        // Of two attributes with the same name the first wins; the second is still read to its
        // closing quote, but its value is dropped.
        auto inserted = map.try_emplace(std::wstring(nameBegin, nameEnd));
        if (inserted.second)
            AppendUnEscaped(valueBegin, valueEnd, inserted.first->second);
        p = valueEnd + 1;
    }
}

// ReadAttributes that leaves cursor unchanged on failure; failedAt then receives the place.
bool ParseAttributes(CNodeAttributesMap& map, const wchar_t*& cursor, const wchar_t* end, wchar_t stop,
                     const wchar_t** failedAt = nullptr)
{
    const wchar_t* p = cursor;
    // Attributes read before a failure stay in map, so a caller that gets false holds a partly
    // filled map.
    bool ok = ReadAttributes(map, p, end, stop);
    if (ok)
        cursor = p;
    else if (failedAt)
        *failedAt = p;
    return ok;
}

// ' name="escaped value"'
void AppendAttribute(const std::wstring& name, const std::wstring& value, std::wstring& out)
{
    out.push_back(L' ');
    out.append(name);
    out.append(L"=\"", 2);
    AppendEscaped(value, out);
    out.push_back(L'"');
}

// "xmlns" or "xmlns:" followed by a prefix.
bool IsNamespaceDeclaration(const std::wstring& name)
{
    // The size test turns away a bare "xmlns:", so an accepted prefixed name has at least one
    // character after the colon.
    return name == L"xmlns" || (name.size() > 6 && name.compare(0, 6, L"xmlns:") == 0);
}

bool IsInSubtreeOf(const CVariablesSubTree* node, const CVariablesSubTree* top)
{
    // Climbs the parent pointers, so the cost is the depth of node. A node counts as part of its
    // own subtree.
    for (; node; node = node->m_pvstParent)
        if (node == top)
            return true;
    return false;
}

// The length one element adds to the output, its children not included.
int ElementLength(const CVariablesSubTree& e)
{
    // For an element a with the attribute b="1" and no content: 1 for the name, 1 for '<', 6 for
    // the attribute and 2 for "/>" make 10, the length of <a b="1"/>. The long form adds '>', the
    // text, the name again and 3 for "</" and '>'.
    int length = int(e.m_wsName.size()) + 1 + e.m_namAttributes.ToTagAttributesLength();
    if (e.m_vstChildren.empty() && e.m_wsText.empty())
        return length + 2;
    return length + 1 + EscapedLength(e.m_wsText) + int(e.m_wsName.size()) + 3;
}

// Writes "<name attributes" and "/>" or ">"; returns true when the element stays open.
bool WriteStartTag(const CVariablesSubTree& e, std::wstring& out)
{
    out.push_back(L'<');
    out.append(e.m_wsName);
    e.m_namAttributes.ToTagAttributes(out);
    // Has to stay the same test as in ElementLength, or the computed length no longer fits the
    // form written here.
    if (e.m_vstChildren.empty() && e.m_wsText.empty())
    {
        out.append(L"/>", 2);
        return false;
    }
    out.push_back(L'>');
    return true;
}
} // namespace

// ---- CNodeAttributesMap ----

bool CNodeAttributesMap::Parse(const wchar_t** cursor, wchar_t stopCharacter)
{
    if (!cursor || !*cursor)
        return false;
    const wchar_t* p = *cursor;
    // A stopCharacter of 0 adds no stop, since the range already ends before the terminating null.
    // The caller's cursor moves only on success.
    if (!ParseAttributes(*this, p, p + std::wcslen(p), stopCharacter))
        return false;
    *cursor = p;
    return true;
}

void CNodeAttributesMap::ToTagAttributes(std::wstring& out) const
{
    for (const auto& a : *this)
        AppendAttribute(a.first, a.second, out);
}

void CNodeAttributesMap::ToTagAttributesNoNS(std::wstring& out) const
{
    for (const auto& a : *this)
        if (!IsNamespaceDeclaration(a.first))
            AppendAttribute(a.first, a.second, out);
}

int CNodeAttributesMap::ToTagAttributesLength() const
{
    int length = 0;
    // The 4 stands for the space, the '=' and the two quotes that AppendAttribute puts around name
    // and value.
    for (const auto& a : *this)
        length += int(a.first.size()) + EscapedLength(a.second) + 4;
    return length;
}

void CNodeAttributesMap::MergeWith(CNodeAttributesMap* other)
{
    if (!other || other == this)
        return;
    // Values from other replace those of the same name here, the reverse of parsing, where the
    // first value stays. Names found only here are kept.
    for (const auto& a : *other)
        (*this)[a.first] = a.second;
}

// ---- CVariablesSubTreesVector ----

void CVariablesSubTreesVector::Clear()
{
    if (empty())
        return;
    CFunctionSwitch fs("VSTV::Clear");
    // Detach every subtree before deleting it, so deep trees are freed without recursion.
    std::vector<CVariablesSubTree*> pending(rbegin(), rend());
    clear();
    while (!pending.empty())
    {
        CVariablesSubTree* e = pending.back();
        pending.pop_back();
        std::vector<CVariablesSubTree*>& children = e->m_vstChildren;
        pending.insert(pending.end(), children.rbegin(), children.rend());
        // Emptied before the delete, so that the destructor finds no children to descend into and
        // those now waiting in pending are not freed twice.
        children.clear();
        delete e;
    }
}

// Searches from start up to end and then wraps round to the elements before start: with start 2
// and end 4 the order is 2, 3, 0, 1. An end past the list is cut to its size and a negative start
// becomes 0. Returns -1 when neither pass finds the name.
int CVariablesSubTreesVector::FindSubTreeEx(const std::wstring& name, int start, int end) const
{
    int count = int(size());
    if (end > count)
        end = count;
    if (start < 0)
        start = 0;
    for (int i = start; i < end; ++i)
        if ((*this)[size_t(i)]->m_wsName == name)
            return i;
    for (int i = 0; i < start && i < end; ++i)
        if ((*this)[size_t(i)]->m_wsName == name)
            return i;
    return -1;
}

// ---- CVariablesSubTree ----

CVariablesSubTree::CVariablesSubTree(CVariablesTree* tree, CVariablesSubTree* parent, const std::wstring& name)
    : m_wsName(name), m_pvtTree(tree), m_pvstParent(parent),
      m_iPosition(parent ? int(parent->m_vstChildren.size()) : 0)
{
}

// Takes the name by length because the parser passes a pointer into its text, where no null
// follows the name. m_iPosition is set to the index the element gets if it is appended to parent
// next; the appending itself is left to the caller.
CVariablesSubTree::CVariablesSubTree(CVariablesTree* tree, CVariablesSubTree* parent, const wchar_t* name,
                                     int nameLength)
    : m_wsName(name, size_t(nameLength)), m_pvtTree(tree), m_pvstParent(parent),
      m_iPosition(parent ? int(parent->m_vstChildren.size()) : 0)
{
}

CVariablesSubTree::CVariablesSubTree(CVariablesTree* tree, CVariablesSubTree* parent, const CVariablesSubTree& source)
    : m_wsName(source.m_wsName), m_pvtTree(tree), m_pvstParent(parent),
      m_iPosition(parent ? int(parent->m_vstChildren.size()) : 0)
{
    // The parent pointer is already set here, which lets CloneChildrenFrom notice that the new
    // element lies inside source.
    CopyOwnContent(source);
    CloneChildrenFrom(source);
}

CVariablesSubTree::~CVariablesSubTree() = default;

void CVariablesSubTree::CopyOwnContent(const CVariablesSubTree& source)
{
    m_namAttributes = source.m_namAttributes;
    m_wsText = source.m_wsText;
}

void CVariablesSubTree::CloneChildrenFrom(const CVariablesSubTree& source)
{
    if (source.m_vstChildren.empty())
        return;
    CFunctionSwitch fs("VST::CCF");
    if (IsInSubtreeOf(this, &source))
    {
        // Copying into our own subtree: take a detached copy first so the source stays fixed.
        CVariablesSubTree copy(m_pvtTree, nullptr, source);
        // The copy has no parent, so its own cloning took the iterative path below. Its children
        // are handed over instead of being copied again: parent and position are rewritten because
        // they still refer to the local copy, and clearing its list leaves this element as their
        // one owner.
        for (CVariablesSubTree* child : copy.m_vstChildren)
        {
            child->m_pvstParent = this;
            child->m_iPosition = int(m_vstChildren.size());
            m_vstChildren.push_back(child);
        }
        copy.m_vstChildren.clear();
        return;
    }
    // Iterative depth-first copy: pairs of (copy, original) whose children remain to be copied.
    std::vector<std::pair<CVariablesSubTree*, const CVariablesSubTree*>> pending;
    pending.emplace_back(this, &source);
    while (!pending.empty())
    {
        CVariablesSubTree* target = pending.back().first;
        const CVariablesSubTree* original = pending.back().second;
        pending.pop_back();
        target->m_vstChildren.reserve(target->m_vstChildren.size() + original->m_vstChildren.size());
        for (const CVariablesSubTree* child : original->m_vstChildren)
        {
            // The constructor takes the position from the target's current child count, so
            // push_back has to come after it. Siblings are appended in one run, which keeps their
            // order even though the stack serves the last sibling's subtree first.
            CVariablesSubTree* copy = new CVariablesSubTree(target->m_pvtTree, target, child->m_wsName);
            copy->CopyOwnContent(*child);
            target->m_vstChildren.push_back(copy);
            if (!child->m_vstChildren.empty())
                pending.emplace_back(copy, child);
        }
    }
}

CVariablesSubTree* CVariablesSubTree::GetNextSibling() const
{
    if (!m_pvstParent)
        return nullptr;
    // Saves a search through the parent's list. Code that removes or reorders single children must
    // renumber the rest, or this returns the wrong neighbour.
    size_t next = size_t(m_iPosition) + 1;
    if (next >= m_pvstParent->m_vstChildren.size())
        return nullptr;
    return m_pvstParent->m_vstChildren[next];
}

bool CVariablesSubTree::GetNamespaceURI(const std::wstring& prefix, std::wstring& uri) const
{
    std::wstring attribute;
    NSPrefixToAttribute(prefix, attribute);
    // Starts at this element and climbs, so an inner declaration hides an outer one for the same
    // prefix. The empty prefix looks up the default namespace, "xmlns".
    for (const CVariablesSubTree* e = this; e; e = e->m_pvstParent)
    {
        auto it = e->m_namAttributes.find(attribute);
        if (it != e->m_namAttributes.end())
        {
            uri = it->second;
            return true;
        }
    }
    uri.clear();
    return false;
}

bool CVariablesSubTree::GetNameAndURI(std::wstring& localName, std::wstring& uri) const
{
    std::wstring prefix;
    int localStart;
    NSPrefixFromName(m_wsName.c_str(), prefix, localStart);
    // For D:href the prefix is D and localStart is 2, which leaves href. The local name is set
    // even when the prefix has no declaration and the result is false.
    localName.assign(m_wsName, size_t(localStart), std::wstring::npos);
    return GetNamespaceURI(prefix, uri);
}

void CVariablesSubTree::SetNamespaceURI(const std::wstring& prefix, const std::wstring& uri)
{
    std::wstring current;
    // Adds nothing when the prefix already leads to this URI, here or through an ancestor. A
    // different URI is declared on this element and hides the ancestor's for its subtree.
    if (GetNamespaceURI(prefix, current) && current == uri)
        return;
    std::wstring attribute;
    NSPrefixToAttribute(prefix, attribute);
    m_namAttributes[attribute] = uri;
}

void CVariablesSubTree::AddNamespaceURI(const wchar_t* qualifiedName, const wchar_t* uri)
{
    if (!uri || !*uri || !qualifiedName)
        return;
    std::wstring prefix;
    int localStart;
    NSPrefixFromName(qualifiedName, prefix, localStart);
    SetNamespaceURI(prefix, uri);
}

void CVariablesSubTree::GetOwnNamespacePrefixes(CNamespacesPrefixesMap& map) const
{
    // Cuts the attribute name down to the prefix: xmlns:D has 7 characters and gives D from
    // position 6, while plain xmlns has 5 and is stored under the empty prefix.
    for (const auto& a : m_namAttributes)
    {
        if (IsNamespaceDeclaration(a.first))
            map[a.first.size() > 5 ? a.first.substr(6) : std::wstring()] = a.second;
    }
}

void CVariablesSubTree::GetNamespacePrefixes(CNamespacesPrefixesMap& map, bool withAncestors) const
{
    if (!withAncestors)
    {
        GetOwnNamespacePrefixes(map);
        return;
    }
    std::vector<const CVariablesSubTree*> chain;
    for (const CVariablesSubTree* e = this; e; e = e->m_pvstParent)
        chain.push_back(e);
    // Runs from the outermost ancestor inwards, so a nearer declaration overwrites a farther one
    // in map, in line with GetNamespaceURI.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        (*it)->GetOwnNamespacePrefixes(map);
}

void CVariablesSubTree::MergeOwnContent(const CVariablesSubTree& other)
{
    // The cast only satisfies the parameter type; MergeWith reads from its argument and leaves it
    // unchanged.
    m_namAttributes.MergeWith(const_cast<CNodeAttributesMap*>(&other.m_namAttributes));
    // Text is replaced even by an empty one, whereas attributes missing from other survive.
    m_wsText = other.m_wsText;
    auto it = m_namAttributes.find(MERGE_OPTIONS_ATTRIBUTE);
    // Looked up after the attributes were merged, so the option counts whether it came from other
    // or was already here. It is an instruction for the merge and is removed whatever its value.
    if (it != m_namAttributes.end())
    {
        if (it->second == MERGE_ERASE_CHILDREN)
            m_vstChildren.Clear();
        m_namAttributes.erase(it);
    }
}

void CVariablesSubTree::MergeWith(CVariablesSubTree* other)
{
    if (!other)
        return;
    CFunctionSwitch fs("VST::MW");
    // Merging with an ancestor or a descendant would change the source while it is read.
    if (other != this && (IsInSubtreeOf(this, other) || IsInSubtreeOf(other, this)))
        return;

    // The merge of each child pair completes before the next child of the same element is
    // taken, as a recursive merge would do; the frames live on the heap.
    struct SFrame
    {
        CVariablesSubTree* m_pTarget;
        const CVariablesSubTree* m_pSource;
        size_t m_nNextChild;
        int m_iCount; // the target's children that later source children may match
        int m_iStart;
    };
    std::vector<SFrame> frames;
    MergeOwnContent(*other);
    // Counted after MergeOwnContent, which may just have emptied the list; then no source child
    // finds an old one to match.
    frames.push_back({this, other, 0, int(m_vstChildren.size()), 0});
    while (!frames.empty())
    {
        SFrame& f = frames.back();
        if (f.m_nNextChild >= f.m_pSource->m_vstChildren.size())
        {
            frames.pop_back();
            continue;
        }
        const CVariablesSubTree* child = f.m_pSource->m_vstChildren[f.m_nNextChild++];
        CVariablesSubTree* target = f.m_pTarget;
        // With target children a, a, b and source children a, c, a: the first a merges into index
        // 0, c is appended at index 3 and resets the start, so the last a goes into index 0 again.
        // The count stays 3, which keeps appended elements from being matched by later siblings.
        int found = target->m_vstChildren.FindSubTreeEx(child->m_wsName, f.m_iStart, f.m_iCount);
        CVariablesSubTree* into;
        if (found >= 0)
        {
            into = target->m_vstChildren[size_t(found)];
            f.m_iStart = found + 1;
        }
        else
        {
            into = new CVariablesSubTree(target->m_pvtTree, target, child->m_wsName);
            target->m_vstChildren.push_back(into);
            f.m_iStart = 0;
        }
        // Runs for new elements too, which gives them their attributes and text and strips the
        // merge option from them.
        into->MergeOwnContent(*child);
        // push_back may move the frames, so f must not be used after this line; its next child and
        // start are already stored.
        frames.push_back({into, child, 0, int(into->m_vstChildren.size()), 0});
    }
}

// ---- CVariablesTree ----

CVariablesTree::CVariablesTree() : m_pvstRoot(nullptr), m_bXMLHeaderTag(false)
{
}

CVariablesTree::~CVariablesTree()
{
    delete m_pvstRoot;
}

bool CVariablesTree::FromXML(const wchar_t* text)
{
    return FromXML(text, nullptr);
}

bool CVariablesTree::FromXML(const wchar_t* text, SXMLParseError* error)
{
    CFunctionSwitch fs("VT::FXML");
    if (!text)
    {
        if (error)
        {
            error->m_iPosition = 0;
            error->m_pszReason = "no text";
        }
        return false;
    }
    const wchar_t* const begin = text;
    const wchar_t* const end = text + std::wcslen(text);
    // Also serves as the error position. It advances past whitespace and completed pieces, or to
    // the place where an attribute list failed, so a break leaves it at the spot to report.
    const wchar_t* p = begin;
    CVariablesSubTree* newRoot = nullptr;
    CVariablesSubTree* open = nullptr;
    int depth = 0; // number of open elements
    const char* reason = nullptr;

    for (;;)
    {
        // Drops whitespace at the start of a text run, while whitespace at its end is kept. Runs
        // around child elements are joined: <t>ab<c/> d</t> gives t the text abd.
        p = SkipSpaces(p, end);
        if (p == end)
        {
            if (!newRoot)
                reason = "no root element";
            else if (open)
                reason = "unexpected end of text inside an element";
            break;
        }
        if (*p != L'<')
        {
            // Element text: from here to the next '<'.
            if (!open)
            {
                reason = "text outside the root element";
                break;
            }
            const wchar_t* lt = std::wmemchr(p, L'<', size_t(end - p));
            if (!lt)
            {
                reason = "unexpected end of text inside an element";
                break;
            }
            AppendUnEscaped(p, lt, open->m_wsText);
            p = lt;
            continue;
        }

        const wchar_t* nameBegin = p + 1;
        bool closing = false;
        bool instruction = false;
        if (nameBegin < end)
        {
            if (*nameBegin == L'/')
            {
                closing = true;
                ++nameBegin;
            }
            else if (*nameBegin == L'?')
                instruction = true;
        }
        const wchar_t* nameEnd = SkipUntil(nameBegin, end, CC_NAME_END);
        // A name needs at least one character and one more after it, so nameEnd can be read below
        // without another bounds check.
        if (nameEnd == nameBegin || nameEnd == end)
        {
            reason = "malformed tag";
            break;
        }
        int nameLength = int(nameEnd - nameBegin);

        if (instruction)
        {
            // Any processing instruction written as attributes is accepted and discarded.
            CNodeAttributesMap ignored;
            const wchar_t* cursor = nameEnd;
            if (!ParseAttributes(ignored, cursor, end, L'?', &p))
            {
                reason = "malformed processing instruction";
                break;
            }
            // Set by whichever instruction appears, not just <?xml. ToXML then writes its own
            // fixed declaration, as the attributes read here are not kept.
            m_bXMLHeaderTag = true;
            if (*cursor != L'?' || cursor + 1 >= end || cursor[1] != L'>')
            {
                reason = "malformed processing instruction";
                break;
            }
            p = cursor + 2;
            continue;
        }

        if (closing)
        {
            if (!open || *nameEnd != L'>' || open->m_wsName.size() != size_t(nameLength) ||
                std::wmemcmp(open->m_wsName.data(), nameBegin, size_t(nameLength)) != 0)
            {
                reason = "unmatched closing tag";
                break;
            }
            // The parent pointers act as the stack of open elements. Once the root closes, open is
            // null and just whitespace and processing instructions may follow.
            open = open->m_pvstParent;
            --depth;
            p = nameEnd + 1;
            continue;
        }

        if (!open && newRoot)
        {
            reason = "second root element";
            break;
        }
        // Refuses an element inside MAX_XML_NESTING_DEPTH open ones, self-closing or not.
        if (depth >= MAX_XML_NESTING_DEPTH)
        {
            reason = "elements nested too deeply";
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                            "XML text refused: elements nested deeper than %d levels at character %d",
                            MAX_XML_NESTING_DEPTH, int(p - begin));
            break;
        }
        CVariablesSubTree* element = new CVariablesSubTree(this, open, nameBegin, nameLength);
        // Linked before its attributes are read, so that a failure there still finds the element
        // under newRoot, which is deleted at the end.
        if (open)
        {
            // Room for a few children at once saves the first regrowths of every list.
            if (open->m_vstChildren.capacity() == 0)
                open->m_vstChildren.reserve(4);
            open->m_vstChildren.push_back(element);
        }
        else
            newRoot = element;
        const wchar_t* cursor = nameEnd;
        if (!ParseAttributes(element->m_namAttributes, cursor, end, L'\0', &p))
        {
            reason = "malformed attributes";
            break;
        }
        // Only '>' makes the element the open one. After "/>" the open element and the depth stay
        // as they were, so the next tag becomes a sibling.
        if (*cursor == L'>')
        {
            open = element;
            ++depth;
            p = cursor + 1;
        }
        else if (*cursor == L'/' && cursor + 1 < end && cursor[1] == L'>')
            p = cursor + 2;
        else
        {
            reason = "malformed tag end";
            break;
        }
    }

    // On failure the half-built tree goes and the previous one stays in place; error is filled in
    // here and left alone on success.
    if (reason)
    {
        delete newRoot;
        if (error)
        {
            error->m_iPosition = int(p - begin);
            error->m_pszReason = reason;
        }
        return false;
    }
    delete m_pvstRoot;
    m_pvstRoot = newRoot;
    return true;
}

namespace
{
bool TakesWarnings()
{
    // Asked first so that the path conversion and the line count are skipped when no logger would
    // take the message.
    return g_ptlTextLogger && g_ptlTextLogger->GetLowestLoggerServerity() <= IBaseLogger::SEV_WARNING;
}

std::string PathForLog(const wchar_t* path)
{
    std::string utf8;
    if (path)
        mu::ConvertString(path, int(std::wcslen(path)), utf8);
    return utf8;
}
} // namespace

bool CVariablesTree::FromFile(const wchar_t* path)
{
    CFunctionSwitch fs("VT::FF");
    std::wstring text;
    if (!path || !CFileAccess::ToString(path, text))
    {
        if (TakesWarnings())
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "Cannot read XML file \"%s\"",
                            PathForLog(path).c_str());
        return false;
    }
    // FromXML finds the end of the text with wcslen, so a null character inside the file would cut
    // it short there.
    ReplaceNullsWithSpaces(text);
    SXMLParseError error;
    if (FromXML(text.c_str(), &error))
        return true;
    if (TakesWarnings())
    {
        // Only where it failed: the files hold password digests and keys, never logged.
        int line = 1, column = 1;
        for (int i = 0; i < error.m_iPosition && i < int(text.size()); ++i)
        {
            if (text[size_t(i)] == L'\n')
            {
                ++line;
                column = 1;
            }
            else
                ++column;
        }
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                        "Invalid XML file \"%s\": %d characters, %s at line %d, column %d (character %d)",
                        PathForLog(path).c_str(), int(text.size()), error.m_pszReason, line, column,
                        error.m_iPosition);
    }
    return false;
}

bool CVariablesTree::ToFile(const wchar_t* path) const
{
    CFunctionSwitch fs("VT::TF");
    std::wstring text;
    // The text is built before the file is opened, so a tree without a root leaves an existing
    // file untouched.
    if (!path || !ToXML(text))
        return false;
    CFileAccess file;
    if (!file.Open(path, CFileAccess::FM_CREATE_OVERWRITE, true))
        return false;
    std::string utf8;
    mu::ConvertString(text.data(), int(text.size()), utf8);
    // True needs both the header and the full byte count to be written; the file is closed in
    // either case.
    bool written = file.WriteUTF8Header() && file.Write(utf8.data(), int(utf8.size())) == int(utf8.size());
    file.Close();
    return written;
}

int CVariablesTree::ToXMLLength() const
{
    if (!m_pvstRoot)
        return 0;
    int length = m_bXMLHeaderTag ? XML_DECLARATION_LENGTH : 0;
    // Document order, which is usually the order of the elements in memory.
    std::vector<const CVariablesSubTree*> pending(1, m_pvstRoot);
    while (!pending.empty())
    {
        const CVariablesSubTree* e = pending.back();
        pending.pop_back();
        length += ElementLength(*e);
        pending.insert(pending.end(), e->m_vstChildren.rbegin(), e->m_vstChildren.rend());
    }
    return length;
}

bool CVariablesTree::ToXML(std::wstring& out) const
{
    // Without a root out keeps its old content; otherwise it is replaced, not appended to.
    if (!m_pvstRoot)
        return false;
    CFunctionSwitch fs("VT::TXML");
    out.clear();
    out.reserve(size_t(ToXMLLength()));
    if (m_bXMLHeaderTag)
        out.append(XML_DECLARATION, size_t(XML_DECLARATION_LENGTH));
    if (!WriteStartTag(*m_pvstRoot, out))
        return true;
    // Open elements with the index of the next child to write.
    std::vector<std::pair<const CVariablesSubTree*, size_t>> open;
    open.emplace_back(m_pvstRoot, 0);
    while (!open.empty())
    {
        const CVariablesSubTree* e = open.back().first;
        size_t next = open.back().second;
        if (next < e->m_vstChildren.size())
        {
            // Stored before emplace_back below, which may move the stack's entries.
            open.back().second = next + 1;
            const CVariablesSubTree* child = e->m_vstChildren[next];
            if (WriteStartTag(*child, out))
                open.emplace_back(child, 0);
            continue;
        }
        // Text comes after all children, since an element keeps one text and not where its pieces
        // stood: <t>ab<c/></t> is written as <t><c/>ab</t>.
        AppendEscaped(e->m_wsText, out);
        out.append(L"</", 2);
        out.append(e->m_wsName);
        out.push_back(L'>');
        open.pop_back();
    }
    return true;
}

CVariablesSubTree* CVariablesTree::AppendNode(const std::wstring& name, const wchar_t* namespaceURI,
                                              CVariablesSubTree* parent)
{
    CVariablesSubTree* element = new CVariablesSubTree(this, parent, name);
    // Linked first, so that AddNamespaceURI can see the ancestors and leaves out a declaration
    // they already supply. Without a parent the element becomes the new root.
    AddNodeToTree(parent, element);
    element->AddNamespaceURI(name.c_str(), namespaceURI);
    return element;
}

CVariablesSubTree* CVariablesTree::AppendClone(CVariablesSubTree* source, CVariablesSubTree* parent)
{
    if (!source)
        return nullptr;
    // The copy is complete before it is linked, so a source inside the old root or inside
    // parent's own subtree is read before anything changes.
    CVariablesSubTree* copy = new CVariablesSubTree(this, parent, *source);
    AddNodeToTree(parent, copy);
    return copy;
}

// Takes over the element. It must not still be listed under another parent or lie inside a root
// that is about to be replaced, because nothing here detaches it.
void CVariablesTree::AddNodeToTree(CVariablesSubTree* parent, CVariablesSubTree* element)
{
    if (!element)
        return;
    element->m_pvtTree = this;
    element->m_pvstParent = parent;
    if (parent)
    {
        element->m_iPosition = int(parent->m_vstChildren.size());
        parent->m_vstChildren.push_back(element);
        return;
    }
    element->m_iPosition = 0;
    // Adding the current root again must not delete it.
    if (element == m_pvstRoot)
        return;
    delete m_pvstRoot;
    m_pvstRoot = element;
}

void CVariablesTree::GetNamespacePrefixes(CNamespacesPrefixesMap& map)
{
    if (!m_pvstRoot)
        return;
    // Document order: each element before its children.
    std::vector<const CVariablesSubTree*> pending(1, m_pvstRoot);
    while (!pending.empty())
    {
        const CVariablesSubTree* e = pending.back();
        pending.pop_back();
        // Scopes are flattened into one map: when two elements declare the same prefix, the later
        // one in document order decides its URI.
        e->GetNamespacePrefixes(map, false);
        pending.insert(pending.end(), e->m_vstChildren.rbegin(), e->m_vstChildren.rend());
    }
}

void CVariablesTree::ReplaceNullsWithSpaces(std::wstring& text)
{
    if (!text.empty())
        mu::ReplaceNullsWithSpaces(&text[0], int(text.size()));
}

// ---- namespace helpers ----

void NSPrefixFromName(const wchar_t* qualifiedName, std::wstring& prefix, int& localStart)
{
    // A null name is treated like one without a colon: empty prefix, local part at 0. With several
    // colons the first one splits the name.
    const wchar_t* colon = qualifiedName ? std::wcschr(qualifiedName, L':') : nullptr;
    if (!colon)
    {
        prefix.clear();
        localStart = 0;
        return;
    }
    prefix.assign(qualifiedName, size_t(colon - qualifiedName));
    localStart = int(prefix.size()) + 1;
}

void NSPrefixToAttribute(const std::wstring& prefix, std::wstring& attributeName)
{
    if (prefix.empty())
    {
        attributeName = L"xmlns";
        return;
    }
    attributeName = L"xmlns:";
    size_t length = prefix.size();
    // A trailing colon is ignored, so D and D: both give xmlns:D.
    if (prefix[length - 1] == L':')
        --length;
    attributeName.append(prefix, 0, length);
}
