// The launcher program: everything it runs lives in liblauncher.so.
#include "launcher/launcher_main.h"

int main(int argc, char **argv) { return launcherMain(argc, argv); }
