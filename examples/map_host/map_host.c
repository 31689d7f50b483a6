/* An example host program: loads a compiled map once and runs it for every text on its command
 * line, passing the text as the map's first input card and printing its first output card.
 *
 *   map_host [--memory] MAP TEXT...
 *
 * --memory reads the map into memory first and loads it from there. Built with the launcher (target
 * map_host); it needs only <lvx/map_host.h> and liblauncher.so. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lvx/map_host.h>

static char* ReadWhole(const char* path, uint32_t* size) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  char* data = NULL;
  size_t used = 0, cap = 0, n;
  char chunk[4096];
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
    if (used + n > cap) {
      cap = (used + n) * 2;
      char* grown = realloc(data, cap);
      if (grown == NULL) break;
      data = grown;
    }
    memcpy(data + used, chunk, n);
    used += n;
  }
  fclose(f);
  *size = (uint32_t)used;
  return data;
}

int main(int argc, char** argv) {
  int arg = 1;
  const int fromMemory = argc > 1 && strcmp(argv[1], "--memory") == 0;
  if (fromMemory) ++arg;
  if (argc - arg < 2) {
    fprintf(stderr, "usage: %s [--memory] MAP TEXT...\n", argv[0]);
    return 2;
  }
  /* The run interface reads its home and temporary directories from the environment. */
  setenv("LVX_HOME_DIR", ".", 0);
  setenv("LVX_TMP_DIR", "/tmp", 0);
  int rc = InitPAPI(NULL);
  if (rc != 0) {
    fprintf(stderr, "InitPAPI failed: %d\n", rc);
    return 1;
  }
  uint32_t size = 0;
  char* image = NULL;
  if (fromMemory && (image = ReadWhole(argv[arg], &size)) == NULL) {
    fprintf(stderr, "cannot read %s\n", argv[arg]);
    return 1;
  }
  EXEOPTS* options = NULL;
  CARDINFO* cards = NULL;
  uint16_t count = 0, error = 0;
  MapSetHandle* set = LoadMapSet(argv[arg], &options, &cards, &count, &error, image, size);
  if (set == NULL) {
    fprintf(stderr, "cannot load %s: error %u\n", argv[arg], error);
    return 1;
  }
  int status = 0;
  for (int i = arg + 1; i < argc; ++i) {
    EchoItem in = {argv[i], (uint32_t)strlen(argv[i]), 1, 0};
    EchoItem out = {NULL, 0, 1, 0};
    EchoDescriptor inputs = {NULL, &in, 1, 0, 0};
    EchoDescriptor outputs = {NULL, &out, 1, 0, 0};
    char message[100];
    uint16_t code = RunMapSet(set, options, cards, count, &inputs, &outputs, message, sizeof message);
    if (code == 0) {
      printf("%.*s\n", (int)out.dwLen, out.pData);
    } else {
      fprintf(stderr, "run failed: %u %s\n", code, message);
      status = 1;
    }
    FreeEchoData(&outputs);
  }
  FreeMapSet(set, options);
  free(image);
  ExitPAPI();
  return status;
}
