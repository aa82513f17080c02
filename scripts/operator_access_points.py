#!/usr/bin/env python3
"""Writes the operator access point table of the connection settings record.

Usage: operator_access_points.py <serviceproviders.xml> <output.cpp>

The table maps IMSI prefixes (mobile country code and network code) to the operator name, the
access point name, the user name and the password of the operator's internet access point.
Lookups take the first row whose prefix begins the IMSI, so the order of the rows matters: the
fixed rows below come first, then one row per network of every GSM provider of the mobile
broadband provider list, in the list's order. A provider's access point is its first one used
for the internet, else its first one without a stated use; without either the access point
name is empty.
"""

import sys
import xml.etree.ElementTree as ET

# Rows that stand first and in this order; None is a row without a password text.
FIXED_ROWS = [
    ("28967", "Aquafon", "internet", "", ""),
    ("40503", "Reliance", "rcomwap", "", ""),
] + [
    ("40503%d" % digit, "TATA DOCOMO", "TATA.DOCOMO.INTERNET", "", "") for digit in range(10)
] + [
    ("21201", "Vala", "vala900-int", "", ""),
    ("34020", "Digicel", "", "", None),
]


def text_of(element, name):
    value = element.findtext(name) if element is not None else None
    return (value or "").strip()


def internet_access_point(gsm):
    access_points = gsm.findall("apn")
    for apn in access_points:
        if any(usage.get("type") == "internet" for usage in apn.findall("usage")):
            return apn
    for apn in access_points:
        if not apn.findall("usage"):
            return apn
    return None


def provider_rows(root):
    for country in root.findall("country"):
        for provider in country.findall("provider"):
            gsm = provider.find("gsm")
            if gsm is None:
                continue
            name = text_of(provider, "name")
            apn = internet_access_point(gsm)
            apn_name = (apn.get("value") or "").strip() if apn is not None else ""
            user = text_of(apn, "username")
            password = text_of(apn, "password")
            for network in gsm.findall("network-id"):
                mcc = (network.get("mcc") or "").strip()
                mnc = (network.get("mnc") or "").strip()
                prefix = mcc + mnc
                if not prefix.isdigit() or not 5 <= len(prefix) <= 7:
                    continue
                yield (prefix, name, apn_name, user, password)


def c_string(text):
    if text is None:
        return "nullptr"
    out = []
    for byte in text.encode("utf-8"):
        if 0x20 <= byte < 0x7F and byte not in (0x22, 0x5C, 0x3F):
            out.append(chr(byte))
        else:
            out.append("\\%03o" % byte)
    return '"' + "".join(out) + '"'


def main():
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    root = ET.parse(sys.argv[1]).getroot()
    rows = list(FIXED_ROWS)
    fixed = {(row[0], row[1].casefold()) for row in FIXED_ROWS}
    for row in provider_rows(root):
        if (row[0], row[1].casefold()) in fixed:
            continue
        rows.append(row)

    lines = [
        "// Generated from the mobile broadband provider list by scripts/operator_access_points.py.",
        '#include "DeviceModel/ApplicationConnectionParams.h"',
        "",
        "const SApplicationConnectionParams::SInternetConnectionParameters",
        "    SApplicationConnectionParams::s_gcpInternetConnectionParameters[] = {",
    ]
    for row in rows:
        lines.append("        {" + ", ".join(c_string(value) for value in row) + "},")
    lines += [
        "};",
        "",
        "const int SApplicationConnectionParams::s_iNumInternetConnectionParameters = %d;" % len(rows),
        "",
    ]
    with open(sys.argv[2], "w", encoding="ascii") as output:
        output.write("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
