// The device image pages that draw: the new-image page with its builder list, the parameters
// form of one builder, the preview and the page that stores a drawn image.

#include <string>

#include "Connections/HTTPReplyWriters.h"
#include "Connections/URLParamsMap.h"
#include "Connections/WebServerExtContext.h"
#include "Data/HTMLEscapes.h"
#include "Data/PNGWriter.h"
#include "DeviceModel/HasLastDeviceStatus.h"
#include "Runtime/FileInterfaces.h"
#include "Runtime/TextConversions.h"
#include "ServerAdminWebExtension/ServerAdminPages.h"
#include "UserAreaWebExtension/ImageBuildBank.h"
#include "UserAreaWebExtension/ImageBuilder.h"
#include "UserAreaWebExtension/UserAreaHub.h"
#include "UserAreaWebExtension/UserAreaSessionContext.h"
#include "UserAreaWebExtension/UserAreaWebExtension.h"
#include "UserAreaWebExtension/UserDeviceImagePages.h"
#include "UserAreaWebExtension/UserDeviceImageStore.h"

namespace
{
const char HTML_HEAD[] = "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>";
const char INVALID_IMAGE_NAME[] = "Invalid image name.";
const char MISSING_DEVICE[] = "Missing device identifier.";

// A drawn picture kept in memory.
class CStringFileWriter : public IFileWriter
{
public:
    // Successive writes are appended, so the picture builds up in order across calls. A negative
    // size is refused before the cast, which would turn it into a huge unsigned length.
    int Write(const void* data, int size) override
    {
        if (size < 0)
            return -1;
        m_sBytes.append(static_cast<const char*>(data), static_cast<size_t>(size));
        return size;
    }
    bool Flush() override { return true; }

    std::string m_sBytes;
};

// Going through an integer means that just digits reach the redirect address, whatever the request
// held: "40" stays "40" and "-5" becomes "0".
std::string PageStart(const std::string& text)
{
    int from = mu::StringToInt(text);
    return std::to_string(from < 0 ? 0 : from);
}

// The builder the "name" parameter names; null when none.
IImageBuilder* NamedBuilder(const CImageBuildBank& bank, const CURLParamsMap& parameters)
{
    std::string name;
    if (!parameters.GetParam("name", name))
        return nullptr;
    // The result points into the caller's bank, so the bank has to be declared before it and stay
    // alive while the builder is used.
    return bank.GetImageBuilderByName(name.c_str());
}

// The request's user, without asking the browser to log in.
const std::wstring& QuietUser(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                              IWebServerExtContext* context)
{
    return extension->IdentifyUser(session, context);
}
} // namespace

