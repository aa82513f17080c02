/*
 * Checks how XML trees and documents are saved to and loaded from real files, each test working in
 * a temporary folder of its own. Raw bytes are written or read beside the code under test, so that
 * byte order marks, encodings and NUL characters can be checked exactly. The failure tests capture
 * log lines and check both what is reported and that a file's content stays out of the report.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "Support/ProcessKeepingLogger.h"
#include "Data/EasyXML.h"
#include "Data/VariablesTree.h"

namespace
{
class VariablesTreeFiles : public testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char folder[] = "/tmp/vuz_xml_files_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(folder));
        m_sFolder = folder;
    }
    void TearDown() override
    {
        // rmdir removes only an empty folder, so a test that writes a new file name must add it
        // here. Names a test did not create just make remove fail, which is ignored.
        for (const char* name : {"doc.xml", "nul.xml", "bad.xml", "utf16.xml"})
            std::remove((m_sFolder + "/" + name).c_str());
        rmdir(m_sFolder.c_str());
    }

    std::string Path(const char* name) const { return m_sFolder + "/" + name; }
    // Widens byte by byte, which is right for ASCII only; that is enough for the paths built here.
    static std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

    void WriteBytes(const char* name, const std::string& bytes) const
    {
        // Binary mode and the string's own length keep NUL bytes and line ends as given. The file
        // is closed when the stream leaves scope, before the test loads it.
        std::ofstream out(Path(name), std::ios::binary);
        out << bytes;
    }
    std::string ReadBytes(const char* name) const
    {
        std::ifstream in(Path(name), std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    std::string m_sFolder;
};

TEST_F(VariablesTreeFiles, SavesUtf8WithMarkAndLoadsItBack)
{
    CVariablesTree tree;
    // The input differs from the expected output on purpose: the text stands before the child and
    // xmlns:p before k, but both pairs are written the other way round. The non-ASCII characters
    // become UTF-8, for example U+20AC as e2 82 ac.
    ASSERT_TRUE(tree.FromXML(L"<?xml version='1.0'?><p:a xmlns:p='u' k='\u00e9'>\u20ac<b>1 &amp; 2</b></p:a>"));
    ASSERT_TRUE(tree.ToFile(Wide(Path("doc.xml")).c_str()));
    EXPECT_EQ("\xef\xbb\xbf<?xml version='1.0' encoding='UTF-8'?><p:a k=\"\xc3\xa9\" xmlns:p=\"u\"><b>1 &amp; 2</b>"
              "\xe2\x82\xac</p:a>",
              ReadBytes("doc.xml"));

    CVariablesTree back;
    ASSERT_TRUE(back.FromFile(Wide(Path("doc.xml")).c_str()));
    // Compares the two trees as text, so the reordering done by the first save must not change
    // anything once the file is loaded again.
    std::wstring original, reread;
    tree.ToXML(original);
    back.ToXML(reread);
    EXPECT_EQ(original, reread);

    CEasyXML doc;
    ASSERT_TRUE(doc.LoadFromFile(Wide(Path("doc.xml")).c_str()).IsValid());
    doc.GetRoot().SetTextValue(L"new");
    ASSERT_TRUE(doc.SaveToFile(Wide(Path("doc.xml")).c_str()));
    EXPECT_EQ(ReadBytes("doc.xml").substr(0, 3), "\xef\xbb\xbf");
    EXPECT_NE(std::string::npos, ReadBytes("doc.xml").find("</b>new</p:a>"));
}

TEST_F(VariablesTreeFiles, EmptyDocumentWritesNoFile)
{
    CVariablesTree tree;
    EXPECT_FALSE(tree.ToFile(Wide(Path("doc.xml")).c_str()));
    EXPECT_NE(0, access(Path("doc.xml").c_str(), F_OK));
    CVariablesTree one;
    // This tree has content, so the failure comes from the folder that does not exist and not from
    // an empty document.
    one.AppendNode(L"a", nullptr, nullptr);
    EXPECT_FALSE(one.ToFile(Wide(Path("missing/doc.xml")).c_str()));
}

TEST_F(VariablesTreeFiles, NulCharactersInFilesBecomeSpaces)
{
    // The length is given because the constructor would otherwise stop at the NUL: 3 + 3 + 4 = 10
    // bytes.
    WriteBytes("nul.xml", std::string("<a>x\0y</a>", 10));
    CVariablesTree tree;
    ASSERT_TRUE(tree.FromFile(Wide(Path("nul.xml")).c_str()));
    EXPECT_EQ(L"x y", tree.m_pvstRoot->m_wsText);
}

TEST_F(VariablesTreeFiles, ReadsUtf16Files)
{
    // Two bytes of little-endian mark, then four characters of two bytes each, make 10 bytes in
    // all.
    WriteBytes("utf16.xml", std::string("\xff\xfe<\0a\0/\0>\0", 10));
    CVariablesTree tree;
    ASSERT_TRUE(tree.FromFile(Wide(Path("utf16.xml")).c_str()));
    EXPECT_EQ(L"a", tree.m_pvstRoot->m_wsName);
}

TEST_F(VariablesTreeFiles, MissingFileIsLoggedAndKeepsContent)
{
    testsupport::CProcessKeepingLogger logger;
    CVariablesTree tree;
    ASSERT_TRUE(tree.FromXML(L"<keep/>"));
    EXPECT_FALSE(tree.FromFile(Wide(Path("none.xml")).c_str()));
    // A failed open must leave the earlier tree in place instead of clearing it first.
    EXPECT_EQ(L"keep", tree.m_pvstRoot->m_wsName);
    ASSERT_FALSE(logger.Lines().empty());
    // Looks at the last line only, as the file layer may log its own error before this one.
    EXPECT_EQ("Cannot read XML file \"" + Path("none.xml") + "\"", logger.Lines().back());
    CEasyXML doc;
    EXPECT_FALSE(doc.LoadFromFile(Wide(Path("none.xml")).c_str()).IsValid());
}

TEST_F(VariablesTreeFiles, InvalidFileIsLoggedWithoutItsContent)
{
    WriteBytes("bad.xml", "<Settings>\n  <PasswordDigest>5f4dcc3b5aa765d61d8327deb882cf99</PasswordDigest>\n  <Key>secret</Oops>\n</Settings>");
    testsupport::CProcessKeepingLogger logger;
    CVariablesTree tree;
    EXPECT_FALSE(tree.FromFile(Wide(Path("bad.xml")).c_str()));
    EXPECT_EQ(nullptr, tree.m_pvstRoot);
    ASSERT_EQ(1u, logger.Lines().size());
    const std::string line = logger.Lines()[0];
    // The first two lines take 11 + 68 = 79 characters, and the wrong closing tag follows 13
    // characters into the third. That gives character 92, counted from zero, and column 14,
    // counted from one.
    EXPECT_EQ("Invalid XML file \"" + Path("bad.xml") +
                  "\": 111 characters, unmatched closing tag at line 3, column 14 (character 92)",
              line);
    EXPECT_EQ(std::string::npos, line.find("5f4dcc3b"));
    EXPECT_EQ(std::string::npos, line.find("secret"));

    // A logger that wants errors only gets no warning (the failed open is the file layer's error).
    testsupport::CProcessKeepingLogger errorsOnly(IBaseLogger::SEV_ERROR);
    EXPECT_FALSE(tree.FromFile(Wide(Path("bad.xml")).c_str()));
    EXPECT_FALSE(tree.FromFile(Wide(Path("none.xml")).c_str()));
    // Both messages, for an unreadable and for an invalid file, contain "XML file", so one search
    // covers them. Other errors may appear, and an empty log passes too.
    for (const std::string& other : errorsOnly.Lines())
        EXPECT_EQ(std::string::npos, other.find("XML file")) << other;
}
} // namespace
