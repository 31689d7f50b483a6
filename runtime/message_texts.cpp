/*
 * Keeps one process-wide bundle handle, which must be opened before texts are looked up and is
 * reset to null on closing.
 */
#include "runtime/message_texts.h"

#include "platform/bundle/message_bundle.h"

extern "C" {
void *dih = nullptr;
char szicuBuf[GALV_ICU_BUF_SIZE] = {0};
}

namespace {
// Callers append "\n" or "\n\n" to the returned text in place.
constexpr int32_t kAppendRoom = 2;
} // namespace

extern "C" int init_lumoICU(void)
{
    int32_t err = 0;
    dih = lumoICU_openResource("lumores", "lumores_dat", "", &err);
    return err == 0 ? 1 : 0;
}

extern "C" int close_lumoICU(void)
{
    int32_t err = 0;
    int32_t rc = lumoICU_closeResource(dih, &err);
    dih = nullptr;
    return rc;
}

extern "C" char *GetStringFromResource(int32_t reserved, const char *key, char *buffer, int32_t size)
{
    (void)reserved;
    if (buffer == nullptr || size <= 0)
        return buffer;
    // A size of 2000 offers the lookup 1998; sizes of 3 or less are passed on whole, leaving no
    // room reserved for appending.
    int32_t available = size > kAppendRoom + 1 ? size - kAppendRoom : size;
    int32_t err = 0;
    char *text = lumoICU_getCharString(dih, key, buffer, &available, &err);
    return text != nullptr ? text : buffer;
}
