// lvxrun: runs map commands of the option language from a terminal. Its arguments, joined by
// blanks, are one request: map names, each followed by its options (README: "Running maps from a
// terminal"). The exit status is the request's return code.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include "runtime/console.h"
#include "runctl/console_front.h"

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

  std::string command;
  for (int i = 1; i < argc; ++i) {
    command += argv[i];
    command += ' ';
  }
  if (command.empty()) command = "-?";
  mainExit(RunConsoleRequest(command.c_str()));
}
