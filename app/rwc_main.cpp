// rwc: the batch encoder. The arguments are joined by single spaces into one
// command-line text, which the switch and file-name scanners then read.
#include <string>

#include "app/encoder_app.h"

int main(int argc, char** argv) {
  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine += ' ';
    commandLine += argv[i];
  }
  return RunEncoderBatch(commandLine);
}
