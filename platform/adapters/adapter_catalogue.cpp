// Adapter catalogue: a built-in table of card kinds, extendable from the home directory.
#include "platform/adapters/adapter_catalogue.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// Answers questions about card kinds from one map, keyed by kind number. The first query builds it
// under g_mutex: the built-in entries go in first, then each well-formed line of the home file
// adds or replaces an entry. All lookups take the same lock and read the same map until
// AdptTestReloadTable drops it, after which the next lookup that needs it builds it again.
struct AdapterEntry {
    std::string name, shortName, library, getFunction, putFunction;
    std::set<int> conditions;
};

using Catalogue = std::map<int, AdapterEntry>;

Catalogue builtIn() {
    return {
        {0, {"File", "FILE", "lvxfile", "", "", {}}},
        {4, {"Echo", "ECHO", "", "", "", {}}},
        {5, {"Database", "DB", "", "", "", {}}},
        {6, {"Application", "APP", "", "", "", {}}},
        {22, {"Calling map", "MAP", "", "", "", {}}},
        {31, {"Stream", "STREAM", "", "", "", {ADPT_COND_RMSERVED}}},
        // Exit-library adapter: a local file read and written by liblvxfile.so.
        {101, {"Local file", "LFILE", "lvxfile", "FileGet", "FilePut", {ADPT_COND_FILEEVENTS}}},
        // Adapters served through platform objects and the resource manager.
        {102, {"HTTP", "HTTP", "", "", "", {ADPT_COND_RMSERVED}}},
        {103, {"Directory", "DIR", "", "", "", {ADPT_COND_RMSERVED, ADPT_COND_SPANS, ADPT_COND_KEYTEXT}}},
    };
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Empty fields are kept, so "a||b" gives three parts and an empty string gives one empty part.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        parts.push_back(trim(s.substr(start, p == std::string::npos ? std::string::npos : p - start)));
        if (p == std::string::npos) return parts;
        start = p + 1;
    }
}

// Accepts plain digits only. The limit of five characters keeps atoi from overflowing before the
// range check: "70000" converts, then fails against a max of 65535.
bool parseNumber(const std::string& s, int max, int* out) {
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    *out = atoi(s.c_str());
    return *out <= max;
}

// <home>/config/adapters.txt: "type|name|short|library|get|put|conditions" a line; a
// malformed line is skipped (the rest of the file still counts).
void addHomeFile(Catalogue& c) {
    const char* home = getenv("LVX_HOME_DIR");
    // An empty variable counts as unset. With neither one set, the table stays as built in.
    if (!home || !*home) home = getenv("GALV_HOME_DIR");
    if (!home || !*home) return;
    std::ifstream in(std::string(home) + "/config/adapters.txt");
    for (std::string raw; std::getline(in, raw);) {
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#') continue;
        auto f = split(line, '|');
        int type;
        // Three fields are enough: "104|Queue|Q" is accepted. The short name may be empty, the
        // display name may not.
        if (f.size() < 3 || f.size() > 7 || !parseNumber(f[0], 65535, &type) || f[1].empty()) continue;
        // Pads the missing fields with empty strings, so the indexes up to f[6] below exist.
        f.resize(7);
        AdapterEntry e{f[1], f[2], f[3], f[4], f[5], {}};
        bool ok = true;
        // Tested before splitting, because split would turn the empty field into one empty part,
        // which parseNumber rejects.
        if (!f[6].empty()) {
            for (const auto& cond : split(f[6], ',')) {
                int n;
                // One bad condition drops the whole line; "6,,7" fails on its empty middle part.
                if (!parseNumber(cond, 255, &n)) ok = false;
                else e.conditions.insert(n);
            }
        }
        // Replaces the entry as a whole: a line for 103 without conditions removes the three
        // built-in ones. The last line for a kind wins.
        if (ok) c[type] = e;
    }
}

std::mutex g_mutex;
Catalogue* g_catalogue = nullptr;

const Catalogue& catalogue() {
    // Caller holds g_mutex.
    if (!g_catalogue) {
        g_catalogue = new Catalogue(builtIn());
        addHomeFile(*g_catalogue);
    }
    // The reference is good only while g_mutex is held, since AdptTestReloadTable deletes the map.
    return *g_catalogue;
}

const std::string* itemText(const AdapterEntry& e, int item) {
    switch (item) {
        case ADPT_ITEM_NAME: return &e.name;
        case ADPT_ITEM_SHORT: return &e.shortName;
        case ADPT_ITEM_LIBRARY: return &e.library;
        case ADPT_ITEM_GETFUNC: return &e.getFunction;
        case ADPT_ITEM_PUTFUNC: return &e.putFunction;
        default: return nullptr;
    }
}

}  // namespace

extern "C" int GetAdptString(char* out, int type, int item, size_t size, int* err) {
    int dummy;
    if (!err) err = &dummy;
    if (!out || size == 0) {
        *err = ADPT_E_ARG;
        return 0;
    }
    // Cleared before the lookup, so the failures below leave an empty string.
    out[0] = '\0';
    std::lock_guard<std::mutex> lock(g_mutex);
    const Catalogue& c = catalogue();
    auto it = c.find(type);
    if (it == c.end()) {
        *err = ADPT_E_UNKNOWN;
        return 0;
    }
    const std::string* text = itemText(it->second, item);
    if (!text) {
        *err = ADPT_E_ARG;
        return 0;
    }
    // The kind exists but has no text for this item, such as the library of kind 4.
    if (text->empty()) {
        *err = ADPT_E_UNKNOWN;
        return 0;
    }
    // Text is not truncated: "File" needs a size of at least 5.
    if (text->size() + 1 > size) {
        *err = ADPT_E_TOOLONG;
        return 0;
    }
    memcpy(out, text->c_str(), text->size() + 1);
    *err = ADPT_OK;
    return 1;
}

extern "C" int GetAdptFromString(const char* name, int item) {
    if (!name || (item != ADPT_ITEM_NAME && item != ADPT_ITEM_SHORT)) return 0;
    std::string wanted = trim(name);
    if (wanted.empty()) return 0;
    std::lock_guard<std::mutex> lock(g_mutex);
    // The map runs in ascending kind order, so the lowest kind wins when two share a name. 0 is
    // also the number of the built-in file kind, so looking up "file" returns the same value as a
    // miss.
    for (const auto& [type, e] : catalogue()) {
        const std::string& text = item == ADPT_ITEM_NAME ? e.name : e.shortName;
        if (!text.empty() && strcasecmp(text.c_str(), wanted.c_str()) == 0) return type;
    }
    return 0;
}

extern "C" int AdptTestCondition(int type, int condition) {
    // Decided before the table is read, so conditions given to these kinds in the home file have
    // no effect.
    if (type == 0 || type == 4 || type == 22) return 0;
    std::lock_guard<std::mutex> lock(g_mutex);
    const Catalogue& c = catalogue();
    auto it = c.find(type);
    return (it != c.end() && it->second.conditions.count(condition)) ? 1 : 0;
}

extern "C" void AdptTestReloadTable(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    delete g_catalogue;
    g_catalogue = nullptr;
}
