/* A host program written from <lvx/map_host.h> alone and linked to liblauncher.so only: it loads
 * one map set from a file and one from an image in memory, runs each many times with echo data in
 * and out and compares every byte, runs instances of one set on two threads at once, and checks
 * that card numbers outside the map are refused. Exit status 0 when every check held; each failed
 * check is named on stderr. */
#define _GNU_SOURCE
#include <ctype.h>
#include <ftw.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <lvx/map_host.h>

static int failures = 0;

static int RemoveEntry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st, (void)flag, (void)ftw;
  return remove(path);
}

#define CHECK(cond, ...)                              \
  do {                                                \
    if (!(cond)) {                                    \
      fprintf(stderr, "FAILED %s:%d: ", __FILE__, __LINE__); \
      fprintf(stderr, __VA_ARGS__);                   \
      fputc('\n', stderr);                            \
      ++failures;                                     \
    }                                                 \
  } while (0)

/* Two echo inputs, two echo outputs: output 1 is input 1 upper-cased, output 2 a copy of input 2. */
static const char kMap[] =
    "map hostmap\n"
    "input 1 echo in1\n"
    "input 2 echo in2\n"
    "output 1 echo out1\n"
    "output 2 echo out2\n"
    "transform 1 1 upper\n"
    "copy 2 2\n";

/* Fills buf with n bytes that depend on seed, NULs and blanks included. */
static void Fill(char* buf, size_t n, unsigned seed) {
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    unsigned v = (seed >> 16) % 40u;
    buf[i] = v < 26 ? (char)('a' + v) : v < 30 ? '\0' : v < 35 ? ' ' : (char)('0' + v - 30);
  }
}

/* One run of the set (or of an instance) with data derived from seed; 1 when both outputs are
 * byte-equal to what the map must make of the inputs. */
static int RunOnce(MapSetHandle* set, MapInstance* instance, unsigned seed) {
  char in1[600], in2[600], want1[600];
  size_t n1 = seed % 513u, n2 = (seed * 7u) % 401u + 1u;
  Fill(in1, n1, seed);
  Fill(in2, n2, seed ^ 0x5a5au);
  for (size_t i = 0; i < n1; ++i) want1[i] = (char)toupper((unsigned char)in1[i]);
  EchoItem inItems[2] = {{in1, (uint32_t)n1, 1, 0}, {in2, (uint32_t)n2, 2, 0}};
  EchoItem outItems[2] = {{NULL, 0, 2, 0}, {NULL, 0, 1, 0}};
  EchoDescriptor in = {NULL, inItems, 2, 0, 0};
  EchoDescriptor out = {NULL, outItems, 2, 0, 0};
  char message[100];
  uint16_t rc = instance != NULL
                    ? RunMapInstance(instance, NULL, NULL, NULL, 0, &in, &out, message, sizeof message)
                    : RunMapSet(set, NULL, NULL, 0, &in, &out, message, sizeof message);
  int ok = rc == 0 && outItems[1].dwLen == n1 && outItems[0].dwLen == n2 &&
           (n1 == 0 || memcmp(outItems[1].pData, want1, n1) == 0) && memcmp(outItems[0].pData, in2, n2) == 0;
  if (!ok)
    fprintf(stderr, "run %u: rc %u (%s), lengths %u/%zu %u/%zu\n", seed, rc, message, outItems[1].dwLen, n1,
            outItems[0].dwLen, n2);
  FreeEchoData(&out);
  CHECK(out.pData == NULL && out.wCount == 0, "FreeEchoData clears the descriptor");
  return ok;
}

struct ThreadJob {
  MapSetHandle* set;
  unsigned base;
  int good;
};

static void* RunInstanceMany(void* arg) {
  struct ThreadJob* job = (struct ThreadJob*)arg;
  MapInstance* instance = LoadMapInstance(job->set);
  if (instance == NULL) return NULL;
  for (unsigned i = 0; i < 300; ++i) job->good += RunOnce(NULL, instance, job->base + i);
  FreeMapInstance(instance);
  return NULL;
}

static uint16_t RunWithCards(MapSetHandle* set, uint16_t inCard, uint16_t outCard) {
  char data[] = "abc";
  EchoItem inItem = {data, 3, inCard, 0};
  EchoItem outItem = {NULL, 0, outCard, 0};
  EchoDescriptor in = {NULL, &inItem, 1, 0, 0};
  EchoDescriptor out = {NULL, &outItem, 1, 0, 0};
  uint16_t rc = RunMapSet(set, NULL, NULL, 0, &in, &out, NULL, 0);
  FreeEchoData(&out);
  return rc;
}

