// rar-keyset: derives an archive key set from a password (and a salt) for the utility's key-set file.
//
//   rar-keyset [--section 1|default] [--salt 16-hex-digits] [--password-file FILE]
//
// The password is the first line of FILE, or of standard input (asked for without echo on a terminal);
// it is never taken from the command line, where other users could see it. Without --salt a random
// salt is drawn. The output is an INI section ready for keysets.ini.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "common/Hex.h"
#include "tools/rar-keyset-derive.h"

namespace {

int Usage(const char* why)
{
    if (why)
        std::cerr << "rar-keyset: " << why << "\n";
    std::cerr << "Использование: rar-keyset [--section 1|default] [--salt 16 шестнадцатеричных цифр]"
                 " [--password-file ФАЙЛ]\n"
                 "Пароль читается из первой строки ФАЙЛА или стандартного ввода.\n";
    return 2;
}

bool ParseSalt(const std::string& hex, std::uint8_t salt[8])
{
    if (hex.size() != 16)
        return false;
    for (int i = 0; i < 8; ++i) {
        unsigned v = 0;
        for (int k = 0; k < 2; ++k) {
            const char c = hex[static_cast<std::size_t>(2 * i + k)];
            int d = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
            if (d < 0)
                return false;
            v = v * 16 + static_cast<unsigned>(d);
        }
        salt[i] = static_cast<std::uint8_t>(v);
    }
    return true;
}

bool ReadPassword(std::istream& in, bool prompt, std::string& password)
{
    termios saved{};
    const bool tty = prompt && ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (tty) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
        std::cerr << "Пароль: " << std::flush;
    }
    const bool ok = static_cast<bool>(std::getline(in, password));
    if (tty) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::cerr << "\n";
    }
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    return ok || !password.empty();
}

} // namespace

int main(int argc, char** argv)
{
    std::string section = "default", saltHex, passwordFile;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc)
                return false;
            into = argv[++i];
            return true;
        };
        if (a == "--section") {
            if (!value(section))
                return Usage("после --section нужно имя набора");
        } else if (a == "--salt") {
            if (!value(saltHex))
                return Usage("после --salt нужна соль");
        } else if (a == "--password-file") {
            if (!value(passwordFile))
                return Usage("после --password-file нужен файл");
        } else if (a == "-h" || a == "--help") {
            Usage(nullptr);
            return 0;
        } else {
            return Usage(("неизвестный параметр " + a).c_str());
        }
    }
    if (section != "1" && section != "default")
        return Usage("набор называется 1 или default");

    std::uint8_t salt[8];
    if (saltHex.empty()) {
        std::random_device rd;
        for (auto& b : salt)
            b = static_cast<std::uint8_t>(rd());
    } else if (!ParseSalt(saltHex, salt)) {
        return Usage("соль: ровно 16 шестнадцатеричных цифр (8 байт)");
    }

    std::string password;
    bool ok;
    if (passwordFile.empty()) {
        ok = ReadPassword(std::cin, true, password);
    } else {
        std::ifstream f(passwordFile);
        if (!f) {
            std::cerr << "rar-keyset: не удалось открыть " << passwordFile << "\n";
            return 1;
        }
        ok = ReadPassword(f, false, password);
    }
    if (!ok || password.empty()) {
        std::cerr << "rar-keyset: пустой пароль\n";
        return 1;
    }
    std::optional<std::vector<std::uint8_t>> units = rarkey::Utf8ToUtf16Le(password);
    if (!units) {
        std::fill(password.begin(), password.end(), '\0');
        std::cerr << "rar-keyset: пароль не в кодировке UTF-8\n";
        return 1;
    }
    // The format holds at most 127 characters; readers that take the password as UTF-8 also stop at 127
    // bytes (63 Cyrillic letters), so a longer one would give a key set no reader opens.
    const std::size_t utf8Bytes = password.size();
    if (units->size() / 2 > rarkey::kMaxPasswordUnits || utf8Bytes > rarkey::kMaxPasswordUnits) {
        std::cerr << "rar-keyset: пароль слишком длинный (" << units->size() / 2 << " знаков, " << utf8Bytes
                  << " байт в UTF-8); допустимо не более " << rarkey::kMaxPasswordUnits << " знаков и "
                  << rarkey::kMaxPasswordUnits << " байт в UTF-8\n";
        std::fill(units->begin(), units->end(), 0);
        std::fill(password.begin(), password.end(), '\0');
        return 1;
    }
    std::fill(password.begin(), password.end(), '\0');
    const std::array<std::uint8_t, 72> set = rarkey::DeriveKeySet(*units, salt);
    std::fill(units->begin(), units->end(), 0);

    std::cout << "[" << section << "]\n"
              << "file_key   = " << HexBytes(set.data(), 16) << "\n"
              << "file_iv    = " << HexBytes(set.data() + 16, 16) << "\n"
              << "header_key = " << HexBytes(set.data() + 32, 16) << "\n"
              << "header_iv  = " << HexBytes(set.data() + 48, 16) << "\n"
              << "salt       = " << HexBytes(set.data() + 64, 8) << "\n";
    return std::cout.good() ? 0 : 1;
}
