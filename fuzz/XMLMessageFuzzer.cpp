// Feeds arbitrary bytes to the XML message reader as a buffered frame from a peer: the text up
// to "</vuz:Message>", then the extra data after the next 0x00. Every command found is read
// with its data, written again and read back, which must give the same text; the text is also
// blanked of secrets as it would be for the log. Every other record found (configuration,
// status, rules, maintenance, status extension, devices summary, fences, connection
// parameters, monitor identification) is read and written in each of its forms; the forms
// sent to monitors never carry a password, and a login written, read and written again
// gives the same text. Events and monitor messages are applied to the status, rules, status
// extension and fences read before them in the same message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "DeviceModel/ApplicationConnectionParams.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceRules.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "DeviceModel/CaptureDeviceStatusExtension.h"
#include "DeviceModel/GeoFences.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/CaptureDeviceEvent.h"
#include "Wire/DevicesSummaryMessage.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/MonitorIdentification.h"
#include "Wire/MonitorMessage.h"
#include "Wire/XMLMessageEnvelope.h"

#include "FuzzCheck.h"

namespace
{
using fuzzsupport::Check;

std::string Rewritten(SCaptureDeviceCommand command)
{
    std::string text;
    mu::CreateXMLMessageString(command, text);
    return text;
}
// The text of a message holding what write puts under its root.
template <class TWrite>
std::string Written(TWrite write)
{
    CEasyXML document;
    CEasyXMLNode root = mu::CreateXMLMessage(document);
    write(root);
    std::string text;
    document.GetXML(text);
    return text;
}

void CheckNoPasswordBelow(const CEasyXMLNode& node)
{
    for (CEasyXMLNode child = node.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
    {
        std::wstring name;
        std::wstring value;
        child.GetName(name);
        Check(name != L"vuz:Password" && !child.GetAttributeValue(L"vuz:Password", value));
        CheckNoPasswordBelow(child);
    }
}

void CheckNoPassword(const std::string& text)
{
    CEasyXML document;
    CEasyXMLNode root;
    Check(mu::ParseXMLMessage(document, text.data(), static_cast<int>(text.size()), nullptr, root));
    CheckNoPasswordBelow(root);
}

// One device's records as the earlier elements of the message left them; the events and
// monitor messages that follow are applied to them.
struct SDeviceRecords
{
    CCaptureDeviceStatus m_Status;
    CCaptureDeviceRules m_Rules;
    CCaptureDeviceStatusExtension m_Extension;
    SGeoFences m_Fences;

    void WriteAll()
    {
        Written([&](CEasyXMLNode& root) { m_Status.ToXML(root); });
        Written([&](CEasyXMLNode& root) { m_Rules.ToXML(root); });
        Written([&](CEasyXMLNode& root) { m_Extension.ToXML(root); });
        Written([&](CEasyXMLNode& root) {
            CEasyXMLNode parent = root.AppendChild(L"vuz:Fences", g_wszProductNamespaceURI);
            m_Fences.SyncXML(parent, true);
        });
    }
};

// Reads the record from the element and writes it again in each of its forms.
void ExerciseRecord(CEasyXMLNode& element, const char* extra, int available, SDeviceRecords& device)
{
    std::wstring name;
    element.GetName(name);
    switch (mu::GetDispatchedXMLMessageType(element))
    {
    case XMT_CAPTURE_DEVICE_CONFIG:
    {
        CCaptureDeviceConfiguration config;
        config.FromXML(element);
        Written([&](CEasyXMLNode& root) { config.ToXML(root); });
        Written([&](CEasyXMLNode& root) { config.ToMinConfigXML(root); });
        CheckNoPassword(Written([&](CEasyXMLNode& root) { config.ToMinRemoteXML(root); }));
        return;
    }
    case XMT_CAPTURE_DEVICE_STATUS:
    {
        CCaptureDeviceStatus status;
        status.FromXML(element);
        Written([&](CEasyXMLNode& root) { status.ToXML(root); });
        device.m_Status = status;
        return;
    }
    case XMT_CAPTURE_DEVICE_RULES:
    {
        CCaptureDeviceRules rules;
        rules.FromXML(element);
        Written([&](CEasyXMLNode& root) { rules.ToXML(root); });
        Written([&](CEasyXMLNode& root) { rules.ToConfigXML(root); });
        CheckNoPassword(Written([&](CEasyXMLNode& root) { rules.ToRemoteXML(root); }));
        device.m_Rules = rules;
        return;
    }
    case XMT_MAINTENANCE_MESSAGE:
    {
        SMaintenanceMessage message;
        message.FromXML(element);
        CMemBlockPtr block;
        if (mu::ReadXMLMessageExtraData(message, extra, available, block, nullptr) && message.m_iExtraDataSize > 0)
            Check(message.m_pExtraData == block.GetData() &&
                  std::memcmp(message.m_pExtraData, extra, static_cast<size_t>(message.m_iExtraDataSize)) == 0);
        Written([&](CEasyXMLNode& root) { message.ToXML(root); });
        const char* sendData = nullptr;
        int sendLength = 0;
        std::string sendText;
        CMemBlockPtr sendBlock;
        if (mu::PrepareXMLMessage(message, sendText, sendBlock, &sendData, &sendLength, nullptr))
            Check(sendLength >= static_cast<int>(sendText.size()));
        return;
    }
    case XMT_CAPTURE_DEVICE_STATUS_EXTENSION:
    {
        CCaptureDeviceStatusExtension extension;
        extension.FromXML(element);
        Written([&](CEasyXMLNode& root) { extension.ToXML(root); });
        device.m_Extension = extension;
        return;
    }
    case XMT_CAPTURE_DEVICE_EVENT:
    {
        SCaptureDeviceEvent event;
        event.FromXML(element);
        device.m_Status.ApplyEvent(event);
        device.m_Rules.ApplyEvent(event);
        device.m_Extension.ApplyEvent(event);
        device.m_Fences.ApplyEvent(event);
        device.WriteAll();
        return;
    }
    case XMT_MONITOR_IDENTIFICATION:
    {
        CMonitorIdentification identification;
        identification.FromXML(element);
        std::string text = Written([&](CEasyXMLNode& root) { identification.ToXML(root); });
        CEasyXML again;
        CEasyXMLNode againRoot;
        Check(mu::ParseXMLMessage(again, text.data(), static_cast<int>(text.size()), nullptr, againRoot));
        CEasyXMLNode written = againRoot.GetFirstChild();
        Check(written.IsValid());
        CMonitorIdentification reread;
        reread.FromXML(written);
        // Characters that UTF-8 cannot carry (beyond U+10FFFE, lone surrogates) are dropped
        // on writing: the written text is what must stay the same.
        Check(Written([&](CEasyXMLNode& root) { reread.ToXML(root); }) == text);
        std::string params;
        if (identification.GetDefaultURLParams(params, false))
            Check(params.find("password=") == std::string::npos);
        identification.GetDefaultURLParams(params, true);
        return;
    }
    case XMT_MONITOR_MESSAGE:
    {
        SMonitorMessage message;
        message.FromXML(element);
        device.m_Status.ApplyMonitorMessage(message);
        device.m_Extension.ApplyMonitorMessage(message);
        device.WriteAll();
        return;
    }
    default:
        break;
    }
    if (name == L"vuz:DevicesSummary")
    {
        SDevicesSummaryMessage summary;
        summary.FromXML(element);
        Written([&](CEasyXMLNode& root) { summary.ToXML(root); });
    }
    else if (name == L"vuz:Fences")
    {
        SGeoFences fences;
        fences.SyncXML(element, false);
        device.m_Fences = fences;
        Written([&](CEasyXMLNode& root) {
            CEasyXMLNode parent = root.AppendChild(L"vuz:Fences", g_wszProductNamespaceURI);
            fences.SyncXML(parent, true);
        });
    }
    else if (name == L"vuz:ConnectionParameters")
    {
        SApplicationConnectionParams params;
        params.FromXML(element);
        Written([&](CEasyXMLNode& root) { params.ToXML(root); });
    }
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
    SDeviceRecords device;
    for (CEasyXMLNode child = root.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
    {
        if (mu::GetDispatchedXMLMessageType(child) != XMT_CAPTURE_DEVICE_COMMAND)
        {
            ExerciseRecord(child, extra, available, device);
            continue;
        }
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
