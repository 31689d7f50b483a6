// INI reader over libinih: the file is parsed once at open into a case-folded lookup table.
#include "platform/ini/ini_reader.h"

#include <ini.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string fold(const char* s) {
    std::string out = s ? s : "";
    for (char& c : out) c = char(tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

struct IniFile {
    std::map<std::string, std::map<std::string, std::string>> sections;
};

// Feeds libinih one line at a time.  Leading blanks are dropped so that an indented key
// is never taken as the continuation of the previous value, and lines longer than the
// library's fixed line buffer are handed over as a placeholder key that the handler
// replaces by the real line (parsed here), keeping the section they stand in.
struct Feeder {
    std::vector<std::string> lines;
    size_t next = 0;
    std::vector<std::string> longLines;
    IniFile* file = nullptr;
};

constexpr char kLongPrefix[] = "\x01lvxlong";

char* feed(char* str, int num, void* stream) {
    auto* f = static_cast<Feeder*>(stream);
    if (f->next >= f->lines.size() || num < 32) return nullptr;
    std::string line = f->lines[f->next++];
    size_t b = line.find_first_not_of(" \t");
    line = b == std::string::npos ? std::string() : line.substr(b);
    // A key of the file's own that holds the placeholder prefix would be taken for a placeholder
    // (with an index of its choosing): such a line goes the placeholder way as well.
    bool forged = line.find(kLongPrefix) != std::string::npos && line[0] != '[' && line[0] != ';' && line[0] != '#';
    if (line.size() + 2 > size_t(num) || forged) {
        if (line[0] == ';' || line[0] == '#') {
            line.clear();
        } else if (line[0] == '[') {
            line = "[\x01invalid]";  // keys after an unusable header belong to no real section
        } else {
            line = kLongPrefix + std::to_string(f->longLines.size()) + "=";
            f->longLines.push_back(f->lines[f->next - 1]);
        }
    }
    line += '\n';
    memcpy(str, line.data(), line.size() + 1);
    return str;
}

int handler(void* user, const char* section, const char* name, const char* value) {
    auto* f = static_cast<Feeder*>(user);
    std::string key = name ? name : "";
    std::string val = value ? value : "";
    if (key.compare(0, sizeof kLongPrefix - 1, kLongPrefix) == 0) {
        unsigned long index = strtoul(key.c_str() + sizeof kLongPrefix - 1, nullptr, 10);
        if (index >= f->longLines.size()) return 0;
        const std::string& raw = f->longLines[index];
        size_t eq = raw.find_first_of("=:");
        if (eq == std::string::npos) return 0;
        key = trim(raw.substr(0, eq));
        val = raw.substr(eq + 1);
        size_t c = val.find(" ;");
        if (c == std::string::npos) c = val.find("\t;");
        if (c != std::string::npos) val.erase(c);
        val = trim(val);
    }
    f->file->sections[fold(section)][fold(key.c_str())] = val;
    return 1;
}

const std::string* lookup(LVXINI h, const char* section, const char* key) {
    if (!h || !section || !key) return nullptr;
    auto* file = static_cast<IniFile*>(h);
    auto s = file->sections.find(fold(trim(section).c_str()));
    if (s == file->sections.end()) return nullptr;
    auto k = s->second.find(fold(trim(key).c_str()));
    return k == s->second.end() ? nullptr : &k->second;
}

}  // namespace

extern "C" LVXINI myOpenPrivateProfile(const char* path, void*, size_t) {
    if (!path || !*path) return nullptr;
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    try {
        std::unique_ptr<IniFile> file(new IniFile);
        Feeder feeder;
        feeder.file = file.get();
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            feeder.lines.push_back(line);
        }
        if (in.bad()) return nullptr;
        // A malformed line is skipped by the parser; everything else stays readable.
        if (ini_parse_stream(feed, &feeder, handler, &feeder) < 0) return nullptr;
        return file.release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

extern "C" int myGetPrivateProfileInt(const char* section, const char* key, int def, LVXINI h) {
    const std::string* v = lookup(h, section, key);
    if (!v) return def;
    errno = 0;
    long n = strtol(v->c_str(), nullptr, 10);
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return int(n);
}

extern "C" size_t myGetPrivateProfileString(const char* section, const char* key, const char* def, char* out,
                                            size_t size, LVXINI h) {
    if (!out || size == 0) return 0;
    const std::string* v = lookup(h, section, key);
    const char* text = v ? v->c_str() : (def ? def : "");
    size_t n = strlen(text);
    if (n > size - 1) n = size - 1;
    memmove(out, text, n);  // def may alias out
    out[n] = '\0';
    return n;
}

extern "C" void myClosePrivateProfile(LVXINI h) { delete static_cast<IniFile*>(h); }
