// Fuzz target: the option language of a RUN request as RunMap parses it (ParseArgs, a command
// file through GetArgsFromFile, the -N= leading item). Input: a flags byte, the request text, a
// NUL, the command file's content. The request's @ file is always ours, whatever name it gives.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "core/map_run_record.h"
#include "runctl/leading_items.h"
#include "runctl/run_options.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  lvxfuzz::InitOnce();
  const std::string &home = lvxfuzz::Home();
  static const std::string commandFile = home + "/cmd.txt";
  static bool once = false;
  if (!once) {
    once = true;
    // Map names resolve against the home, where one real map gives the parser a card table (the
    // fuzzer is given absolute corpus paths, as scripts/fuzz does).
    lvxfuzz::WriteBytes(home + "/m.qmc", "map m\ninput 1 file in.txt\noutput 1 file out.txt\ncopy 1 1\n", 56);
    if (chdir(home.c_str()) != 0) abort();
  }
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  size_t pos = 1;
  std::string text = lvxfuzz::TakeText(data, size, &pos);
  if (!lvxfuzz::WriteBytes(commandFile, data + pos, size - pos)) return 0;

  char ini[64];
  GetINIFile(text.c_str(), ini, sizeof ini);

  RunArguments args;
  memset(&args, 0, sizeof args);
  args.bInProcess = flags & 1;
  args.sw.bByAddress = (flags >> 1) & 1;
  // The command data end at the text's end, as RunMap's copy of a block's input does.
  args.pCommandEnd = (flags & 4) ? text.c_str() + text.size() : nullptr;
  ParseArgs(text.c_str(), &args, 0);
  if (!args.bFailed && args.szCommandFile[0] != '\0') {
    snprintf(args.szCommandFile, sizeof args.szCommandFile, "%s", commandFile.c_str());
    GetArgsFromFile(&args);
  }
  for (uint16_t i = 0; !args.bFailed && i < args.wMapCount; ++i)
    if (args.pMaps[i].nEcho > 1) SortEchoData(&args.pMaps[i]);
  FreeParsedMaps(&args);
  free(args.pMaps);
  free(args.pParseBuffer);
  return 0;
}
