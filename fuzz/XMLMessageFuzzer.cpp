// Feeds arbitrary bytes to the XML message reader as a buffered frame from a peer: the text up
// to "</vuz:Message>", then the extra data after the next 0x00. Every command found is read
// with its data, written again and read back, which must give the same text; the text is also
// blanked of secrets as it would be for the log.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Wire/CaptureDeviceCommand.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{
void Check(bool condition)
{
    if (!condition)
        std::abort();
}

std::string Rewritten(SCaptureDeviceCommand command)
{
    std::string text;
    mu::CreateXMLMessageString(command, text);
    return text;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1 << 20))
        return 0;
    const char* frame = reinterpret_cast<const char*>(data);
    std::string bytes(frame, size);
    size_t end = bytes.find(g_szXMLMessageTerminator);
    int textEnd = static_cast<int>(end == std::string::npos ? size : end + std::strlen(g_szXMLMessageTerminator));

    std::string blanked(frame, static_cast<size_t>(textEnd));
    mu::BlankXMLSecrets(blanked);
    Check(blanked.size() <= static_cast<size_t>(textEnd));

    CEasyXML document;
    CEasyXMLNode root;
    if (!mu::ParseXMLMessage(document, frame, textEnd, nullptr, root))
        return 0;
    const char* extra = nullptr;
    int available = mu::FindXMLMessageExtraData(frame, static_cast<int>(size), textEnd, &extra);
    Check(available >= 0 && available <= static_cast<int>(size));
    for (CEasyXMLNode child = root.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
    {
        if (mu::GetDispatchedXMLMessageType(child) != XMT_CAPTURE_DEVICE_COMMAND)
            continue;
        SCaptureDeviceCommand command;
        command.FromXML(child);
        CMemBlockPtr block;
        if (mu::ReadXMLMessageExtraData(command, extra, available, block, nullptr) && command.m_iExtraDataSize > 0)
            Check(command.m_pExtraData == block.GetData() &&
                  std::memcmp(command.m_pExtraData, extra, static_cast<size_t>(command.m_iExtraDataSize)) == 0);
        command.GetRequiredFeature();
        command.GetRequiredAccessLevelForCommand();
        command.GetFirstMonitorInChain();

        std::string text = Rewritten(command);
        CEasyXML again;
        CEasyXMLNode againRoot;
        Check(mu::ParseXMLMessage(again, text.data(), static_cast<int>(text.size()), nullptr, againRoot));
        CEasyXMLNode element = againRoot.GetFirstChild();
        if (!element.IsValid())
        {
            Check(command.m_ectType == SCaptureDeviceCommand::CT_UNDEFINED);
            continue;
        }
        SCaptureDeviceCommand reread;
        reread.FromXML(element);
        Check(Rewritten(reread) == text);

        const char* sendData = nullptr;
        int sendLength = 0;
        std::string sendText;
        CMemBlockPtr sendBlock;
        if (mu::PrepareXMLMessage(command, sendText, sendBlock, &sendData, &sendLength, nullptr))
            Check(sendLength >= static_cast<int>(sendText.size()));
    }
    return 0;
}
