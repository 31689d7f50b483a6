// liblvxfile.so: exit library of the file kind (FileDelete) and of the local-file adapter
// (FileGet, FilePut).  The file is the block's command text.
#include <lvx/exit_param.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Deletes, reads or writes the one file named by a block's command text. Each entry point first
// gets its path from commandPath and stops if there is none, then works through POSIX calls and
// leaves the outcome in the block: lRC is 0 on success, or -1 with a text in szMessage.
void fail(tagExitParamStruct* b, const char* what, const std::string& path, int error) {
    b->lRC = -1;
    snprintf(b->szMessage, sizeof b->szMessage, "%s %s: %s", what, path.c_str(), strerror(error));
}

// Cuts blanks from both ends but keeps inner ones: " /tmp/a b " gives "/tmp/a b". An empty path is
// reported here, so callers just return on false.
bool commandPath(tagExitParamStruct* b, std::string* path) {
    if (!b) return false;
    const char* cmd = b->pszCommand ? b->pszCommand : "";
    std::string s = cmd;
    size_t first = s.find_first_not_of(" \t");
    size_t last = s.find_last_not_of(" \t\r\n");
    *path = first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
    if (path->empty()) {
        b->lRC = -1;
        snprintf(b->szMessage, sizeof b->szMessage, "no file name given");
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

void FileDelete(tagExitParamStruct* b) {
    std::string path;
    if (!commandPath(b, &path)) return;
    // A file that is already gone counts as deleted.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        fail(b, "cannot delete", path, errno);
        return;
    }
    b->lRC = 0;
}

void FileGet(tagExitParamStruct* b) {
    std::string path;
    if (!commandPath(b, &path)) return;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 0x7FFFFFFF) {
        // Taken before close, which may change errno. A regular file that fails here is over
        // 2147483647 bytes, hence EFBIG.
        int e = fd < 0 ? errno : (S_ISREG(st.st_mode) ? EFBIG : EINVAL);
        if (fd >= 0) close(fd);
        fail(b, "cannot read", path, e);
        return;
    }
    size_t size = size_t(st.st_size);
    // Asks for at least one byte, because malloc(0) may return null and null must mean out of
    // memory here.
    auto* data = static_cast<char*>(malloc(size ? size : 1));
    size_t done = 0;
    // read may deliver less than asked, so it repeats until the size from fstat is reached or the
    // file ends early.
    while (data && done < size) {
        ssize_t r = read(fd, data + done, size - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += size_t(r);
    }
    int e = errno;
    close(fd);
    if (!data || done != size) {
        free(data);
        fail(b, "cannot read", path, data ? e : ENOMEM);
        return;
    }
    // The buffer is not freed here; it leaves with the block, even for an empty file.
    b->pOutData = data;
    b->dwOutLen = uint32_t(size);
    b->lRC = 0;
}

void FilePut(tagExitParamStruct* b) {
    std::string path;
    if (!commandPath(b, &path)) return;
    // Bit 8 of wOnSuccess selects appending; without it the existing content is cut to nothing on
    // open.
    bool append = (b->wOnSuccess & 8) != 0;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
    if (fd < 0) {
        fail(b, "cannot create", path, errno);
        return;
    }
    const char* data = static_cast<const char*>(b->pInData);
    // Null data counts as length 0, which still creates the file.
    size_t done = 0, size = data ? b->dwInLen : 0;
    while (done < size) {
        ssize_t w = write(fd, data + done, size - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += size_t(w);
    }
    int e = errno;
    // close can report a write error that came late. If bytes are already missing, the error saved
    // from the write loop is reported instead.
    if (close(fd) != 0 && done == size) {
        fail(b, "cannot write", path, errno);
        return;
    }
    if (done != size) {
        fail(b, "cannot write", path, e);
        return;
    }
    b->lRC = 0;
}

}  // extern "C"