int main(int argc, char** argv) {
  const int runs = argc > 1 ? atoi(argv[1]) : 1000;
  char dir[] = "/tmp/map_host_XXXXXX";
  if (mkdtemp(dir) == NULL || chdir(dir) != 0) {
    perror("work directory");
    return 2;
  }
  setenv("LVX_HOME_DIR", dir, 0);
  setenv("LVX_TMP_DIR", dir, 0);
  FILE* f = fopen("hostmap.qmc", "w");
  if (f == NULL || fputs(kMap, f) < 0 || fclose(f) != 0) {
    perror("hostmap.qmc");
    return 2;
  }

  CHECK(InitPAPI(NULL) == 0, "InitPAPI");
  EXEOPTS* fileOptions = NULL;
  CARDINFO* fileCards = NULL;
  uint16_t count = 0, error = 0;
  MapSetHandle* fromFile = LoadMapSet("hostmap.qmc", &fileOptions, &fileCards, &count, &error, NULL, 0);
  CHECK(fromFile != NULL && count == 4 && error == 0, "LoadMapSet from a file: count %u error %u", count, error);

  /* The image is a private copy that only lives in memory; nothing named like it exists on disk. */
  char* image = strdup(kMap);
  EXEOPTS* imageOptions = NULL;
  CARDINFO* imageCards = NULL;
  MapSetHandle* fromImage =
      LoadMapSet("orders", &imageOptions, &imageCards, &count, &error, image, (uint32_t)strlen(image));
  CHECK(fromImage != NULL && count == 4 && error == 0, "LoadMapSet from memory: count %u error %u", count, error);
  CHECK(access("orders", F_OK) != 0 && access("_in_memory_", F_OK) != 0, "no file made for the image");
  if (fromFile == NULL || fromImage == NULL) return 1;

  int good = 0;
  for (int i = 0; i < runs; ++i) good += RunOnce(fromFile, NULL, (unsigned)i);
  CHECK(good == runs, "file set: %d of %d runs byte-equal", good, runs);
  good = 0;
  for (int i = 0; i < runs; ++i) good += RunOnce(fromImage, NULL, (unsigned)(i + 100000));
  CHECK(good == runs, "image set: %d of %d runs byte-equal", good, runs);

  /* Two host threads, each with its own instance of one set, at the same time. */
  struct ThreadJob jobs[2] = {{fromFile, 1u << 20, 0}, {fromFile, 1u << 21, 0}};
  pthread_t threads[2];
  for (int t = 0; t < 2; ++t) pthread_create(&threads[t], NULL, RunInstanceMany, &jobs[t]);
  for (int t = 0; t < 2; ++t) pthread_join(threads[t], NULL);
  CHECK(jobs[0].good == 300 && jobs[1].good == 300, "instances on two threads: %d and %d of 300", jobs[0].good,
        jobs[1].good);

  /* Card numbers outside the map: 0 and past the last input; past the last output. */
  static const struct {
    uint16_t in, out, rc;
  } kCards[] = {{0, 1, 7}, {3, 1, 7}, {1, 3, 7}, {1, 2, 0}, {2, 1, 0}};
  for (size_t i = 0; i < sizeof kCards / sizeof kCards[0]; ++i) {
    uint16_t rc = RunWithCards(fromFile, kCards[i].in, kCards[i].out);
    CHECK(rc == kCards[i].rc, "input card %u, output card %u: rc %u, want %u", kCards[i].in, kCards[i].out, rc,
          kCards[i].rc);
  }
  {
    char message[100] = "";
    EchoDescriptor in = {NULL, NULL, 1, 0, 0};
    CHECK(RunMapSet(fromFile, NULL, NULL, 0, &in, NULL, message, sizeof message) == 7 && message[0] != '\0',
          "items missing: 7 with its text");
    CHECK(RunMapSet(NULL, NULL, NULL, 0, NULL, NULL, NULL, 0) == 65535, "no set: 65535");
  }

  CHECK(FreeMapSet(fromFile, fileOptions) == 1, "FreeMapSet");
  CHECK(FreeMapSet(fromImage, imageOptions) == 1, "FreeMapSet (image)");
  free(image);
  ExitPAPI();
  if (chdir("/") == 0) nftw(dir, RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
  if (failures == 0) printf("map host: all checks passed (%d runs per set)\n", runs);
  return failures == 0 ? 0 : 1;
}
