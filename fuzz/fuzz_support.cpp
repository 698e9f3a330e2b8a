#include "fuzz/fuzz_support.h"

#include "platform/platform.h"
#include "rwc/codec.h"

namespace {

class QuietPlatform final : public Platform {
 public:
  void MessageBox(std::string_view, unsigned) override {}
  bool CreateProgressWindow() override { return false; }
  void SetProgressCaption(std::string_view) override {}
  void SendProgressMessage(unsigned, uint32_t, uint32_t) override {}
  void DestroyProgressWindow() override {}
  void BroadcastWindowMessage(std::string_view) override {}
  int64_t ClockMs() override { return 0; }
};

}  // namespace

void PrepareFuzzProcess() {
  static QuietPlatform quiet;
  SetPlatform(&quiet);
}

bool EncodeImageToMemory(Image& image, std::vector<uint8_t>& out, int level) {
  out.clear();
  EncodeOptions options;
  options.level = level;
  EncodedFile encoded;
  if (EncodeImage(image, options, encoded) != EncodeStatus::kOk) return false;
  out = std::move(encoded.bytes);
  return true;
}
