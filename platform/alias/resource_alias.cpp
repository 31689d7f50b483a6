// Resource-name aliases: @{name} references in card texts, resolved from an alias file.
#include "platform/alias/resource_alias.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>

namespace {

// Parses an alias file into a global scope and named context scopes, then replaces the references
// in a text by the values found there. Resolving holds the table's lock shared; a reload parses
// into separate content and takes the lock exclusively only to swap it in. Results are built in
// local strings, so the caller's output gets the resolved text only after the references and sizes
// have passed.
constexpr char kMask[] = "********";

struct Entry {
    std::string value;
    bool secret = false;
    int kind = -1;  // -1: the alias leaves the caller's kind alone
};

using Scope = std::map<std::string, Entry>;

struct Content {
    Scope global;
    std::map<std::string, Scope> contexts;
};

// The mutex covers content and file, which a reload replaces. kind and flag are written once, at
// load.
struct Table {
    std::shared_mutex mutex;
    std::string file;
    int kind = 0;
    int flag = 0;
    Content content;
};

// The cast is needed because isalnum is undefined for negative char values.
bool isNameChar(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
}

bool validName(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!isNameChar(c)) return false;
    return true;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Stops at the first malformed line and may leave out half filled, so callers must drop it on any
// result but RESALIAS_OK.
uint16_t parseFile(const std::string& path, Content& out) {
    std::ifstream in(path);
    if (!in) return RESALIAS_E_OPEN;
    Scope* scope = &out.global;
    for (std::string raw; std::getline(in, raw);) {
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            // Also catches a lone "[", so the length size() - 2 below cannot wrap around.
            if (line.back() != ']') return RESALIAS_E_SYNTAX;
            std::string ctx = trim(line.substr(1, line.size() - 2));
            // "[]" and "[*]" switch back to the global scope, and a repeated section continues the
            // earlier one. The pointer stays valid as sections are added, because std::map does
            // not move its elements.
            scope = (ctx.empty() || ctx == "*") ? &out.global : &out.contexts[ctx];
            continue;
        }
        // Only the first '=' separates, so "a=b=c" gives a the value "b=c".
        size_t eq = line.find('=');
        if (eq == std::string::npos) return RESALIAS_E_SYNTAX;
        std::string name = trim(line.substr(0, eq));
        Entry e;
        e.value = trim(line.substr(eq + 1));
        // The star is removed before the kind is split off: "*pw:7=x" defines pw as secret, with
        // kind 7 and value "x".
        if (!name.empty() && name[0] == '*') {
            e.secret = true;
            name = trim(name.substr(1));
        }
        size_t colon = name.find(':');
        if (colon != std::string::npos) {
            std::string k = trim(name.substr(colon + 1));
            name = trim(name.substr(0, colon));
            // At most five digits keeps stoi within int; the check after it keeps the kind within
            // uint16_t.
            if (k.empty() || k.size() > 5 || k.find_first_not_of("0123456789") != std::string::npos) return RESALIAS_E_SYNTAX;
            e.kind = std::stoi(k);
            if (e.kind > 65535) return RESALIAS_E_SYNTAX;
        }
        // A name repeated within a scope takes the later line's entry.
        if (!validName(name)) return RESALIAS_E_SYNTAX;
        (*scope)[name] = std::move(e);
    }
    // getline ends the loop both at end of file and on a read error; bad() tells them apart.
    return in.bad() ? RESALIAS_E_OPEN : RESALIAS_OK;
}

// The scope of a context: an exact match, or a section without '/' matching its base name.
const Scope* contextScope(const Content& c, const char* context) {
    if (!context || !*context) return nullptr;
    auto it = c.contexts.find(context);
    if (it != c.contexts.end()) return &it->second;
    const char* base = strrchr(context, '/');
    base = base ? base + 1 : context;
    // Second try by base name: "/maps/a.sys" also finds the section "[a.sys]". A null result
    // leaves just the global aliases.
    it = c.contexts.find(base);
    return it != c.contexts.end() ? &it->second : nullptr;
}

void setWord(uint16_t* w, uint16_t v) {
    if (w) *w = v;
}

}  // namespace

extern "C" RESALIASTABLE LoadResourceNameAliases(const char* file, int kind, uint16_t* err, int flag) {
    if (!file || !*file) {
        setWord(err, RESALIAS_E_ARG);
        return nullptr;
    }
    Table* t = new (std::nothrow) Table;
    if (!t) {
        setWord(err, RESALIAS_E_NOMEM);
        return nullptr;
    }
    uint16_t rc;
    // Copying and parsing may throw, and an exception must not leave an extern "C" function.
    try {
        t->file = file;
        rc = parseFile(file, t->content);
    } catch (const std::exception&) {
        rc = RESALIAS_E_NOMEM;
    }
    if (rc != RESALIAS_OK) {
        delete t;
        setWord(err, rc);
        return nullptr;
    }
    t->kind = kind;
    t->flag = flag;
    setWord(err, RESALIAS_OK);
    return t;
}

