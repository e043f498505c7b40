// Shared set-up of the report tests (unit and window): a family card whose answers a test sets, the
// platform the report is checked against, and the system section that platform gives. No Qt.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "card/SupportedCard.h"
#include "fakes/FakePcsc.h"
#include "fakes/FakePlatform.h"

namespace report_test {

inline constexpr const char* kReader = "Token Reader 0";
inline constexpr const char* kOtherReader = "Virtual PCD 00 01";
inline constexpr const char* kAtr = "3B D5 18 FF 81 91 FE 1F C3 80 73 C8 21 13 09";
inline constexpr const char* kUidCommand = "80 F6 00 00 08";
inline constexpr const char* kUidAnswer = "01 02 03 04 05 06 07 08 90 00";

// A family card whose answers the test sets; the identity and the connection still go through PC/SC.
// Its data export is the plain card's ("card\content.txt").
class TScriptedCard : public TCardWithPin {
public:
    bool selectOk = true;
    int pin = 0x32, puk = 0xAA, cr = 255;
    int cntVersion = 3, cntSize = 4096;
    std::string model = "TX-742 (ГОСТ)";
    std::string tokenVersion = "RX-742F v1.25";
    bool throwInModel = false;

    bool SelectApplication() override
    {
        if (!selectOk) {
            FLastResult = CARD_E_STATUS;
            FLastSW = 0x6A82;
        }
        return selectOk;
    }
    int GetPinTries() override { return pin; }
    int GetPukTries() override { return puk; }
    int GetResponseTries() override { return cr; }
    bool SelectDataArea() override { return true; }
    bool GetContainerInfo(int& version, int& size, int& capacity) override
    {
        version = cntVersion;
        size = cntSize;
        capacity = 100;
        return true;
    }
    void GetModelName(std::string& name) override
    {
        if (throwInModel)
            throw std::runtime_error("Сбой обмена с носителем");
        name = model;
    }
    void GetTokenVersion(std::string& version) override { version = tokenVersion; }
};

// Two readers, a token in the first, a reader version the archive's IFD line shows as 1.2.3.4.
inline void TwoReaders(FakePcsc& pcsc, bool withCard = true)
{
    pcsc.AddReader(kReader);
    pcsc.AddReader(kOtherReader);
    if (withCard)
        pcsc.InsertCard(kReader, kAtr);
    pcsc.SetAttrib(kReader, pcsc::kAttrVendorIfdVersion, 0x01020304);
}

// Three modules found, services in each state, two of the five registry keys present.
inline FakePlatform ReportPlatform()
{
    FakePlatform os;
    os.modules = {{"kmccnt03.dll", 0x0006'0001'1DB1'446Aull},
                  {"Qv742CryptokiD.dll", 0x0002'0000'0000'0000ull},
                  {"qvCspua1.dll", 0x0001'0002'0003'0004ull}};
    os.services = {{"SCardSvr", platform::ServiceState::Running},
                   {"ServiceKmc", platform::ServiceState::NotRunning},
                   {"KmcServices", platform::ServiceState::Unknown}};
    os.registry = {
        {"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Quorvi Tokarix742 v1",
         {{"ATR", platform::REG_BINARY, {0x3B, 0xD5}},
          {"Crypto Provider", platform::REG_SZ, {'Q', 'v', ' ', 0xD0, 0xB0, 0}}}},
        {"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\Notify\\ScCertProp",
         {{"Logon", platform::REG_DWORD, {1, 0, 0, 0}}}},
    };
    return os;
}

// The system section ReportPlatform gives, with these PC/SC readers.
inline std::vector<std::string> SystemSection(const std::vector<std::string>& readers)
{
    std::vector<std::string> l{"", "-------- OS Info --------", "OS Version: 6.1 (x64) Debian GNU/Linux 12 (bookworm)",
                               "Remote Session: NO", "----- PC/SC Devices -----"};
    l.insert(l.end(), readers.begin(), readers.end());
    l.insert(l.end(), {"-------- Modules --------", "kmccnt.dll:          -", "kmccnt03.dll:        6.1.7601.17514",
                       "kmcdll.dll:          -", "Qv742CryptokiD.dll:  2.0.0.0", "QvSW1CryptokiD.dll:  -",
                       "QvC742d1.dll:        -", "QvCngUa1.dll:        -", "qvCspua1.dll:        1.2.3.4",
                       "------- Services --------", "SCardSvr:         running", "CertPropSvc:      not installed",
                       "ServiceKmc:       not running", "KmcServices:      unknown"});
    return l;
}

// A reader with a keypad that changes a code (MODIFY), telling its properties (TLV, as the reader's
// GET_TLV_PROPERTIES answers them) through the control codes a direct connection reaches.
inline void KeypadReader(FakePcsc& pcsc, const std::string& reader, const std::string& propertiesHex)
{
    pcsc.SetControlHandler(reader, [propertiesHex](std::uint32_t code, const fake::Bytes&, fake::Bytes& out) {
        if (code == pcsc::kIoctlGetFeatureRequest)
            out = fake::FromHex("07 04 42 33 00 07  12 04 42 33 00 12");
        else if (code == 0x42330012)
            out = fake::FromHex(propertiesHex);
        else
            return pcsc::kEUnsupportedFeature;
        return pcsc::kSuccess;
    });
}

// The readers' section for readers that tell nothing of themselves (the fake's default).
inline std::vector<std::string> ReaderSection(const std::vector<std::string>& readers)
{
    std::vector<std::string> l{"", "---- Reader Features ----"};
    for (const std::string& reader : readers)
        l.insert(l.end(), {reader, "  Keypad:  verify NO, modify NO", "  Display: NO", "  Length:  min -, max -",
                           "  Vendor:  -", "  Product: -"});
    return l;
}

} // namespace report_test