// Builds the whole page as one string: the upload form for a ready PNG, then the builder list with
// its preview. The builder's own fields are not part of this page; the script fetches them from
// ImageParametersTable when a builder is chosen.
bool NewImage(CUserAreaWebExtension* extension, CUserAreaSessionContext* session, IWebServerExtContext* context,
              const std::string&, const CURLParamsMap& parameters, bool)
{
    std::string devid;
    if (!parameters.GetParam("devid", devid))
        return WriteHTMLTextError(context, MISSING_DEVICE);
    std::string dispfrom = "0";
    parameters.GetParam("dispfrom", dispfrom);
    // The number serves the name lookup alone. The page carries on the devid text as it was sent,
    // escaped for each place where it appears.
    const int device = mu::StringToInt(devid);
    std::wstring name;
    IHasLastDeviceStatus* names = extension->GetDeviceStatusRetriever();
    std::string shownName;
    if (names && names->GetLastDeviceName(device, name))
        shownName = mu::HTMLText(name);
    else
        shownName = "Device " + mu::HTMLText(devid);

    // The script's refreshImage sends every select and input that has an id to the preview. The
    // hidden inputs of the upload form have none, which keeps the token and the device out of the
    // preview's address; an id given to them would add them. Index 0 is the "Select" entry, so an
    // index of 0 or less means no builder. chooseBuilder refreshes the preview after the new
    // fields are in place, because refreshImage reads its values from them. Values go through
    // JavaScriptString inside the script and through HTMLText in the markup.
    std::string html =
        std::string(HTML_HEAD) +
        "<title>New Image</title><script>\n"
        "var devid = '" + mu::JavaScriptString(devid) + "';\n"
        "var dispfrom = '" + mu::JavaScriptString(dispfrom) + "';\n"
        "function shownOption(select) { return select.selectedIndex < 0 ? '' : select.options[select.selectedIndex].text; }\n"
        "function refreshImage() {\n"
        "  var builder = document.getElementById('name');\n"
        "  var preview = document.getElementById('draw_image');\n"
        "  if (builder.selectedIndex <= 0) { preview.src = 'draw_image'; return; }\n"
        "  var pairs = ['name=' + encodeURIComponent(shownOption(builder))];\n"
        "  var selects = document.getElementsByTagName('select');\n"
        "  for (var i = 0; i < selects.length; i++)\n"
        "    if (selects[i].id && selects[i] !== builder)\n"
        "      pairs.push(selects[i].id + '=' + encodeURIComponent(shownOption(selects[i])));\n"
        "  var inputs = document.getElementsByTagName('input');\n"
        "  for (var j = 0; j < inputs.length; j++)\n"
        "    if (inputs[j].id)\n"
        "      pairs.push(inputs[j].id + '=' + encodeURIComponent(inputs[j].value));\n"
        "  preview.src = 'draw_image?' + pairs.join('&');\n"
        "}\n"
        "function chooseBuilder() {\n"
        "  var builder = document.getElementById('name');\n"
        "  var block = document.getElementById('image_params');\n"
        "  if (builder.selectedIndex <= 0) { block.innerHTML = ''; refreshImage(); return; }\n"
        "  var request = new XMLHttpRequest();\n"
        "  request.onload = function() { block.innerHTML = request.responseText; refreshImage(); };\n"
        "  request.open('GET', 'image_params_table?devid=' + encodeURIComponent(devid) + '&dispfrom=' +\n"
        "               encodeURIComponent(dispfrom) + '&name=' + encodeURIComponent(shownOption(builder)));\n"
        "  request.send();\n"
        "}\n"
        "</script></head><body><h1>New Image</h1><p><a href='main_menu'>Main Menu</a></p>"
        "<table border='1'><tr><th>Device ID</th><th>Device Name</th></tr><tr><td>" +
        mu::HTMLText(devid) + "</td><td>" + shownName +
        "</td></tr></table>"
        "<form method='post' action='set_external_device_image_file' enctype='multipart/form-data'>"
        "External image: <input type='hidden' name='devid' value='" + mu::HTMLText(devid) +
        "'/><input type='hidden' name='dispfrom' value='" + mu::HTMLText(dispfrom) +
        "'/><input type='hidden' name='token' value='" +
        mu::HTMLText(CUserAreaWebExtension::GetRequestToken(session, context)) +
        "'/><input type='file' name='file' accept='image/png'/><input type='submit' value='Upload'/></form>"
        "<p>Image name: <select name='name' id='name' onchange='chooseBuilder()'><option>Select</option>";
    CImageBuildBank bank;
    // The script sends the shown text of the option as the builder's name, and the lookup compares
    // it exactly, so the option must show the name unchanged.
    for (int index = 0; index < bank.GetNumberOfBuilders(); ++index)
        html += "<option>" + mu::HTMLText(std::string(bank.GetImageBuilder(index)->GetName())) + "</option>";
    // The preview starts without a name, which DrawImage answers with an empty picture. The
    // image_params block is where the script puts the parameter table.
    html += "</select></p><p><img id='draw_image' src='draw_image'/></p><div id='image_params'></div></body></html>";
    return WriteHTMLPage(context, 200, "OK", html);
}

// Returns a fragment, not a full page: the new-image page inserts it into its image_params block.
// Its fields call refreshImage, which that page defines, so the table depends on being shown
// there.
bool ImageParametersTable(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                          IWebServerExtContext* context, const std::string&, const CURLParamsMap& parameters, bool)
{
    CImageBuildBank bank;
    IImageBuilder* builder = NamedBuilder(bank, parameters);
    if (!builder)
        return WriteHTMLTextError(context, INVALID_IMAGE_NAME);
    std::string devid, dispfrom;
    parameters.GetParam("devid", devid);
    parameters.GetParam("dispfrom", dispfrom);
    const SImageBuildParameterDef* entries = nullptr;
    // The entries are the builder's static table, so they are read here and not freed.
    const int count = builder->GetParametersDef(&entries);

    std::string html = "<table border='1'><tr><th>Parameter Name</th><th>Parameter Value</th></tr>";
    std::string setFields;
    for (int index = 0; index < count; ++index)
    {
        const SImageBuildParameterDef& entry = entries[index];
        const std::string field = mu::HTMLText(ImageBuildFieldName(entry.m_szName));
        const std::string value = mu::HTMLText(std::string(entry.m_szDefaultValue));
        // The name and the id are the same text: the script finds fields by id and sends that id
        // as the parameter name, which SetParameters then looks up.
        const std::string named = " name='" + field + "' id='" + field + "' onchange='refreshImage()'";
        html += "<tr><td>" + mu::HTMLText(std::string(entry.m_szName)) + "</td><td>";
        switch (entry.m_iType)
        {
        case SImageBuildParameterDef::EIBPT_NUMBER:
            html += "<input type='number'" + named + " value='" + value + "'/>";
            break;
        case SImageBuildParameterDef::EIBPT_YES_NO:
        {
            // The first letter alone decides: "yes", "Y" and "true" select yes, while an empty
            // default or any other text selects no.
            bool yes = entry.m_szDefaultValue[0] == 'y' || entry.m_szDefaultValue[0] == 'Y' ||
                       entry.m_szDefaultValue[0] == 't' || entry.m_szDefaultValue[0] == 'T';
            // The text and the value of each option must stay equal, as the preview sends the text
            // and the Set button sends the value.
            html += "<select" + named + "><option value='no'" + std::string(yes ? "" : " selected") +
                    ">no</option><option value='yes'" + std::string(yes ? " selected" : "") + ">yes</option></select>";
            break;
        }
        case SImageBuildParameterDef::EIBPT_COLOR:
            html += "<input type='color'" + named + " value='" + value + "'/>";
            break;
        // Text entries come here, and so does a type number outside the enumeration, so each entry
        // gets a field.
        default:
            html += "<input type='text'" + named + " value='" + value + "'/>";
            break;
        }
        html += "</td></tr>";
        // Adds one more term to a JavaScript expression, not a finished value. For "size" it
        // appends '&size=' and the encoded content of the field with that id, so the browser reads
        // what the user has entered at the moment of the click.
        setFields += "+'&" + mu::JavaScriptString(ImageBuildFieldName(entry.m_szName)) +
                     "='+encodeURIComponent(document.getElementById('" +
                     mu::JavaScriptString(ImageBuildFieldName(entry.m_szName)) + "').value)";
    }
    html += "</table>";
    // Without a device or an identified user the table is still sent, but without the Set button;
    // choosing values and previewing them need no login.
    if (!devid.empty() && !QuietUser(extension, session, context).empty())
    {
        std::string target = "set_device_image?devid=" + mu::URLComponent(devid) +
                             "&dispfrom=" + mu::URLComponent(dispfrom) +
                             "&name=" + mu::URLComponent(std::string(builder->GetName())) + "&token=" +
                             mu::URLComponent(CUserAreaWebExtension::GetRequestToken(session, context));
        // The text is escaped from the inside out: each value for the address, the address for a
        // JavaScript string, and the whole script for the HTML attribute. The browser undoes these
        // in the reverse order, so the order cannot be changed. setFields starts with a plus sign
        // and therefore joins directly onto the closing quote.
        std::string script = "location.href='" + mu::JavaScriptString(target) + "'" + setFields;
        html += "<p><input type='button' value='Set' onclick=\"" + mu::HTMLText(script) + "\"/></p>";
    }
    return WriteHTMLPage(context, 200, "OK", html);
}

