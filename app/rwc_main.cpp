// rwc: the batch encoder. Each argument is one token; see app/command_line.h.
#include <string>
#include <vector>

#include "app/encoder_app.h"
#include "platform/console_platform.h"

int main(int argc, char** argv) {
  InstallInterruptCleanup();
  const std::vector<std::string> args(argv + 1, argv + argc);
  return RunEncoderBatch(args);
}
