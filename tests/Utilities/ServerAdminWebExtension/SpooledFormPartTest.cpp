// A form part found in a body that lies in a file, read in pieces, is the part the parser of
// bodies in memory finds: same name, file name and data, whatever the piece size and however
// the delimiters fall across the pieces.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "Data/MultipartFormParser.h"
#include "Runtime/FileTestSupport.h"
#include "ServerAdminWebExtension/SpooledFormPart.h"

namespace
{

const char BOUNDARY[] = "b0uNd";

std::string Part(const std::string& name, const std::string& fileName, const std::string& data)
{
    std::string disposition = "Content-Disposition: form-data; name=\"" + name + "\"";
    if (!fileName.empty())
        disposition += "; filename=\"" + fileName + "\"";
    return std::string("--") + BOUNDARY + "\r\n" + disposition + "\r\nContent-Type: application/octet-stream\r\n\r\n" +
           data + "\r\n";
}

std::string Closing()
{
    return std::string("--") + BOUNDARY + "--\r\n";
}

// The part as found in the file (empty name when none was found).
SSpooledFormPart FindInFile(const filetest::CScratchFolder& folder, const std::string& body, const std::string& name,
                            int piece, std::string& data)
{
    SSpooledFormPart part;
    data.clear();
    EXPECT_TRUE(folder.WriteFile("body", body));
    int descriptor = open(folder.Path("body").c_str(), O_RDONLY);
    EXPECT_GE(descriptor, 0);
    if (SSpooledFormPart::Find(descriptor, static_cast<long long>(body.size()), BOUNDARY, name, part, piece))
        data = body.substr(static_cast<size_t>(part.m_llDataOffset), static_cast<size_t>(part.m_llDataLength));
    else
        part = SSpooledFormPart();
    close(descriptor);
    return part;
}

} // namespace

TEST(SpooledFormPart, FindsThePartTheMemoryParserFinds)
{
    filetest::CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    // Data that hold most of a delimiter, and a field before the file.
    const std::string tricky = std::string("x\r\n--b0uN") + std::string(200, 'q') + "\r\n--b0u" + std::string(70, '-');
    const std::string bodies[] = {
        Part("file", "a.ldr", "hello") + Closing(),
        Part("note", "", "first") + Part("file", "C:\\dir\\b.ldr", tricky) + Closing(),
        Part("file", "empty.ldr", "") + Closing(),
        Part("other", "x.ldr", "1") + Closing(),
        Part("file", "cut.ldr", "no closing delimiter"),
        "--" + std::string(BOUNDARY) + "--\r\n",
        "not a multipart body at all",
    };
    for (const std::string& body : bodies)
    {
        CMultipartFormParser parser;
        bool parsed = parser.FromBuffer(body.data(), static_cast<int>(body.size()), BOUNDARY);
        const SFormPart* expected = parsed ? parser.FindPartByName("file") : nullptr;
        for (int piece : {16, 17, 31, 64, 65536})
        {
            SCOPED_TRACE(body.substr(0, 60) + " piece " + std::to_string(piece));
            std::string data;
            SSpooledFormPart found = FindInFile(folder, body, "file", piece, data);
            if (!expected)
            {
                EXPECT_TRUE(found.m_sName.empty());
                continue;
            }
            EXPECT_EQ("file", found.m_sName);
            EXPECT_EQ(expected->m_sFileName, found.m_sFileName);
            EXPECT_EQ(std::string(expected->m_pData, static_cast<size_t>(expected->m_iDataLength)), data);
        }
    }
}
