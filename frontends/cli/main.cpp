// The mosset command: renders the effect module's patterns from the shell.
#include <signal.h>

#include <iostream>

#include "app.h"

int main(int argc, char** argv) {
  // A vanished reader (ffmpeg, `| head`) shows up as a failed write, which
  // is reported, instead of a silent death.
  signal(SIGPIPE, SIG_IGN);
  return mosset::cli::RunMosset(argc, argv, std::cout, std::cerr);
}
