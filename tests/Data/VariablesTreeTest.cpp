#include <gtest/gtest.h>

#include <string>

#include "Data/VariablesTree.h"
#include "Support/ProcessKeepingLogger.h"

namespace
{
// Parses text into a fresh tree; returns the written form, or "FAIL" when the parse fails.
std::wstring ParseAndWrite(const std::wstring& text)
{
    CVariablesTree tree;
    if (!tree.FromXML(text.c_str()))
        return L"FAIL";
    std::wstring out;
    EXPECT_TRUE(tree.ToXML(out));
    EXPECT_EQ(int(out.size()), tree.ToXMLLength()) << out;
    return out;
}

std::wstring Nested(int depth)
{
    std::wstring text;
    for (int i = 0; i < depth; ++i)
        text += L"<e>";
    for (int i = 0; i < depth; ++i)
        text += L"</e>";
    return text;
}

struct SParseCase
{
    const wchar_t* m_pszInput;
    const wchar_t* m_pszOutput; // L"FAIL" when the parse must fail
};

const SParseCase s_aParseCases[] = {
    {L"<a/>", L"<a/>"},
    {L"<a></a>", L"<a/>"},
    {L" \t\r\n<a/> \r\n", L"<a/>"},
    {L"<a\n\tb='1'\n/>", L"<a b=\"1\"/>"},
    // Text pieces lose their leading whitespace and are joined; the text follows the children.
    {L"<a>  x  <b/>  y  </a>", L"<a><b/>x  y  </a>"},
    {L"<a>\r\n  <b>1</b>\r\n</a>", L"<a><b>1</b></a>"},
    {L"<a b='x&lt;y'>t<c>1 &amp; 2</c></a>", L"<a b=\"x&lt;y\"><c>1 &amp; 2</c>t</a>"},
    // Attributes: the first of a repeated name wins, no separator needed, spaces around '='.
    {L"<a b=\"1\" b=\"2\"/>", L"<a b=\"1\"/>"},
    {L"<a b=\"1\"c=\"2\"/>", L"<a b=\"1\" c=\"2\"/>"},
    {L"<a b = \"1\"/>", L"<a b=\"1\"/>"},
    {L"<a b='1' b='2'/>", L"<a b=\"1\"/>"},
    {L"<a b='1'c='2'/>", L"<a b=\"1\" c=\"2\"/>"},
    {L"<a b = '1'/>", L"<a b=\"1\"/>"},
    {L"<a z='1' a='2' B='3'/>", L"<a B=\"3\" a=\"2\" z=\"1\"/>"},
    {L"<a b='<\">'/>", L"<a b=\"&lt;&quot;&gt;\"/>"},
    {L"<a b='\"' c=\"'\"/>", L"<a b=\"&quot;\" c=\"&apos;\"/>"},
    {L"<a b='\r\n  x'/>", L"<a b=\"\r\n  x\"/>"},
    {L"<a =''/>", L"<a =\"\"/>"},
    {L"<a b/>", L"FAIL"},
    {L"<a b='1/>", L"FAIL"},
    {L"<a b=1/>", L"FAIL"},
    {L"<a b='1' c/>", L"FAIL"},
    // Tags.
    {L"</a >", L"FAIL"},
    {L"<a></a >", L"FAIL"},
    {L"<a></A>", L"FAIL"},
    {L"<v:a></w:a>", L"FAIL"},
    {L"<a></v:a>", L"FAIL"},
    {L"<a><b></a></b>", L"FAIL"},
    {L"<a/ >", L"FAIL"},
    {L"<a/b>", L"FAIL"},
    {L"<>", L"FAIL"},
    {L"</>", L"FAIL"},
    {L"<", L"FAIL"},
    {L"<a", L"FAIL"},
    {L"<a>", L"FAIL"},
    {L"<a>text", L"FAIL"},
    {L"<a<b/>", L"<a<b/>"},
    {L"<x:a-b.c/>", L"<x:a-b.c/>"},
    // One root, no text outside it, no empty document.
    {L"<a/><b/>", L"FAIL"},
    {L"<a></a><a/>", L"FAIL"},
    {L"x<a/>", L"FAIL"},
    {L"<a/>x", L"FAIL"},
    {L"", L"FAIL"},
    {L" \r\n\t ", L"FAIL"},
    // Declarations and processing instructions.
    {L"<?xml version='1.0' encoding='UTF-8'?><a/>", L"<?xml version='1.0' encoding='UTF-8'?><a/>"},
    {L"<?xml version=\"1.0\"?>\r\n<a/>", L"<?xml version='1.0' encoding='UTF-8'?><a/>"},
    {L"<a><?pi x='1'?></a>", L"<?xml version='1.0' encoding='UTF-8'?><a/>"},
    {L"<a/><?pi?>", L"FAIL"},
    {L"<?xml?><a/>", L"FAIL"},
    {L"<?xml version=1.0?><a/>", L"FAIL"},
    {L"<?xml version='1.0'/><a/>", L"FAIL"},
    {L"<?xml version='1.0'?>", L"FAIL"},
    // Comments, document types and CDATA sections are not part of the grammar.
    {L"<a><!-- c --></a>", L"FAIL"},
    {L"<!DOCTYPE a><a/>", L"FAIL"},
    {L"<a><![CDATA[x]]></a>", L"FAIL"},
    // Entities.
    {L"<a>&amp;lt;&#65;&#x42;&#X43;&unknown;</a>", L"<a>&amp;lt;ABC&amp;unknown;</a>"},
    {L"<a>&gt;&lt;&amp;&quot;&apos;</a>", L"<a>&gt;&lt;&amp;&quot;&apos;</a>"},
    {L"<a>x&null;y</a>", L"<a>x&null;y</a>"},
    {L"<a>&#0;</a>", L"<a>&null;</a>"},
    {L"<a>&#;&#x;&#12a;&#x1G;&#1114112;&#12</a>", L"<a>&amp;#;&amp;#x;&amp;#12a;&amp;#x1G;&amp;#1114112;&amp;#12</a>"},
    {L"<a>&#1114111;</a>", L"<a>\U0010FFFF</a>"},
    {L"<a>&</a>", L"<a>&amp;</a>"},
    {L"<a>x &amp</a>", L"<a>x &amp;amp</a>"},
    {L"<a b='&#x3c;&amp;'/>", L"<a b=\"&lt;&amp;\"/>"},
    {L"<a>\u00e9\u20ac</a>", L"<a>\u00e9\u20ac</a>"},
};

TEST(VariablesTreeParse, ParsesAndWritesExactly)
{
    for (const SParseCase& c : s_aParseCases)
        EXPECT_EQ(std::wstring(c.m_pszOutput), ParseAndWrite(c.m_pszInput)) << "input: " << testing::PrintToString(std::wstring(c.m_pszInput));
}

TEST(VariablesTreeParse, TextPiecesAreJoinedWithoutLeadingWhitespace)
{
    CVariablesTree tree;
    ASSERT_TRUE(tree.FromXML(L"<a>  x  <b/>  y  </a>"));
    EXPECT_EQ(L"x  y  ", tree.m_pvstRoot->m_wsText);
    ASSERT_TRUE(tree.FromXML(L"<a>&#32;x</a>"));
    EXPECT_EQ(L" x", tree.m_pvstRoot->m_wsText);
}

TEST(VariablesTreeParse, FailureKeepsPreviousContent)
{
    CVariablesTree tree;
    ASSERT_TRUE(tree.FromXML(L"<old><c/></old>"));
    CVariablesSubTree* root = tree.m_pvstRoot;
    EXPECT_FALSE(tree.FromXML(L"<new><c></new>"));
    EXPECT_EQ(root, tree.m_pvstRoot);
    EXPECT_EQ(L"old", root->m_wsName);
    EXPECT_FALSE(tree.FromXML(nullptr));
    EXPECT_EQ(root, tree.m_pvstRoot);
}

TEST(VariablesTreeParse, InstructionSetsDeclarationEvenWhenParseFails)
{
    CVariablesTree tree;
    EXPECT_FALSE(tree.FromXML(L"<?xml version='1.0' encoding='UTF-8'?>"));
    EXPECT_TRUE(tree.m_bXMLHeaderTag);
    EXPECT_EQ(nullptr, tree.m_pvstRoot);
}

TEST(VariablesTreeParse, ReportsPositionAndReason)
{
    struct
    {
        const wchar_t* m_pszInput;
        int m_iPosition;
    } cases[] = {
        {L"<a><b></a>", 6},
        {L"<a/>x", 4},
        {L"<a/><b/>", 4},
        {L"<a b/>", 6},
        {L"<a b='1' c=x/>", 11},
        {L"<a>", 3},
        {L"", 0},
    };
    for (const auto& c : cases)
    {
        CVariablesTree tree;
        SXMLParseError error;
        EXPECT_FALSE(tree.FromXML(c.m_pszInput, &error));
        EXPECT_EQ(c.m_iPosition, error.m_iPosition) << testing::PrintToString(std::wstring(c.m_pszInput));
        EXPECT_STRNE("", error.m_pszReason);
    }
}

TEST(VariablesTreeParse, TextEndsAtFirstNul)
{
    std::wstring text = L"<a/>";
    text.push_back(L'\0');
    text += L"garbage";
    CVariablesTree tree;
    EXPECT_TRUE(tree.FromXML(text.c_str()));
}

TEST(VariablesTreeParse, DepthIsCapped)
{
    testsupport::CProcessKeepingLogger logger;
    CVariablesTree tree;
    EXPECT_TRUE(tree.FromXML(Nested(MAX_XML_NESTING_DEPTH).c_str()));
    SXMLParseError error;
    EXPECT_FALSE(tree.FromXML(Nested(MAX_XML_NESTING_DEPTH + 1).c_str(), &error));
    EXPECT_STREQ("elements nested too deeply", error.m_pszReason);
    EXPECT_EQ(MAX_XML_NESTING_DEPTH * 3, error.m_iPosition);
    ASSERT_EQ(1u, logger.Lines().size());
    EXPECT_EQ("XML text refused: elements nested deeper than 256 levels at character 768", logger.Lines()[0]);
    // A self-closed element one level too deep is refused as well.
    std::wstring text;
    for (int i = 0; i < MAX_XML_NESTING_DEPTH; ++i)
        text += L"<e>";
    text += L"<f/>";
    for (int i = 0; i < MAX_XML_NESTING_DEPTH; ++i)
        text += L"</e>";
    EXPECT_FALSE(tree.FromXML(text.c_str()));
    // A hostile text far deeper than that fails cleanly and quickly.
    std::wstring hostile;
    for (int i = 0; i < 1000000; ++i)
        hostile += L"<e>";
    EXPECT_FALSE(tree.FromXML(hostile.c_str()));
}

// Builds a chain of depth elements through the public API.
CVariablesSubTree* BuildChain(CVariablesTree& tree, int depth)
{
    CVariablesSubTree* e = tree.AppendNode(L"e", nullptr, nullptr);
    for (int i = 1; i < depth; ++i)
        e = tree.AppendNode(L"e", nullptr, e);
    return e;
}

TEST(VariablesTreeDeep, WritesCopiesMergesAndFreesDeepTreesWithoutRecursion)
{
    const int depth = 200000;
    CVariablesTree tree;
    CVariablesSubTree* leaf = BuildChain(tree, depth);
    leaf->m_wsText = L"end";
    std::wstring out;
    ASSERT_TRUE(tree.ToXML(out));
    EXPECT_EQ(size_t(depth) * 7 + 3, out.size());
    EXPECT_EQ(int(out.size()), tree.ToXMLLength());
    // Written text that deep is refused when read back.
    CVariablesTree reread;
    EXPECT_FALSE(reread.FromXML(out.c_str()));

    CVariablesTree copy;
    CVariablesSubTree* root = copy.AppendClone(tree.m_pvstRoot, nullptr);
    CVariablesTree merged;
    merged.AppendNode(L"e", nullptr, nullptr)->MergeWith(root);
    std::wstring mergedOut;
    ASSERT_TRUE(merged.ToXML(mergedOut));
    EXPECT_EQ(out, mergedOut);
    CNamespacesPrefixesMap prefixes;
    leaf->GetNamespacePrefixes(prefixes, true);
    EXPECT_TRUE(prefixes.empty());
}

TEST(VariablesTreeWrite, EmptyDocumentFails)
{
    CVariablesTree tree;
    std::wstring out = L"unchanged";
    EXPECT_FALSE(tree.ToXML(out));
    EXPECT_EQ(L"unchanged", out);
}

TEST(VariablesTreeWrite, NulSurvivesWriteAndRead)
{
    CVariablesTree tree;
    CVariablesSubTree* root = tree.AppendNode(L"a", nullptr, nullptr);
    root->m_wsText = std::wstring(L"x\0y", 3);
    root->m_namAttributes[L"v"] = std::wstring(L"\0", 1);
    std::wstring out;
    ASSERT_TRUE(tree.ToXML(out));
    EXPECT_EQ(L"<a v=\"&null;\">x&null;y</a>", out);
    EXPECT_EQ(int(out.size()), tree.ToXMLLength());
    CVariablesTree back;
    ASSERT_TRUE(back.FromXML(out.c_str()));
    EXPECT_EQ(std::wstring(L"x\0y", 3), back.m_pvstRoot->m_wsText);
    EXPECT_EQ(std::wstring(L"\0", 1), back.m_pvstRoot->m_namAttributes[L"v"]);
}

TEST(VariablesTreeWrite, DeclarationLengthIsCounted)
{
    CVariablesTree tree;
    tree.AppendNode(L"a", nullptr, nullptr);
    tree.m_bXMLHeaderTag = true;
    EXPECT_EQ(38 + 4, tree.ToXMLLength());
}

TEST(VariablesTreeNamespaces, AppendNodeDeclaresOnlyWhereNeeded)
{
    CVariablesTree tree;
    CVariablesSubTree* root = tree.AppendNode(L"vuz:Message", L"http://u", nullptr);
    CVariablesSubTree* child = tree.AppendNode(L"vuz:Parameter", L"http://u", root);
    child->m_namAttributes[L"vuz:Value"] = L"2";
    child->m_namAttributes[L"vuz:Name"] = L"n";
    CVariablesSubTree* other = tree.AppendNode(L"vuz:Other", L"http://other", root);
    tree.AppendNode(L"vuz:Inner", L"http://other", other);
    tree.AppendNode(L"Plain", L"http://d", root);
    tree.AppendNode(L"NoURI", nullptr, root);
    tree.AppendNode(L"vuz:Empty", L"", root);
    std::wstring out;
    ASSERT_TRUE(tree.ToXML(out));
    EXPECT_EQ(L"<vuz:Message xmlns:vuz=\"http://u\"><vuz:Parameter vuz:Name=\"n\" vuz:Value=\"2\"/>"
              L"<vuz:Other xmlns:vuz=\"http://other\"><vuz:Inner/></vuz:Other><Plain xmlns=\"http://d\"/>"
              L"<NoURI/><vuz:Empty/></vuz:Message>",
              out);

    std::wstring local, uri;
    EXPECT_TRUE(child->GetNameAndURI(local, uri));
    EXPECT_EQ(L"Parameter", local);
    EXPECT_EQ(L"http://u", uri);
    EXPECT_TRUE(other->m_vstChildren[0]->GetNameAndURI(local, uri));
    EXPECT_EQ(L"http://other", uri);
    uri = L"stale";
    EXPECT_FALSE(root->m_vstChildren[3]->GetNameAndURI(local, uri)); // NoURI
    EXPECT_EQ(L"NoURI", local);
    EXPECT_EQ(L"", uri);

    CNamespacesPrefixesMap all;
    tree.GetNamespacePrefixes(all);
    EXPECT_EQ(2u, all.size());
    EXPECT_EQ(L"http://other", all[L"vuz"]); // the last declaration in document order wins
    EXPECT_EQ(L"http://d", all[L""]);

    CNamespacesPrefixesMap scoped;
    other->m_vstChildren[0]->GetNamespacePrefixes(scoped, true);
    EXPECT_EQ(1u, scoped.size());
    EXPECT_EQ(L"http://other", scoped[L"vuz"]);
    CNamespacesPrefixesMap own;
    child->GetNamespacePrefixes(own, false);
    EXPECT_TRUE(own.empty());
}

TEST(VariablesTreeNamespaces, PrefixHelpers)
{
    std::wstring prefix, attribute;
    int start = -1;
    NSPrefixFromName(L"vuz:Name", prefix, start);
    EXPECT_EQ(L"vuz", prefix);
    EXPECT_EQ(4, start);
    NSPrefixFromName(L"a:b:c", prefix, start);
    EXPECT_EQ(L"a", prefix);
    EXPECT_EQ(2, start);
    NSPrefixFromName(L"Name", prefix, start);
    EXPECT_EQ(L"", prefix);
    EXPECT_EQ(0, start);
    NSPrefixToAttribute(L"", attribute);
    EXPECT_EQ(L"xmlns", attribute);
    NSPrefixToAttribute(L"vuz", attribute);
    EXPECT_EQ(L"xmlns:vuz", attribute);
    NSPrefixToAttribute(L"vuz:", attribute);
    EXPECT_EQ(L"xmlns:vuz", attribute);
}

TEST(VariablesTreeNamespaces, SetNamespaceURIOverwritesOnlyWhenDifferent)
{
    CVariablesTree tree;
    ASSERT_TRUE(tree.FromXML(L"<p:a xmlns:p='u1'><p:b/></p:a>"));
    CVariablesSubTree* b = tree.m_pvstRoot->m_vstChildren[0];
    b->SetNamespaceURI(L"p", L"u1");
    EXPECT_TRUE(b->m_namAttributes.empty());
    b->SetNamespaceURI(L"p:", L"u2");
    EXPECT_EQ(L"u2", b->m_namAttributes[L"xmlns:p"]);
    b->AddNamespaceURI(L"q:x", nullptr);
    b->AddNamespaceURI(L"q:x", L"");
    EXPECT_EQ(1u, b->m_namAttributes.size());
    std::wstring noNS;
    b->m_namAttributes[L"xmlns"] = L"d";
    b->m_namAttributes[L"xmlns:"] = L"e";
    b->m_namAttributes[L"p:v"] = L"1";
    b->m_namAttributes.ToTagAttributesNoNS(noNS);
    EXPECT_EQ(L" p:v=\"1\" xmlns:=\"e\"", noNS);
}

TEST(VariablesTreeAttributes, ParseStopsAndKeepsWhatWasRead)
{
    CNodeAttributesMap map;
    const wchar_t* text = L" a='1' b=\"2\" >rest";
    const wchar_t* cursor = text;
    EXPECT_TRUE(map.Parse(&cursor, L'\0'));
    EXPECT_EQ(L'>', *cursor);
    EXPECT_EQ(2u, map.size());

    CNodeAttributesMap partial;
    const wchar_t* plain = L"x='1' y='2'";
    cursor = plain;
    EXPECT_FALSE(partial.Parse(&cursor, L'\0')); // a plain list has no end mark
    EXPECT_EQ(plain, cursor);
    EXPECT_EQ(2u, partial.size());

    const wchar_t* broken = L"x='1' y";
    cursor = broken;
    CNodeAttributesMap some;
    EXPECT_FALSE(some.Parse(&cursor, L'\0'));
    EXPECT_EQ(broken, cursor);
    EXPECT_EQ(L"1", some[L"x"]);

    const wchar_t* pi = L" v='1'?>";
    cursor = pi;
    CNodeAttributesMap stop;
    EXPECT_TRUE(stop.Parse(&cursor, L'?'));
    EXPECT_EQ(L'?', *cursor);

    std::wstring tag;
    map.ToTagAttributes(tag);
    EXPECT_EQ(L" a=\"1\" b=\"2\"", tag);
    EXPECT_EQ(int(tag.size()), map.ToTagAttributesLength());
}

TEST(VariablesTreeChildren, FindSubTreeExWrapsAround)
{
    CVariablesTree tree;
    ASSERT_TRUE(tree.FromXML(L"<r><a/><b/><a/><c/></r>"));
    const CVariablesSubTreesVector& v = tree.m_pvstRoot->m_vstChildren;
    EXPECT_EQ(0, v.FindSubTreeEx(L"a", 0, 4));
    EXPECT_EQ(2, v.FindSubTreeEx(L"a", 1, 4));
    EXPECT_EQ(0, v.FindSubTreeEx(L"a", 3, 4));
    EXPECT_EQ(-1, v.FindSubTreeEx(L"c", 0, 3));
    EXPECT_EQ(-1, v.FindSubTreeEx(L"A", 0, 4));
    EXPECT_EQ(1, v.FindSubTreeEx(L"b", 4, 4));
}

TEST(VariablesTreeChildren, PositionsDriveNextSibling)
{
    CVariablesTree tree;
    ASSERT_TRUE(tree.FromXML(L"<r><a/><b/><c/></r>"));
    CVariablesSubTree* a = tree.m_pvstRoot->m_vstChildren[0];
    ASSERT_NE(nullptr, a->GetNextSibling());
    EXPECT_EQ(L"b", a->GetNextSibling()->m_wsName);
    EXPECT_EQ(L"c", a->GetNextSibling()->GetNextSibling()->m_wsName);
    EXPECT_EQ(nullptr, a->GetNextSibling()->GetNextSibling()->GetNextSibling());
    EXPECT_EQ(nullptr, tree.m_pvstRoot->GetNextSibling());
}

std::wstring Write(const CVariablesTree& tree)
{
    std::wstring out;
    tree.ToXML(out);
    return out;
}

TEST(VariablesTreeMerge, MergesAttributesTextAndChildren)
{
    struct
    {
        const wchar_t* m_pszTarget;
        const wchar_t* m_pszSource;
        const wchar_t* m_pszResult;
    } cases[] = {
        {L"<x><d/><e/></x>", L"<x __merge_options=\"erase_children\"><c/></x>", L"<x><c/></x>"},
        {L"<x><c/></x>", L"<x><c i=\"1\"/><c i=\"2\"/></x>", L"<x><c i=\"2\"/></x>"},
        {L"<x a=\"1\" b=\"2\">old</x>", L"<x b=\"3\" c=\"4\"/>", L"<x a=\"1\" b=\"3\" c=\"4\"/>"},
        {L"<x __merge_options=\"keep\"><d/></x>", L"<x/>", L"<x><d/></x>"},
        {L"<x><d/></x>", L"<x __merge_options=\"other\"><e/></x>", L"<x><d/><e/></x>"},
        // New children get the name only; children added by the merge are not matched again.
        {L"<x/>", L"<x><n v=\"1\" xmlns:p=\"u\">t</n><n>u</n></x>", L"<x><n v=\"1\" xmlns:p=\"u\">t</n><n>u</n></x>"},
        // Matching resumes after the last match and wraps around.
        {L"<x><a>1</a><b>2</b><a>3</a></x>", L"<x><a>A</a><a>B</a><a>C</a></x>", L"<x><a>C</a><b>2</b><a>B</a></x>"},
        {L"<x><a><b>1</b></a></x>", L"<x><a><b>2</b><c>3</c></a></x>", L"<x><a><b>2</b><c>3</c></a></x>"},
    };
    for (const auto& c : cases)
    {
        CVariablesTree target, source;
        ASSERT_TRUE(target.FromXML(c.m_pszTarget));
        ASSERT_TRUE(source.FromXML(c.m_pszSource));
        target.m_pvstRoot->MergeWith(source.m_pvstRoot);
        EXPECT_EQ(std::wstring(c.m_pszResult), Write(target)) << testing::PrintToString(std::wstring(c.m_pszSource));
        // Positions stay valid for next-sibling navigation.
        const CVariablesSubTreesVector& v = target.m_pvstRoot->m_vstChildren;
        for (size_t i = 0; i < v.size(); ++i)
            EXPECT_EQ(int(i), v[i]->m_iPosition);
    }
}

TEST(VariablesTreeMerge, NullSelfAndRelatives)
{
    CVariablesTree tree;
    ASSERT_TRUE(tree.FromXML(L"<x __merge_options='erase_children' a='1'><c>t</c><c/></x>"));
    tree.m_pvstRoot->MergeWith(nullptr);
    EXPECT_EQ(L"<x __merge_options=\"erase_children\" a=\"1\"><c>t</c><c/></x>", Write(tree));
    // Merging with an ancestor or a descendant is refused: it would read what it changes.
    CVariablesSubTree* child = tree.m_pvstRoot->m_vstChildren[0];
    child->MergeWith(tree.m_pvstRoot);
    tree.m_pvstRoot->MergeWith(child);
    EXPECT_EQ(L"<x __merge_options=\"erase_children\" a=\"1\"><c>t</c><c/></x>", Write(tree));
    tree.m_pvstRoot->MergeWith(tree.m_pvstRoot);
    EXPECT_EQ(L"<x a=\"1\"/>", Write(tree));
}

TEST(VariablesTreeCopy, AppendCloneCopiesDeeplyAnywhere)
{
    CVariablesTree source;
    ASSERT_TRUE(source.FromXML(L"<p:a xmlns:p='u' k='v'>t<b><c>1</c></b><d/></p:a>"));
    const std::wstring text = Write(source);

    CVariablesTree target;
    CVariablesSubTree* root = target.AppendNode(L"r", nullptr, nullptr);
    CVariablesSubTree* copy = target.AppendClone(source.m_pvstRoot, root);
    EXPECT_EQ(L"<r>" + text + L"</r>", Write(target));
    EXPECT_EQ(root, copy->m_pvstParent);
    EXPECT_EQ(&target, copy->m_vstChildren[0]->m_vstChildren[0]->m_pvtTree);
    EXPECT_EQ(L"d", copy->m_vstChildren[0]->GetNextSibling()->m_wsName);

    // Copying an element into its own subtree, and replacing the root by a copy of a part of it.
    CVariablesTree self;
    ASSERT_TRUE(self.FromXML(L"<a><b><c/></b></a>"));
    CVariablesSubTree* b = self.m_pvstRoot->m_vstChildren[0];
    self.AppendClone(self.m_pvstRoot, b);
    EXPECT_EQ(L"<a><b><c/><a><b><c/></b></a></b></a>", Write(self));
    b->CloneChildrenFrom(*self.m_pvstRoot);
    EXPECT_EQ(L"<a><b><c/><a><b><c/></b></a><b><c/><a><b><c/></b></a></b></b></a>", Write(self));
    self.AppendClone(b->m_vstChildren[0], nullptr);
    EXPECT_EQ(L"<c/>", Write(self));
}

TEST(VariablesTreeCopy, AddNodeToTreeReplacesRoot)
{
    CVariablesTree tree;
    CVariablesSubTree* first = tree.AppendNode(L"a", nullptr, nullptr);
    tree.AddNodeToTree(nullptr, first); // linking the root again changes nothing
    EXPECT_EQ(first, tree.m_pvstRoot);
    CVariablesSubTree* second = new CVariablesSubTree(&tree, nullptr, std::wstring(L"b"));
    tree.AddNodeToTree(nullptr, second);
    EXPECT_EQ(second, tree.m_pvstRoot);
    CVariablesSubTree* child = new CVariablesSubTree(&tree, second, std::wstring(L"c"));
    tree.AddNodeToTree(second, child);
    EXPECT_EQ(L"<b><c/></b>", Write(tree));
}

TEST(VariablesTreeText, ReplaceNullsWithSpaces)
{
    std::wstring text(L"a\0b\0", 4);
    CVariablesTree::ReplaceNullsWithSpaces(text);
    EXPECT_EQ(L"a b ", text);
}

struct SEscapeCase
{
    const char* m_pszPlain;
    const char* m_pszEscaped;
};

TEST(XMLEscapes, EscapeAndUnEscapeBothStringTypes)
{
    const SEscapeCase cases[] = {
        {"plain", "plain"},
        {"<a href=\"x\">'&'</a>", "&lt;a href=&quot;x&quot;&gt;&apos;&amp;&apos;&lt;/a&gt;"},
        {"\xc3\xa9\t\x01", "\xc3\xa9\t\x01"},
    };
    for (const SEscapeCase& c : cases)
    {
        std::string narrow = c.m_pszPlain;
        mu::EscapeXML(narrow);
        EXPECT_EQ(c.m_pszEscaped, narrow);
        mu::UnEscapeXML(narrow);
        EXPECT_EQ(c.m_pszPlain, narrow);
        std::wstring wide(c.m_pszPlain, c.m_pszPlain + strlen(c.m_pszPlain));
        mu::EscapeXML(wide);
        EXPECT_EQ(std::wstring(c.m_pszEscaped, c.m_pszEscaped + strlen(c.m_pszEscaped)), wide);
    }
    std::string withNul("a\0b", 3);
    mu::EscapeXML(withNul);
    EXPECT_EQ("a&null;b", withNul);
    mu::UnEscapeXML(withNul);
    EXPECT_EQ(std::string("a\0b", 3), withNul);

    std::string refs = "&amp;lt;&#321;&#x41;&bogus;&#x;&";
    mu::UnEscapeXML(refs);
    EXPECT_EQ("&lt;AA&bogus;&#x;&", refs); // 321 keeps its low 8 bits in the 8-bit form
    std::wstring wideRefs = L"&#321;&#x20AC;&#x110000;";
    mu::UnEscapeXML(wideRefs);
    EXPECT_EQ(L"\u0141\u20ac&#x110000;", wideRefs);

    std::wstring lengths(L"\0\"'&<>x", 7);
    EXPECT_TRUE((HasSpecialCharsToReplace<std::wstring, SEscapeXMLText>(lengths)));
    EXPECT_EQ(7 + 5 + 5 + 5 + 4 + 3 + 3, (GetCharsReplacedWithStringsLength<std::wstring, SEscapeXMLText>(lengths)));
    EXPECT_FALSE((HasSpecialCharsToReplace<std::wstring, SEscapeXMLText>(std::wstring(L"\u00e9 ok"))));
}
} // namespace
