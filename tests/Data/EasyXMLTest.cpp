/*
 * Checks CEasyXML documents and the CEasyXMLNode handles they give out by building or loading a
 * small document, changing it through handles and comparing the result. Handles refer to nodes
 * inside a shared document, so a change made through one of them shows up in the text that any
 * copy of that document produces. Many expectations compare the complete serialised text, which
 * also fixes escaping, attribute order and the places where namespaces are declared. Getters
 * report failure through their result, and several tests prefill the outputs to show whether a
 * failed call touched them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Data/EasyXML.h"

namespace
{
// The XML literals below repeat these two addresses in full, so a change here has to be made in
// the expected and loaded texts too.
const wchar_t URI[] = L"http://example.org/vuz";
const wchar_t OTHER_URI[] = L"http://example.org/other";

// GetXML leaves a wide string as it was when the document has no root, so starting from an empty
// local makes such a document come out as empty text.
std::wstring Xml(const CEasyXML& doc)
{
    std::wstring text;
    doc.GetXML(text);
    return text;
}

// An invalid handle can be used like a valid one: navigation gives further invalid handles, value
// getters return false and setters have no effect.
TEST(EasyXMLHandles, EmptyHandleGettersFailAndSettersDoNothing)
{
    CEasyXML doc;
    CEasyXMLNode root = doc.GetRoot();
    EXPECT_FALSE(root.IsValid());
    CEasyXMLNode none = root.GetChildByName(L"x");
    EXPECT_FALSE(none.IsValid());
    EXPECT_FALSE(root.GetFirstChild().IsValid());
    EXPECT_FALSE(root.GetNextSibling().IsValid());
    EXPECT_FALSE(root.GetChildByName(L"x", URI).IsValid());
    EXPECT_FALSE(root.SyncChild(L"x", URI, true).IsValid());
    EXPECT_FALSE(root.AppendChild(L"x", URI).IsValid());

    // Each output starts with a value that differs from the type's zero or empty default, so a
    // getter that fails but still resets its output is caught by the comparisons after the calls.
    std::wstring text = L"keep";
    int i = 7;
    bool b = true;
    double d = 1.5;
    long long ll = 9;
    std::string s = "keep";
    EXPECT_FALSE(none.GetTextValue(text));
    EXPECT_FALSE(none.GetTextValue(i));
    EXPECT_FALSE(none.GetTextValue(b));
    EXPECT_FALSE(none.GetTextValue(d));
    EXPECT_FALSE(none.GetTextValue(ll));
    EXPECT_FALSE(none.GetTextValue(s));
    EXPECT_FALSE(none.GetAttributeValue(L"a", text));
    EXPECT_FALSE(none.GetAttributeValue(L"a", i));
    EXPECT_FALSE(none.GetAttributeValue(L"a", s));
    EXPECT_FALSE(none.GetAttributeValue(std::wstring(L"a"), std::wstring(URI), text));
    EXPECT_FALSE(none.GetAttributeValue(std::wstring(L"a"), std::wstring(URI), d));
    EXPECT_FALSE(none.GetChildValue(L"a", text));
    EXPECT_EQ(L"keep", text);
    EXPECT_EQ(7, i);
    EXPECT_TRUE(b);
    EXPECT_EQ(1.5, d);
    EXPECT_EQ(9, ll);
    EXPECT_EQ("keep", s);
    EXPECT_FALSE(none.GetAttributesText(text));
    EXPECT_FALSE(none.GetAttributesTextWithoutNS(text));
    EXPECT_EQ(L"keep", text);
    // The text is a complete attribute list with its end mark, a form that succeeds on a valid
    // node, so the false result comes from the handle.
    EXPECT_FALSE(none.SetAttributesFromText(L"a='1'>"));
    EXPECT_FALSE(none.MergeWith(none));

    // GetName differs from the value getters: it empties its outputs even when it fails, so the
    // old text must not survive here.
    std::wstring name = L"stale", uri = L"stale";
    EXPECT_FALSE(none.GetName(name));
    EXPECT_EQ(L"", name);
    name = L"stale";
    EXPECT_FALSE(none.GetName(name, uri));
    EXPECT_EQ(L"", name);
    EXPECT_EQ(L"", uri);

    // Setters, removals and namespace operations on an invalid node are harmless.
    none.SetTextValue(L"x");
    none.SetTextValue(std::wstring(L"x"));
    none.SetTextValue(std::string("x"));
    none.SetTextValue(1);
    none.SetTextValue(true);
    none.SetTextValue(1.0);
    none.SetTextValue(1LL);
    none.SetAttributeValue(L"a", URI, L"x");
    none.SetAttributeValue(L"a", URI, "x");
    none.SetAttributeValue(L"a", URI, 1);
    none.SetChildValue(L"c", URI, std::wstring(L"x"));
    none.RemoveChildrenByName(L"c");
    none.SetNamespacePrefix(L"p", URI);
    CNamespacesPrefixesMap map;
    none.GetNamespacePrefixes(map, true);
    EXPECT_TRUE(map.empty());
    EXPECT_FALSE(none.AppendChild(doc.GetRoot()).IsValid());
    // The setters above must not have created a root as a side effect.
    EXPECT_FALSE(doc.GetRoot().IsValid());
    // The two GetXML overloads differ on a document without a root: the narrow one empties its
    // string, the wide one leaves it unchanged.
    std::string utf8 = "stale";
    doc.GetXML(utf8);
    EXPECT_EQ("", utf8);
    text = L"stale";
    doc.GetXML(text);
    EXPECT_EQ(L"stale", text);
}

TEST(EasyXMLHandles, CopiesShareOneDocument)
{
    // Allocated on the heap so that this handle can be destroyed before the copy, which must then
    // keep the document alive by itself.
    CEasyXML* first = new CEasyXML;
    first->AddRoot(L"r", nullptr);
    CEasyXML copy(*first);
    copy.GetRoot().SetTextValue(L"changed");
    EXPECT_EQ(L"<r>changed</r>", Xml(*first));
    delete first;
    EXPECT_EQ(L"<r>changed</r>", Xml(copy));

    CEasyXML other;
    other.AddRoot(L"o", nullptr);
    other = copy; // the document of "o" goes with its last handle
    const CEasyXML& same = other;
    // Assigning an object to itself through an alias must leave it attached to the same document
    // and not lose the content.
    other = same;
    EXPECT_EQ(L"<r>changed</r>", Xml(other));
    // The child is added after the text was set, yet it is written before it: an element's
    // children precede its own text in the output.
    other.GetRoot().AppendChild(L"c", nullptr);
    EXPECT_EQ(L"<r><c/>changed</r>", Xml(copy));
}

TEST(EasyXMLText, WritesTextForms)
{
    CEasyXML doc;
    CEasyXMLNode n = doc.AddRoot(L"r", nullptr);
    // Each lambda captures nothing, so it converts to a plain function pointer, and its argument
    // type selects the SetTextValue overload under test. Doubles are written with six significant
    // digits, so 123456789.0 becomes 1.23457e+08. The 64-bit row holds 2 to the power of 40, which
    // a 32-bit int could not carry.
    struct
    {
        void (*m_pSet)(CEasyXMLNode&);
        const wchar_t* m_pszText;
    } cases[] = {
        {[](CEasyXMLNode& e) { e.SetTextValue(true); }, L"True"},
        {[](CEasyXMLNode& e) { e.SetTextValue(false); }, L"False"},
        {[](CEasyXMLNode& e) { e.SetTextValue(0.1); }, L"0.1"},
        {[](CEasyXMLNode& e) { e.SetTextValue(123456789.0); }, L"1.23457e+08"},
        {[](CEasyXMLNode& e) { e.SetTextValue(1234567.0); }, L"1.23457e+06"},
        {[](CEasyXMLNode& e) { e.SetTextValue(-5); }, L"-5"},
        {[](CEasyXMLNode& e) { e.SetTextValue(1099511627776LL); }, L"1099511627776"},
        {[](CEasyXMLNode& e) { e.SetTextValue(std::string("caf\xc3\xa9")); }, L"caf\u00e9"},
        {[](CEasyXMLNode& e) { e.SetTextValue(std::wstring(L"w")); }, L"w"},
        {[](CEasyXMLNode& e) { e.SetTextValue(L"p"); }, L"p"},
        {[](CEasyXMLNode& e) { e.SetTextValue((const wchar_t*)nullptr); }, L""},
    };
    for (const auto& c : cases)
    {
        // All rows write to the same node, so each one must also replace the text of the row
        // before. The null pointer row follows "p" and so proves that null clears the text.
        c.m_pSet(n);
        std::wstring text;
        EXPECT_TRUE(n.GetTextValue(text));
        EXPECT_EQ(std::wstring(c.m_pszText), text);
    }
}

TEST(EasyXMLText, ReadsTextForms)
{
    CEasyXML doc;
    CEasyXMLNode n = doc.AddRoot(L"r", nullptr);
    // One text is read as four types. The words in the first four rows give true, while "1" does
    // not. Numbers are taken from the leading part of the text, so "12abc" gives 12 and "abc"
    // gives 0. 9000000000 is clamped to 2147483647 for int but fits a long long. "2.5e3" stops at
    // the point as an integer, giving 2, and is 2500 as a double.
    struct
    {
        const wchar_t* m_pszText;
        bool m_bBool;
        int m_iInt;
        long long m_llInt64;
        double m_dDouble;
    } cases[] = {
        {L"yes", true, 0, 0, 0.0},
        {L"Y", true, 0, 0, 0.0},
        {L"true", true, 0, 0, 0.0},
        {L"True", true, 0, 0, 0.0},
        {L"1", false, 1, 1, 1.0},
        {L"", false, 0, 0, 0.0},
        {L"12abc", false, 12, 12, 12.0},
        {L"abc", false, 0, 0, 0.0},
        {L"  -7", false, -7, -7, -7.0},
        {L"9000000000", false, 2147483647, 9000000000LL, 9e9},
        {L"2.5e3", false, 2, 2, 2500.0},
    };
    for (const auto& c : cases)
    {
        n.SetTextValue(c.m_pszText);
        // Starting from the opposite of the expected value makes an output that was never written
        // fail the check. The -1 in the numeric variables does the same, as no row expects it.
        bool b = !c.m_bBool;
        int i = -1;
        long long ll = -1;
        double d = -1;
        // The result says that the node exists, not that its text is a number: these calls return
        // true for "abc" and for the empty text as well.
        EXPECT_TRUE(n.GetTextValue(b));
        EXPECT_TRUE(n.GetTextValue(i));
        EXPECT_TRUE(n.GetTextValue(ll));
        EXPECT_TRUE(n.GetTextValue(d));
        EXPECT_EQ(c.m_bBool, b) << testing::PrintToString(std::wstring(c.m_pszText));
        EXPECT_EQ(c.m_iInt, i) << testing::PrintToString(std::wstring(c.m_pszText));
        EXPECT_EQ(c.m_llInt64, ll) << testing::PrintToString(std::wstring(c.m_pszText));
        EXPECT_DOUBLE_EQ(c.m_dDouble, d) << testing::PrintToString(std::wstring(c.m_pszText));
    }
    // One wide character has to come back as two UTF-8 bytes.
    n.SetTextValue(L"\u00e9");
    std::string utf8;
    EXPECT_TRUE(n.GetTextValue(utf8));
    EXPECT_EQ("\xc3\xa9", utf8);
}

TEST(EasyXMLNamespaces, DeclaresOnOutermostElementOnly)
{
    CEasyXML doc;
    CEasyXMLNode root = doc.AddRoot(L"vuz:Message", URI);
    // Same prefix and same URI as the root, so the declaration there covers this element and its
    // attribute and none is repeated.
    CEasyXMLNode p = root.AppendChild(L"vuz:Parameter", URI);
    p.SetAttributeValue(L"vuz:Text", URI, L"t");
    // The prefix is already bound to another URI at the root, so this element needs a declaration
    // of its own that overrides it.
    CEasyXMLNode o = root.AppendChild(L"vuz:Parameter", OTHER_URI);
    CEasyXML bare;
    bare.AddRoot(L"Plain", nullptr).SetAttributeValue(L"vuz:Text", URI, L"x");
    EXPECT_EQ(L"<vuz:Message xmlns:vuz=\"http://example.org/vuz\"><vuz:Parameter vuz:Text=\"t\"/>"
              L"<vuz:Parameter xmlns:vuz=\"http://example.org/other\"/></vuz:Message>",
              Xml(doc));
    // Giving a URI with an attribute does not declare the prefix: the output has vuz:Text but no
    // xmlns:vuz.
    EXPECT_EQ(L"<Plain vuz:Text=\"x\"/>", Xml(bare));

    std::wstring local, uri;
    // The two-argument form splits the name, giving the part after the prefix and the URI that the
    // prefix resolves to at this element.
    EXPECT_TRUE(o.GetName(local, uri));
    EXPECT_EQ(L"Parameter", local);
    EXPECT_EQ(OTHER_URI, uri);
    // False here means that the element has no namespace. The local name is still delivered, and
    // the URI left over from the previous call is emptied.
    EXPECT_FALSE(bare.GetRoot().GetName(local, uri));
    EXPECT_EQ(L"Plain", local);
    EXPECT_EQ(L"", uri);

    CNamespacesPrefixesMap all;
    doc.GetNamespacePrefixes(all);
    // The map has one entry for each prefix. vuz is declared twice in this document, and the inner
    // declaration wins over the root's.
    EXPECT_EQ(OTHER_URI, all[L"vuz"]);
}

TEST(EasyXMLNamespaces, ChildLookUpByNameAndURI)
{
    CEasyXML doc;
    // Three children share the local name Name: one without a namespace, and two in the same
    // namespace under different prefixes.
    ASSERT_TRUE(doc.LoadFromText(L"<vuz:r xmlns:vuz='http://example.org/vuz'><Name>plain</Name>"
                                 L"<vuz:Name>prefixed</vuz:Name><x:Name xmlns:x='http://example.org/vuz'>x</x:Name></vuz:r>")
                    .IsValid());
    CEasyXMLNode root = doc.GetRoot();
    std::wstring text;
    // With one argument the name is compared as it is written in the document, prefix included, so
    // "Name" and "vuz:Name" find different children.
    EXPECT_TRUE(root.GetChildByName(L"Name").GetTextValue(text));
    EXPECT_EQ(L"plain", text);
    EXPECT_TRUE(root.GetChildByName(L"vuz:Name").GetTextValue(text));
    EXPECT_EQ(L"prefixed", text);
    // With a URI the prefix no longer matters. Both vuz:Name and x:Name match, and the first in
    // document order is returned.
    EXPECT_TRUE(root.GetChildByName(std::wstring(L"Name"), std::wstring(URI)).GetTextValue(text));
    EXPECT_EQ(L"prefixed", text);
    // Names are compared with case.
    EXPECT_FALSE(root.GetChildByName(L"vuz:name").IsValid());
    // The unprefixed child has no namespace: not found, not even with an empty URI.
    EXPECT_FALSE(root.GetChildByName(std::wstring(L"Name"), std::wstring()).IsValid());
    EXPECT_FALSE(root.GetChildByName(std::wstring(L"Name"), std::wstring(OTHER_URI)).IsValid());

    // An unprefixed child takes the default namespace declared on its parent, so here it is found
    // by URI, unlike the plain child above.
    CEasyXML withDefault;
    ASSERT_TRUE(withDefault.LoadFromText(L"<r xmlns='http://example.org/vuz'><Name>d</Name></r>").IsValid());
    EXPECT_TRUE(withDefault.GetRoot().GetChildByName(std::wstring(L"Name"), std::wstring(URI)).GetTextValue(text));
    EXPECT_EQ(L"d", text);
}

TEST(EasyXMLNamespaces, SetNamespacePrefix)
{
    CEasyXML doc;
    CEasyXMLNode root = doc.AddRoot(L"p:r", URI);
    CEasyXMLNode child = root.AppendChild(L"c", nullptr);
    child.SetNamespacePrefix(L"p:", URI); // resolves already: nothing added
    child.SetNamespacePrefix(L"q:", OTHER_URI);
    // The URI is already reachable through p, but the check is made for the prefix: the empty one
    // is not bound yet, so a default declaration is added. It is written ahead of xmlns:q although
    // it was set later.
    child.SetNamespacePrefix(L"", URI);
    EXPECT_EQ(L"<p:r xmlns:p=\"http://example.org/vuz\"><c xmlns=\"http://example.org/vuz\" "
              L"xmlns:q=\"http://example.org/other\"/></p:r>",
              Xml(doc));
    // The flag adds inherited declarations. The child itself declares the default namespace and q,
    // which makes 2; p comes from the root and makes 3.
    CNamespacesPrefixesMap own, scoped;
    child.GetNamespacePrefixes(own, false);
    child.GetNamespacePrefixes(scoped, true);
    EXPECT_EQ(2u, own.size());
    EXPECT_EQ(3u, scoped.size());
    EXPECT_EQ(URI, scoped[L"p"]);
}

TEST(EasyXMLAttributes, ValuesByNameAndByNamespace)
{
    CEasyXML doc;
    // Size occurs twice, once with a prefix and once without, so that the lookups below must tell
    // the two apart.
    ASSERT_TRUE(doc.LoadFromText(L"<r xmlns='http://example.org/vuz' xmlns:o='http://example.org/other' "
                                 L"o:Size='2.5' Size='7' n='-3' b='Yes' big='9000000000' s='\u00e9'/>")
                    .IsValid());
    CEasyXMLNode r = doc.GetRoot();
    std::wstring w;
    int i = 0;
    bool b = false;
    long long ll = 0;
    double d = 0;
    std::string s;
    EXPECT_TRUE(r.GetAttributeValue(L"n", i));
    EXPECT_EQ(-3, i);
    EXPECT_TRUE(r.GetAttributeValue(L"b", b));
    EXPECT_TRUE(b);
    EXPECT_TRUE(r.GetAttributeValue(L"big", ll));
    EXPECT_EQ(9000000000LL, ll);
    EXPECT_TRUE(r.GetAttributeValue(L"o:Size", d));
    EXPECT_EQ(2.5, d);
    EXPECT_TRUE(r.GetAttributeValue(L"s", s));
    EXPECT_EQ("\xc3\xa9", s);
    EXPECT_FALSE(r.GetAttributeValue(L"missing", w));

    EXPECT_TRUE(r.GetAttributeValue(std::wstring(L"Size"), std::wstring(OTHER_URI), w));
    EXPECT_EQ(L"2.5", w);
    // An attribute without a prefix is matched through the default namespace in scope, so the
    // root's xmlns leads to Size='7'.
    EXPECT_TRUE(r.GetAttributeValue(std::wstring(L"Size"), std::wstring(URI), w));
    EXPECT_EQ(L"7", w);
    // d still holds 2.5 from the lookup by prefixed name. Clearing it lets the next check prove
    // that the value was written again.
    d = 0;
    EXPECT_TRUE(r.GetAttributeValue(std::wstring(L"Size"), std::wstring(OTHER_URI), d));
    EXPECT_EQ(2.5, d);
    EXPECT_FALSE(r.GetAttributeValue(std::wstring(L"Size"), std::wstring(L"http://none"), w));

    CEasyXMLNode c = r.AppendChild(L"c", nullptr);
    c.SetAttributeValue(L"a", nullptr, 1);
    c.SetAttributeValue(L"b", nullptr, true);
    c.SetAttributeValue(L"c", nullptr, 0.5);
    c.SetAttributeValue(L"d", nullptr, 5000000000LL);
    c.SetAttributeValue(L"e", nullptr, "caf\xc3\xa9");
    c.SetAttributeValue(L"f", nullptr, std::string("<&>"));
    c.SetAttributeValue(L"g", nullptr, std::wstring(L"'\""));
    c.SetAttributeValue(L"a", nullptr, 2); // replaces
    c.SetAttributeValue(L"xmlns:z", nullptr, L"u");
    std::wstring all, noNS;
    // Both texts start with a space, so they can be put directly after an element name. The second
    // form leaves out xmlns:z, although it was set like an ordinary attribute.
    EXPECT_TRUE(c.GetAttributesText(all));
    EXPECT_TRUE(c.GetAttributesTextWithoutNS(noNS));
    EXPECT_EQ(L" a=\"2\" b=\"True\" c=\"0.5\" d=\"5000000000\" e=\"caf\u00e9\" f=\"&lt;&amp;&gt;\" "
              L"g=\"&apos;&quot;\" xmlns:z=\"u\"",
              all);
    EXPECT_EQ(L" a=\"2\" b=\"True\" c=\"0.5\" d=\"5000000000\" e=\"caf\u00e9\" f=\"&lt;&amp;&gt;\" "
              L"g=\"&apos;&quot;\"",
              noNS);

    // Reading a stored attribute text back: present attributes keep their values.
    CEasyXMLNode e = r.AppendChild(L"e", nullptr);
    // Set before the text is read in, which carries a="2", to show which of the two values stays.
    e.SetAttributeValue(L"a", nullptr, L"old");
    EXPECT_FALSE(e.SetAttributesFromText(all)); // a plain list has no end mark
    EXPECT_TRUE(e.GetAttributeValue(L"a", w));
    EXPECT_EQ(L"old", w);
    // The false result above does not undo anything: attributes read before the end of the text
    // are kept, with their entities decoded.
    EXPECT_TRUE(e.GetAttributeValue(L"g", w));
    EXPECT_EQ(L"'\"", w);
    EXPECT_TRUE(e.SetAttributesFromText(L" h='1'/>"));
    // The text breaks off inside the second attribute. The call fails, but i, which was complete,
    // is stored.
    EXPECT_FALSE(e.SetAttributesFromText(L" i='1' j"));
    EXPECT_TRUE(e.GetAttributeValue(L"i", w));
}

TEST(EasyXMLStructure, RemoveChildrenKeepsSiblingNavigation)
{
    CEasyXML doc;
    // The two b elements are not adjacent, so removal has to relink the siblings at two separate
    // places.
    CEasyXMLNode r = doc.LoadFromText(L"<r><a/><b/><c/><b/><d/></r>");
    ASSERT_TRUE(r.IsValid());
    r.RemoveChildrenByName(L"b");
    std::wstring names, name;
    // Walks the sibling links themselves, so a link still pointing to a removed node would show in
    // the collected names. The result of GetName is ignored because it is false for elements
    // without a namespace.
    for (CEasyXMLNode n = r.GetFirstChild(); n.IsValid(); n = n.GetNextSibling())
    {
        n.GetName(name);
        names += name;
    }
    EXPECT_EQ(L"acd", names);
    EXPECT_EQ(L"<r><a/><c/><d/></r>", Xml(doc));
}

TEST(EasyXMLStructure, SyncChildCreatesOnlyWhenAsked)
{
    CEasyXML doc;
    CEasyXMLNode r = doc.AddRoot(L"vuz:r", URI);
    EXPECT_FALSE(r.SyncChild(L"vuz:c", URI, false).IsValid());
    CEasyXMLNode c = r.SyncChild(L"vuz:c", URI, true);
    EXPECT_TRUE(c.IsValid());
    // Must find the child created just before. A second creation would show as two vuz:c elements
    // in the output.
    CEasyXMLNode again = r.SyncChild(L"vuz:c", URI, true);
    again.SetTextValue(1);
    EXPECT_EQ(L"<vuz:r xmlns:vuz=\"http://example.org/vuz\"><vuz:c>1</vuz:c></vuz:r>", Xml(doc));

    // The names of the first four children give the length of the literal, and each literal must
    // arrive complete and without its terminator.
    r.SetChildValue(L"vuz:Three", URI, L"abc");
    r.SetChildValue(L"vuz:Four", URI, L"abcd");
    r.SetChildValue(L"vuz:Five", URI, L"abcde");
    r.SetChildValue(L"vuz:Eight", URI, L"abcdefgh");
    r.SetChildValue(L"vuz:Int", URI, 42);
    r.SetChildValue(L"vuz:Utf8", URI, std::string("\xc3\xa9"));
    r.SetChildValue(L"vuz:Wide", URI, std::wstring(L"w"));
    r.SetChildValue(L"vuz:Int", URI, 43); // the existing child receives it
    EXPECT_EQ(L"<vuz:r xmlns:vuz=\"http://example.org/vuz\"><vuz:c>1</vuz:c><vuz:Three>abc</vuz:Three>"
              L"<vuz:Four>abcd</vuz:Four><vuz:Five>abcde</vuz:Five><vuz:Eight>abcdefgh</vuz:Eight>"
              L"<vuz:Int>43</vuz:Int><vuz:Utf8>\u00e9</vuz:Utf8><vuz:Wide>w</vuz:Wide></vuz:r>",
              Xml(doc));
    std::wstring text;
    EXPECT_TRUE(r.GetChildValue(L"vuz:Eight", text));
    EXPECT_EQ(L"abcdefgh", text);
    // A missing child leaves the output alone, so text keeps the value of the previous read.
    EXPECT_FALSE(r.GetChildValue(L"vuz:None", text));
    EXPECT_EQ(L"abcdefgh", text);
}

TEST(EasyXMLStructure, AppendCopyAndMergeAcrossDocuments)
{
    CEasyXML source;
    CEasyXMLNode s = source.LoadFromText(L"<p:s xmlns:p='u' a='1'><c>t</c></p:s>");
    ASSERT_TRUE(s.IsValid());
    CEasyXML target;
    CEasyXMLNode t = target.AddRoot(L"t", nullptr);
    // The whole subtree is copied into the target document, together with the declaration of its
    // prefix. Later changes to the source must not reach the copy.
    CEasyXMLNode copy = t.AppendChild(s);
    ASSERT_TRUE(copy.IsValid());
    EXPECT_EQ(L"<t><p:s a=\"1\" xmlns:p=\"u\"><c>t</c></p:s></t>", Xml(target));
    s.SetTextValue(L"changed in the source only");
    EXPECT_EQ(L"<t><p:s a=\"1\" xmlns:p=\"u\"><c>t</c></p:s></t>", Xml(target));

    CEasyXML patch;
    CEasyXMLNode m = patch.LoadFromText(L"<x a='2'><c>u</c><d/></x>");
    // The merge ignores that the element names differ and keeps p:s. The attribute a goes from 1
    // to 2, the existing c takes the text u in place of t, and d is added because it has no
    // counterpart.
    EXPECT_TRUE(copy.MergeWith(m));
    EXPECT_EQ(L"<t><p:s a=\"2\" xmlns:p=\"u\"><c>u</c><d/></p:s></t>", Xml(target));
    EXPECT_FALSE(copy.MergeWith(CEasyXMLNode()));
}

TEST(EasyXMLDocument, LoadKeepsContentOnFailureAndTracksDeclaration)
{
    CEasyXML doc;
    const char utf8[] = "<r a=\"\xc3\xa9\">\xe2\x82\xac</r>";
    // The narrow overload takes UTF-8 and a length in bytes, here without the terminator.
    CEasyXMLNode root = doc.LoadFromText(utf8, int(std::strlen(utf8)));
    ASSERT_TRUE(root.IsValid());
    std::wstring text;
    root.GetTextValue(text);
    EXPECT_EQ(L"\u20ac", text);
    EXPECT_FALSE(doc.IsXMLHeaderTagEnabled());

    // Three ways to fail: an element that is never closed, and a null pointer with and without a
    // length. The earlier document must survive them all and be written back byte for byte.
    EXPECT_FALSE(doc.LoadFromText("<r>", 3).IsValid());
    EXPECT_FALSE(doc.LoadFromText(nullptr, 5).IsValid());
    EXPECT_FALSE(doc.LoadFromText((const wchar_t*)nullptr).IsValid());
    EXPECT_TRUE(doc.GetRoot().IsValid());
    std::string out;
    doc.GetXML(out);
    EXPECT_EQ(utf8, out);

    // Only the given length is read.
    EXPECT_TRUE(doc.LoadFromText("<a/><b/>", 4).IsValid());
    // A declaration in the loaded text switches the header on for later output.
    EXPECT_TRUE(doc.LoadFromText(L"<?xml version='1.0'?><a/>").IsValid());
    EXPECT_TRUE(doc.IsXMLHeaderTagEnabled());
    doc.EnableXMLHeaderTag(false);
    EXPECT_EQ(L"<a/>", Xml(doc));
    doc.EnableXMLHeaderTag(true);
    // The header is a fixed text and not the one that was loaded, which named no encoding.
    EXPECT_EQ(L"<?xml version='1.0' encoding='UTF-8'?><a/>", Xml(doc));

    // Adding a root to a document that has one replaces it, while the header setting stays.
    CEasyXMLNode replaced = doc.AddRoot(L"b", nullptr);
    EXPECT_TRUE(replaced.IsValid());
    EXPECT_EQ(L"<?xml version='1.0' encoding='UTF-8'?><b/>", Xml(doc));
}

TEST(EasyXMLDocument, GetXMLIntoBufferWritesWholeCharactersOnly)
{
    CEasyXML doc;
    doc.AddRoot(L"r", nullptr).SetTextValue(L"\u20ac"); // <r>€</r>: 3 + 3 + 4 bytes
    char buffer[16];
    // The written count leaves out the terminator. With 5 bytes, "<r>" takes 3 and the euro sign
    // needs 3 more where 2 are left, so output stops at 3. With 10 the text fits exactly and there
    // is no room for a terminator; with 11 there is.
    struct
    {
        int m_iSize;
        int m_iWritten;
    } cases[] = {{16, 10}, {11, 10}, {10, 10}, {9, 9}, {6, 6}, {5, 3}, {4, 3}, {3, 3}, {1, 1}, {0, 0}};
    for (const auto& c : cases)
    {
        std::memset(buffer, 'Z', sizeof(buffer));
        int written = doc.GetXML(buffer, c.m_iSize);
        EXPECT_EQ(c.m_iWritten, written) << c.m_iSize;
        EXPECT_EQ(0, std::memcmp(buffer, "<r>\xe2\x82\xac</r>", size_t(written)));
        if (written < c.m_iSize)
        {
            EXPECT_EQ('\0', buffer[written]);
        }
        // Bytes past the stated size must still hold the fill pattern.
        for (int i = c.m_iSize; i < int(sizeof(buffer)); ++i)
            EXPECT_EQ('Z', buffer[i]) << c.m_iSize;
    }
    CEasyXML empty;
    std::memset(buffer, 'Z', sizeof(buffer));
    // Without a root the result is 0 and just the terminator is written.
    EXPECT_EQ(0, empty.GetXML(buffer, 4));
    EXPECT_EQ('\0', buffer[0]);
    EXPECT_EQ('Z', buffer[1]);
}
} // namespace
