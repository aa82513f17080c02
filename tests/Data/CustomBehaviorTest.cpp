/*
 * Checks how a CCustomBehavior loads Custom.xml from a folder and which heading and version a
 * reader then gets. Test documents are built as strings, written to a scratch folder and loaded
 * with LoadFiles; ReadTexts then looks the two texts up below m_exnCustomTextsRoot, with a default
 * for each that is absent. A logger created before the load records what the load reports, which
 * separates a silent missing file from one that fails to parse.
 */
#include "Data/CustomBehavior.h"

#include <gtest/gtest.h>

#include <string>

#include "Runtime/FileTestSupport.h"
#include "Support/ProcessKeepingLogger.h"

namespace
{
const wchar_t kDefaultHeading[] = L"VUZ Server";
const wchar_t kDefaultVersion[] = L"6.5.0.1";

// The texts as the administration site reads them: each falls back to its own default.
struct STexts
{
    // The initializers are the fallback itself: a lookup that finds no element must leave its
    // string untouched for the default to survive.
    std::wstring m_wsHeading = kDefaultHeading;
    std::wstring m_wsVersion = kDefaultVersion;
};

// Also called on objects that loaded nothing, so the chained lookups must tolerate an invalid
// root. An element that is present but empty overwrites its default with an empty string.
STexts ReadTexts(const CCustomBehavior& custom)
{
    STexts texts;
    custom.m_exnCustomTextsRoot.GetChildByName(L"vuz:ApplicationName").GetTextValue(texts.m_wsHeading);
    custom.m_exnCustomTextsRoot.GetChildByName(L"vuz:Version").GetTextValue(texts.m_wsVersion);
    return texts;
}

const char kNamespace[] = "http://www.vuz.example/messaging";

// Inserts the texts unescaped, so a caller must pass valid XML, such as &amp; for an ampersand.
// With prefix "p" the root becomes p:Custom and xmlns:p is bound to the same kNamespace.
std::string Document(const std::string& texts, const std::string& prefix = "vuz")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<" + prefix + ":Custom xmlns:" + prefix + "=\"" +
           kNamespace + "\">" + texts + "</" + prefix + ":Custom>";
}

TEST(CustomBehavior, NewObjectHasNoTexts)
{
    CCustomBehavior custom;
    EXPECT_FALSE(custom.m_bXMLLoaded);
    EXPECT_FALSE(custom.m_exnCustomRoot.IsValid());
    EXPECT_FALSE(custom.m_exnCustomTextsRoot.IsValid());
    STexts texts = ReadTexts(custom);
    EXPECT_EQ(texts.m_wsHeading, kDefaultHeading);
    EXPECT_EQ(texts.m_wsVersion, kDefaultVersion);
}

