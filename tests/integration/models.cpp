// Driver of the card-model integration tests: runs one card operation of one family through the real
// pcsc-lite stack and prints the outcome as one JSON object on stdout.
//
//   integ_models --reader NAME --family FAMILY [--blanks] --op OP
//
// FAMILY picks the card class as the main window's card-type code does: plain (no family), keybox,
// tx615, tx742, tx742m, flashkey1, paycard. Codes are read from stdin, one per line, as UTF-8 text (the
// response of unblock-cr as hex); they are converted to code page 1251 as the dialogs do, wiped after use,
// and never printed.
//
// OP: state | change-pin | change-puk | unblock | unblock-cr | info | export
#include <array>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/DataStore.h"
#include "card/Recognize.h"
#include "card/SupportedCard.h"

namespace {

std::string Json(const std::string& s)
{
    std::string out = "\"";
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", u);
            out += b;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string Hex(const std::uint8_t* data, std::size_t n)
{
    std::string out;
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", data[i]);
        out += b;
    }
    return out;
}

struct TFamily {
    const char* name;
    std::uint8_t cardType;
};
constexpr std::array<TFamily, 7> Families{{{"plain", ctUnknown},
                                           {"keybox", ctKeyboxV2},
                                           {"tx615", ct615},
                                           {"tx742", ct742},
                                           {"tx742m", ct742m},
                                           {"flashkey1", ctFlash1},
                                           {"paycard", ctPay1}}};

// The card-type code of a family name; -1 for a name not in the table.
int CardTypeOf(const std::string& family)
{
    for (const auto& f : Families)
        if (family == f.name)
            return f.cardType;
    return -1;
}

// The program's factory; a code without a family gets the plain card, as the information window does.
std::unique_ptr<TCardWithPin> MakeCard(int type, const std::string& reader, bool blanks)
{
    if (auto card = CreateCardForType(static_cast<std::uint8_t>(type), reader, blanks))
        return card;
    auto plain = std::make_unique<TCardWithPin>();
    plain->SetReader(reader);
    return plain;
}

// One code from stdin in code page 1251; the line buffer is wiped.
std::string ReadCode()
{
    std::string line;
    std::getline(std::cin, line);
    std::string code = Utf8ToCp1251(line);
    WipeBytes(line);
    return code;
}

class Output {
public:
    void Add(const std::string& key, const std::string& rawJson) { FFields.push_back(Json(key) + ": " + rawJson); }
    void Str(const std::string& key, const std::string& value) { Add(key, Json(value)); }
    void Int(const std::string& key, long long value) { Add(key, std::to_string(value)); }
    void Bool(const std::string& key, bool value) { Add(key, value ? "true" : "false"); }
    void Print() const
    {
        std::string out = "{";
        for (std::size_t i = 0; i < FFields.size(); ++i)
            out += (i ? ", " : "") + FFields[i];
        std::cout << out << "}" << std::endl;
    }

private:
    std::vector<std::string> FFields;
};

// The outcome of a code operation: result, status word and the sentence the dialog would show.
void Outcome(Output& out, TCardWithPin& card, bool ok, const char* codeName)
{
    out.Bool("ok", ok);
    out.Int("sw", card.FLastSW);
    out.Str("message", ok ? "" : CardResultMessage(card.FLastSW, codeName));
}

} // namespace

int main(int argc, char** argv)
{
    std::string reader, op;
    int type = 0;
    bool blanks = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--reader" && i + 1 < argc)
            reader = argv[++i];
        else if (a == "--family" && i + 1 < argc) {
            type = CardTypeOf(argv[++i]);
            if (type < 0) {
                std::cerr << "unknown family " << argv[i] << "\n";
                return 2;
            }
        } else if (a == "--op" && i + 1 < argc)
            op = argv[++i];
        else if (a == "--blanks")
            blanks = true;
        else {
            std::cerr << "unknown argument " << a << "\n";
            return 2;
        }
    }

    auto card = MakeCard(type, reader, blanks);
    Output out;
    out.Int("pad", card->PadByte());
    out.Int("response_ref", card->ResponseKeyRef());

    const bool connected = card->ConnectCard();
    out.Bool("connect", connected);
    if (!connected) {
        out.Str("error", card->GetErrorText());
        out.Print();
        return 1;
    }

    if (op == "export") {
        // Outside any transaction, as the archive save calls it.
        TRarDataStore store;
        card->ExportCardData(store);
        std::string entries = "{";
        bool first = true;
        for (const TDataStoreSlot& e : store.Entries()) {
            entries += (first ? "" : ", ") + Json(e.name) + ": " + Json(Hex(e.data.data(), e.data.size()));
            first = false;
        }
        out.Add("entries", entries + "}");
        out.Str("root", store.RootFolder());
        out.Print();
        return 0;
    }

    const bool inTransaction = card->BeginTransaction();
    out.Bool("transaction", inTransaction);
    out.Int("depth", card->TransactionDepth());

    if (op == "info") {
        std::string model, version;
        card->GetModelName(model);
        card->GetTokenVersion(version);
        out.Str("model", model);
        out.Str("version", version);
    }
    if (op == "unblock-cr") {
        // The administrator's response arrives before the challenge is fetched: the test fixed the
        // token's next challenge and computed the response with the rig's helper.
        std::string responseHex = ReadCode();
        std::array<std::uint8_t, 8> response{};
        for (std::size_t i = 0; i < 8 && 2 * i + 1 < responseHex.size(); ++i)
            response[i] = static_cast<std::uint8_t>(std::stoi(responseHex.substr(2 * i, 2), nullptr, 16));
        WipeBytes(responseHex);
        std::string newPin = ReadCode();
        out.Bool("select", card->SelectApplication());
        std::uint8_t challenge[8] = {};
        const bool gotChallenge = card->GetChallenge(challenge);
        out.Bool("challenge_ok", gotChallenge);
        out.Str("challenge", Hex(challenge, 8));
        const bool ok = card->UnblockPinByResponse(response, newPin);
        WipeBytes(response.data(), response.size());
        WipeBytes(newPin);
        Outcome(out, *card, ok, "отклик");
    } else if (op == "change-pin" || op == "change-puk" || op == "unblock") {
        std::string first = ReadCode();
        std::string second = ReadCode();
        out.Bool("select", card->SelectApplication());
        bool ok = false;
        if (op == "change-pin")
            ok = card->ChangePin(first, second);
        else if (op == "change-puk")
            ok = card->ChangePuk(first, second);
        else
            ok = card->UnblockPin(first, second);
        WipeBytes(first);
        WipeBytes(second);
        Outcome(out, *card, ok, op == "change-pin" ? "ПИН-код" : "код разблокировки");
    } else {
        out.Bool("select", card->SelectApplication());
        out.Int("pin_tries", card->GetPinTries());
        out.Int("puk_tries", card->GetPukTries());
        out.Int("cr_tries", card->GetResponseTries());
        if (op == "info") {
            out.Bool("data_area", card->SelectDataArea());
            int version = -7, size = -7, capacity = -7;
            out.Bool("container_ok", card->GetContainerInfo(version, size, capacity));
            out.Int("container_version", version);
            out.Int("container_size", size);
            out.Int("capacity", capacity);
        } else if (op != "state") {
            std::cerr << "unknown operation " << op << "\n";
            card->EndTransaction();
            return 2;
        }
    }
    card->EndTransaction();
    out.Int("depth_after", card->TransactionDepth());
    out.Print();
    return 0;
}
