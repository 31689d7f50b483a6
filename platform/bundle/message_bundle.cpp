// Message bundle over ICU resource bundles: one root table of key:string entries.
#include "platform/bundle/message_bundle.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unicode/ures.h>
#include <unicode/ustring.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace {

// Finds a bundle folder, opens its root table through ICU and hands out its strings as UTF-8. The
// handle is a Bundle that owns the ICU object from open to close. Lookups on one handle take turns
// through its mutex, but closing does not lock, so it must come after the last lookup has
// returned.
struct Bundle {
    UResourceBundle* res = nullptr;
    std::mutex mutex;
};

// An empty dir means no folder was found; without that test the path would become "/root.res".
bool hasRootRes(const std::string& dir) {
    struct stat st{};
    return !dir.empty() && stat((dir + "/root.res").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// $LVX_BUNDLE_DIR, else <dir of liblumoicu.so>/<bundle>, else $LVX_HOME_DIR/lib/<bundle>.
std::string findBundleDir(const std::string& bundle) {
    // Returned without checking for root.res, and the other places are not tried then. The
    // caller's own hasRootRes turns a wrong folder into LUMOICU_E_NOT_FOUND.
    if (const char* env = getenv("LVX_BUNDLE_DIR"); env && *env) return env;
    Dl_info info{};
    // dladdr maps the address of a function in this library to the file it was loaded from:
    // "/opt/lib/liblumoicu.so" with bundle "msgs" gives "/opt/lib/msgs".
    if (dladdr(reinterpret_cast<void*>(&lumoICU_openResource), &info) && info.dli_fname) {
        std::string lib = info.dli_fname;
        size_t slash = lib.rfind('/');
        std::string dir = (slash == std::string::npos ? std::string(".") : lib.substr(0, slash)) + "/" + bundle;
        if (hasRootRes(dir)) return dir;
    }
    if (const char* home = getenv("LVX_HOME_DIR"); home && *home) {
        std::string dir = std::string(home) + "/lib/" + bundle;
        if (hasRootRes(dir)) return dir;
    }
    return {};
}

void setErr(int32_t* err, int32_t value) {
    if (err) *err = value;
}

}  // namespace

extern "C" LUMOICU_HANDLE lumoICU_openResource(const char* bundle, const char*, const char*, int32_t* err) {
    // A slash is refused so that the name stays a single folder below the searched places.
    if (!bundle || !*bundle || strchr(bundle, '/')) {
        setErr(err, LUMOICU_E_ARG);
        return nullptr;
    }
    std::string dir = findBundleDir(bundle);
    if (!hasRootRes(dir)) {
        setErr(err, LUMOICU_E_NOT_FOUND);
        return nullptr;
    }
    UErrorCode status = U_ZERO_ERROR;
    // A path ending in '/' names the folder itself: <dir>/root.res, no package prefix.
    UResourceBundle* res = ures_openDirect((dir + "/").c_str(), "root", &status);
    if (U_FAILURE(status) || !res) {
        if (res) ures_close(res);
        setErr(err, LUMOICU_E_OPEN);
        return nullptr;
    }
    Bundle* b = new (std::nothrow) Bundle;
    if (!b) {
        // No handle exists to own res yet, so it must be closed here.
        ures_close(res);
        setErr(err, LUMOICU_E_OPEN);
        return nullptr;
    }
    b->res = res;
    setErr(err, LUMOICU_OK);
    return b;
}

extern "C" char* lumoICU_getCharString(LUMOICU_HANDLE h, const char* key, char* buf, int32_t* size, int32_t* err) {
    if (!buf || !size || *size <= 0) {
        setErr(err, LUMOICU_E_ARG);
        return buf;
    }
    // *size carries the room in and the length out. It is saved before being zeroed, so the
    // failures below leave an empty string of length 0.
    int32_t room = *size;
    buf[0] = '\0';
    *size = 0;
    auto* b = static_cast<Bundle*>(h);
    if (!b || !key) {
        setErr(err, b ? LUMOICU_E_ARG : LUMOICU_E_NOT_FOUND);
        return buf;
    }
    std::string text;
    {
        // Held through the conversion too, as u belongs to the ICU bundle; after the block only
        // the copy in text is used.
        std::lock_guard<std::mutex> lock(b->mutex);
        UErrorCode status = U_ZERO_ERROR;
        int32_t len = 0;
        const UChar* u = ures_getStringByKey(b->res, key, &len, &status);
        if (U_FAILURE(status) || !u) {
            setErr(err, LUMOICU_E_NOT_FOUND);
            return buf;
        }
        int32_t need = 0;
        status = U_ZERO_ERROR;
        // Without a buffer this call just counts the bytes and normally sets an overflow status,
        // which is why status is reset before the real conversion.
        u_strToUTF8(nullptr, 0, &need, u, len, &status);
        text.resize(size_t(need));
        status = U_ZERO_ERROR;
        u_strToUTF8(text.data(), need, &need, u, len, &status);
        // The buffer has exactly need bytes, so ICU's warning about the absent terminator is
        // expected.
        if (status != U_STRING_NOT_TERMINATED_WARNING && U_FAILURE(status)) {
            setErr(err, LUMOICU_E_OPEN);
            return buf;
        }
    }
    size_t n = text.size();
    int32_t result = LUMOICU_OK;
    // One byte is kept for the zero. With room 6 and "abcdé" (6 bytes), n starts at 5, inside the
    // two-byte "é", and steps back to 4, giving "abcd".
    if (n > size_t(room - 1)) {
        n = size_t(room - 1);
        // Do not leave half a UTF-8 character at the cut.
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
        result = LUMOICU_E_TRUNCATED;
    }
    memcpy(buf, text.data(), n);
    buf[n] = '\0';
    *size = int32_t(n);
    setErr(err, result);
    return buf;
}

extern "C" int32_t lumoICU_closeResource(LUMOICU_HANDLE h, int32_t* err) {
    auto* b = static_cast<Bundle*>(h);
    if (!b) {
        setErr(err, LUMOICU_E_ARG);
        return LUMOICU_E_ARG;
    }
    // Releases both the ICU object and the wrapper, so the handle must not be used again.
    ures_close(b->res);
    delete b;
    setErr(err, LUMOICU_OK);
    return LUMOICU_OK;
}