extern "C" int UpdateResourceAliasTable(RESALIASTABLE table, const char* file, uint16_t* err) {
    auto* t = static_cast<Table*>(table);
    if (!t) {
        setWord(err, RESALIAS_E_ARG);
        return RESALIAS_E_ARG;
    }
    uint16_t rc;
    try {
        std::string path;
        {
            std::shared_lock<std::shared_mutex> lock(t->mutex);
            // Copied under the lock because another reload may be replacing t->file.
            path = (file && *file) ? std::string(file) : t->file;
        }
        // Parsed without the lock, so resolving goes on with the old content meanwhile, and a
        // failed parse leaves that content in place.
        Content fresh;
        rc = parseFile(path, fresh);
        if (rc == RESALIAS_OK) {
            std::unique_lock<std::shared_mutex> lock(t->mutex);
            t->content = std::move(fresh);
            // A file given here becomes the default for later reloads.
            t->file = path;
        }
    } catch (const std::exception&) {
        rc = RESALIAS_E_NOMEM;
    }
    setWord(err, rc);
    return rc;
}

extern "C" int FreeResourceAliasTable(RESALIASTABLE table, uint16_t* err) {
    // Takes no lock, so no other call may still be using the table.
    delete static_cast<Table*>(table);
    setWord(err, RESALIAS_OK);
    return RESALIAS_OK;
}

extern "C" int ResolveCommandLineAlias(RESALIASTABLE table, const char* context, const char* in, char* out,
                                       size_t outSize, char* masked, const uint32_t* maskedSize, uint16_t* kind,
                                       uint16_t* fail) {
    size_t maskRoom = (masked && maskedSize) ? *maskedSize : 0;
    if (maskRoom) masked[0] = '\0';
    auto* t = static_cast<Table*>(table);
    if (!t || !in || !out || outSize == 0) {
        setWord(fail, RESALIAS_E_ARG);
        return RESALIAS_E_ARG;
    }
    uint16_t rc = RESALIAS_OK;
    std::string result, display;
    bool resolved = false;
    int newKind = -1;
    try {
        std::shared_lock<std::shared_mutex> lock(t->mutex);
        const Scope* ctx = contextScope(t->content, context);
        for (const char* p = in; *p;) {
            const char* close = nullptr;
            if (p[0] == '@' && p[1] == '{') close = strchr(p + 2, '}');
            std::string name = close ? std::string(p + 2, size_t(close - p - 2)) : std::string();
            // Copies one character and moves on by one, so a reference further inside is still
            // found: in "@{@{x}" the first two characters are copied and @{x} is resolved.
            if (!close || !validName(name)) {  // not a reference: an ordinary character
                result += *p;
                display += *p;
                ++p;
                continue;
            }
            const Entry* e = nullptr;
            if (ctx) {
                auto it = ctx->find(name);
                if (it != ctx->end()) e = &it->second;
            }
            // The global scope is asked only when the context lacks the name, so a context's alias
            // hides a global one.
            if (!e) {
                auto it = t->content.global.find(name);
                if (it != t->content.global.end()) e = &it->second;
            }
            if (!e) {
                rc = RESALIAS_E_UNKNOWN;
                break;
            }
            // The value is not scanned again; a reference inside it stays as plain text.
            result += e->value;
            display += e->secret ? std::string(kMask) : e->value;
            // With several kinds in one text, the last reference that has one decides.
            if (e->kind >= 0) newKind = e->kind;
            resolved = true;
            p = close + 1;
        }
    } catch (const std::exception&) {
        rc = RESALIAS_E_NOMEM;
    }
    if (rc == RESALIAS_OK && result.size() + 1 > outSize) rc = RESALIAS_E_TOOLONG;
    // Checked only when something was resolved, since masked otherwise stays empty. A masked
    // buffer given with size 0 therefore fails here.
    if (rc == RESALIAS_OK && resolved && masked && maskedSize && display.size() + 1 > maskRoom) rc = RESALIAS_E_TOOLONG;
    if (rc != RESALIAS_OK) {
        // Leave the caller's text as it came in.
        if (out != in) {
            // Reads no more than outSize bytes of the input; if its end is not among them, out
            // becomes empty.
            size_t n = strnlen(in, outSize);
            if (n < outSize) memmove(out, in, n + 1);
            else out[0] = '\0';
        }
        setWord(fail, rc);
        return rc;
    }
    if (resolved) {
        memmove(out, result.data(), result.size());
        out[result.size()] = '\0';
        if (maskRoom) {
            memcpy(masked, display.data(), display.size());
            masked[display.size()] = '\0';
        }
        if (newKind >= 0) setWord(kind, uint16_t(newKind));
    } else if (out != in) {
        // Without a reference, result equals the input, so its size plus one also covers the
        // terminating zero.
        memmove(out, in, result.size() + 1);
    }
    setWord(fail, RESALIAS_OK);
    return RESALIAS_OK;
}
