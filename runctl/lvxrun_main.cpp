// lvxrun: runs map commands of the option language from a terminal. Its arguments, joined by
// blanks, are one request: map names, each followed by its options (README: "Running maps from a
// terminal"). The exit status is the request's return code; without arguments the general help is
// shown and the status is that of a missing command text.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include "runtime/console.h"
#include "runctl/console_front.h"
#include "runctl/run_setup.h"

namespace {
constexpr int kNoCommandText = 54;  // the option language's code for a missing command text
}

int main(int argc, char **argv) {
  InitPortStuff();
  struct winsize size;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 1) nScreenLines = size.ws_row;
  // Pages wait for ENTER only when a person can press it.
  bScreenControl = isatty(STDIN_FILENO) && isatty(STDERR_FILENO);

  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = CCHandler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);

  if (argc < 2) {
    RunConsoleRequest("-?");
    fflush(stdout);
    return kNoCommandText;
  }
  // Blanks go between the arguments only: an "@file" takes the rest of the text as its name.
  std::string command;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) command += ' ';
    command += argv[i];
  }
  const int code = RunConsoleRequest(command.c_str());
  // A help request set nothing up that would need closing.
  if (!gbGalvAPIinited) {
    fflush(stdout);
    return code;
  }
  mainExit(code);
}