TEST(CustomBehavior, TextsFromTheFileOrTheirDefaults)
{
    struct SCase
    {
        const char* m_pszLabel;
        std::string m_sFile;
        bool m_bLoaded;
        std::wstring m_wsHeading;
        std::wstring m_wsVersion;
    };
    // Elements are matched by their literal prefixed name, not by namespace: "p" bound to the
    // right URI yields defaults, while vuz bound to urn:x under a Branding root still yields
    // version 3. Only texts inside vuz:CustomTexts count. In the non-ASCII case the literal is
    // split before "d" because a hex escape takes in every hex digit that follows, and \xBCd would
    // be one escape.
    const SCase cases[] = {
        {"both texts",
         Document("<vuz:CustomTexts><vuz:ApplicationName>Fleet Hub</vuz:ApplicationName>"
                  "<vuz:Version>2.1 (Fleet)</vuz:Version></vuz:CustomTexts>"),
         true, L"Fleet Hub", L"2.1 (Fleet)"},
        {"heading only",
         Document("<vuz:CustomTexts><vuz:ApplicationName>Fleet Hub</vuz:ApplicationName></vuz:CustomTexts>"),
         true, L"Fleet Hub", kDefaultVersion},
        {"empty heading",
         Document("<vuz:CustomTexts><vuz:ApplicationName></vuz:ApplicationName></vuz:CustomTexts>"), true,
         L"", kDefaultVersion},
        {"non-ASCII text",
         Document("<vuz:CustomTexts><vuz:ApplicationName>Flottenzentrale S\xC3\xBC" "d &amp; Co</vuz:ApplicationName>"
                  "</vuz:CustomTexts>"),
         true, L"Flottenzentrale S\u00fcd & Co", kDefaultVersion},
        {"other elements are ignored",
         Document("<vuz:Other><vuz:ApplicationName>No</vuz:ApplicationName></vuz:Other>"
                  "<vuz:CustomTexts><vuz:Unknown>x</vuz:Unknown><vuz:Version>9</vuz:Version></vuz:CustomTexts>"),
         true, kDefaultHeading, L"9"},
        {"no texts element", Document("<vuz:ApplicationName>No</vuz:ApplicationName>"), true, kDefaultHeading,
         kDefaultVersion},
        {"another prefix for the same namespace",
         Document("<p:CustomTexts><p:ApplicationName>Fleet Hub</p:ApplicationName></p:CustomTexts>", "p"), true,
         kDefaultHeading, kDefaultVersion},
        {"root of any name",
         "<Branding xmlns:vuz=\"urn:x\"><vuz:CustomTexts><vuz:Version>3</vuz:Version></vuz:CustomTexts></Branding>",
         true, kDefaultHeading, L"3"},
        {"not well formed", "<vuz:Custom><vuz:CustomTexts>", false, kDefaultHeading, kDefaultVersion},
        {"empty file", "", false, kDefaultHeading, kDefaultVersion},
    };
    // Folder, logger and object are new for each case, so neither a loaded text nor a log record
    // carries over to the next.
    for (const auto& c : cases)
    {
        filetest::CScratchFolder folder;
        ASSERT_TRUE(folder.IsValid());
        ASSERT_TRUE(folder.WriteFile("Custom.xml", c.m_sFile));
        testsupport::CProcessKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
        CCustomBehavior custom;
        EXPECT_EQ(custom.LoadFiles(folder.WPath()), c.m_bLoaded) << c.m_pszLabel;
        EXPECT_EQ(custom.m_bXMLLoaded, c.m_bLoaded) << c.m_pszLabel;
        // The root is valid exactly when the load succeeded, even if the document has no texts
        // element.
        EXPECT_EQ(custom.m_exnCustomRoot.IsValid(), c.m_bLoaded) << c.m_pszLabel;
        STexts texts = ReadTexts(custom);
        EXPECT_EQ(texts.m_wsHeading, c.m_wsHeading) << c.m_pszLabel;
        EXPECT_EQ(texts.m_wsVersion, c.m_wsVersion) << c.m_pszLabel;
        // Only a file that cannot be read or parsed leaves a warning.
        EXPECT_EQ(logger.Records().empty(), c.m_bLoaded) << c.m_pszLabel;
        // The expectation above does not end the test when it fails, so this guard keeps index 0
        // within the records; cases that load are expected to have none.
        if (!logger.Records().empty())
        {
            const std::string text = logger.Records()[0].m_sText;
            EXPECT_NE(text.find("Custom.xml"), std::string::npos) << text;
        }
    }
}

TEST(CustomBehavior, FolderWithOrWithoutTrailingSeparator)
{
    filetest::CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    ASSERT_TRUE(folder.WriteFile(
        "Custom.xml",
        Document("<vuz:CustomTexts><vuz:ApplicationName>Fleet Hub</vuz:ApplicationName></vuz:CustomTexts>")));
    const std::wstring folders[] = {folder.WPath(), folder.WPath() + L"/"};
    for (const auto& path : folders)
    {
        // A new object for each path, so the second load cannot pass on texts left by the first.
        CCustomBehavior custom;
        EXPECT_TRUE(custom.LoadFiles(path));
        EXPECT_EQ(ReadTexts(custom).m_wsHeading, L"Fleet Hub");
    }
}

TEST(CustomBehavior, MissingFileIsSilent)
{
    filetest::CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    ASSERT_TRUE(folder.WriteFile("custom.xml", Document("<vuz:CustomTexts/>"))); // the name is case-sensitive
    testsupport::CProcessKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
    CCustomBehavior custom;
    EXPECT_FALSE(custom.LoadFiles(folder.WPath()));
    // Here the folder itself does not exist; this too must return false without a log record, and
    // the repeated failure must leave the object unloaded.
    EXPECT_FALSE(custom.LoadFiles(folder.WPath("missing")));
    EXPECT_FALSE(custom.m_bXMLLoaded);
    EXPECT_FALSE(custom.m_exnCustomTextsRoot.IsValid());
    EXPECT_TRUE(logger.Records().empty());
    EXPECT_EQ(ReadTexts(custom).m_wsHeading, kDefaultHeading);
}
} // namespace
