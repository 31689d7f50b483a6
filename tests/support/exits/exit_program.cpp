// External program of the exit tests.
//   exit_program echo ... DATA   writes its last argument to standard output, unchanged
//   exit_program cat FILE        writes the file's content
//   exit_program exit N          exits with N
//   exit_program fds ...         writes the numbers of its open descriptors ("0 1 2")
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  if (strcmp(argv[1], "echo") == 0) {
    if (argc > 2) fputs(argv[argc - 1], stdout);
    return 0;
  }
  if (strcmp(argv[1], "cat") == 0 && argc == 3) {
    FILE *f = fopen(argv[2], "rb");
    if (f == nullptr) return 4;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) fwrite(buf, 1, n, stdout);
    fclose(f);
    return 0;
  }
  if (strcmp(argv[1], "exit") == 0 && argc == 3) return atoi(argv[2]);
  if (strcmp(argv[1], "fds") == 0) {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return 4;
    const int own = dirfd(d);
    int fds[256], n = 0;
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = atoi(e->d_name);
      if (fd != own && n < 256) fds[n++] = fd;
    }
    closedir(d);
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j)
        if (fds[j] < fds[i]) { int t = fds[i]; fds[i] = fds[j]; fds[j] = t; }
    for (int i = 0; i < n; ++i) printf(i ? " %d" : "%d", fds[i]);
    return 0;
  }
  return 2;
}
