/* A host that runs the request in argv[1] with RunMap twice: on its main thread, which sets the
 * run interface up, and then on a thread of its own. Exit status 0 when both requests returned 0. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lvx/map_host.h>

static const char *command;

static void *RunOnce(void *result) {
  tagExitParamStruct block;
  memset(&block, 0, sizeof block);
  block.dwSize = LVX_EXIT_PARAM_SIZE;
  block.pInData = (void *)command;
  block.dwInLen = (uint32_t)strlen(command);
  RunMap(&block);
  *(int *)result = (int)block.lRC;
  free(block.pOutData);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: run_thread_host REQUEST\n");
    return 2;
  }
  command = argv[1];
  int first = -1, second = -1;
  RunOnce(&first);
  pthread_t thread;
  if (pthread_create(&thread, NULL, RunOnce, &second) != 0) return 3;
  pthread_join(thread, NULL);
  if (first != 0 || second != 0) fprintf(stderr, "codes %d and %d\n", first, second);
  return first == 0 && second == 0 ? 0 : 1;
}
