// Stand-in for qdirmon in the client's tests: logs every record it reads ("command value text" per
// line, to $FAKE_DIRMON_LOG) and answers each query as $FAKE_DIRMON_MODE says:
// "index2" with the text "2", "shutdown" with command 2, "eof" by ending without a reply.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/qdirmon/dirmon_record.h"

namespace {

bool readRecord(uint8_t (&buf)[dirmon::kRecordSize]) {
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = read(0, buf + got, sizeof buf - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

void reply(uint32_t command, const char* text) {
  dirmon::Record r;
  r.command = command;
  r.text = text;
  uint8_t out[dirmon::kRecordSize];
  dirmon::Encode(r, out);
  // Written in two halves: the client must put a record together from partial reads.
  (void)!write(1, out, 500);
  usleep(20000);
  (void)!write(1, out + 500, sizeof out - 500);
}

}  // namespace

int main() {
  const char* mode = getenv("FAKE_DIRMON_MODE");
  const char* logPath = getenv("FAKE_DIRMON_LOG");
  FILE* log = logPath ? fopen(logPath, "a") : nullptr;
  uint8_t buf[dirmon::kRecordSize];
  while (readRecord(buf)) {
    dirmon::Record r;
    if (!dirmon::Decode(buf, r)) return 3;
    if (log) {
      fprintf(log, "%u %u %s\n", r.command, r.value, r.text.c_str());
      fflush(log);
    }
    if (r.command == dirmon::kCmdStop) return 0;
    if (r.command != dirmon::kCmdQuery) continue;
    if (!mode || strcmp(mode, "index2") == 0) reply(4, "2");
    else if (strcmp(mode, "shutdown") == 0) reply(dirmon::kCmdStop, "");
    else return 0;
  }
  return 0;
}