// Draws from the request's parameters alone; neither the extension nor the session is used, and
// nothing is stored.
bool DrawImage(CUserAreaWebExtension*, CUserAreaSessionContext*, IWebServerExtContext* context, const std::string&,
               const CURLParamsMap& parameters, bool)
{
    std::string name;
    // A missing or empty name is the normal state before a builder is chosen, so it gets an empty
    // PNG. A name that matches no builder gets the error text instead.
    if (!parameters.GetParam("name", name) || name.empty())
    {
        CStringFileWriter empty;
        CPNGWriter::WriteEmptyPNG(&empty);
        return mu::WriteHttpContent(200, "OK", "image/png", false, empty.m_sBytes.data(),
                                    static_cast<int>(empty.m_sBytes.size()), context);
    }
    CImageBuildBank bank;
    IImageBuilder* builder = bank.GetImageBuilderByName(name.c_str());
    if (!builder)
        return WriteHTMLTextError(context, INVALID_IMAGE_NAME);
    // The parameters have to be set before Draw. Fields absent from the request take the builder's
    // defaults, so a name alone is enough for a picture.
    builder->SetParameters(parameters);
    CStringFileWriter image;
    builder->Draw(&image);
    return mu::WriteHttpContent(200, "OK", "image/png", false, image.m_sBytes.data(),
                                static_cast<int>(image.m_sBytes.size()), context);
}

// Draws the picture again from the address that the Set button made and stores the result for the
// user. The field names are those of the preview, so the same values give the same drawing. The
// token and the device are checked before anything is drawn or written.
bool SetDeviceImage(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                    IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters, bool)
{
    std::string devid;
    if (!parameters.GetParam("devid", devid))
        return WriteHTMLTextError(context, MISSING_DEVICE);
    CImageBuildBank bank;
    IImageBuilder* builder = NamedBuilder(bank, parameters);
    if (!builder)
        return WriteHTMLTextError(context, INVALID_IMAGE_NAME);
    std::string token;
    parameters.GetParam("token", token);
    // After a failed check the handler stops with true and writes no reply of its own; the same
    // holds for the device check that follows.
    if (!extension->CheckRequestToken(session, context, path, token))
        return true;
    if (RefuseImageOfUnseenDevice(extension, session, context, path, mu::StringToInt(devid)))
        return true;
    std::string dispfrom = "0";
    parameters.GetParam("dispfrom", dispfrom);
    builder->SetParameters(parameters);
    CStringFileWriter image;
    builder->Draw(&image);
    // As the list follows either way, a failed write shows as a device without its image.
    std::string error;
    // The image is stored under the session's user name, so the device number from the request
    // picks an image among that user's and not another's.
    extension->GetUserDeviceImageStore()->WriteImage(mu::StringToInt(devid), session->GetUserName(),
                                                     image.m_sBytes.data(), static_cast<int>(image.m_sBytes.size()),
                                                     error);
    // Leads back to the device list at the position the user came from; PageStart reduces dispfrom
    // to a number of at least 0.
    return WriteHTMLRedirectCode(context, 0, "device_images?from=" + PageStart(dispfrom));
}
