/*
 * Checks which of an observer's calls end up as files and which as platform events. A recorder is
 * installed as the platform first, so messages, window changes and progress calls land in one
 * ordered list that the tests read back by index or by kind. Debug images are compared as files in
 * the scratch directory instead.
 */
#include "app/console_observer.h"

#include <gtest/gtest.h>

#include <random>

#include "image/raw_image.h"
#include "platform/file.h"
#include "platform/recording_platform.h"
#include "support/scratch.h"
#include "support/test_images.h"

namespace {

TEST(ConsoleObserver, DebugImagesAreRawFilesThatReplaceOlderOnes) {
  ScratchDir scratch;
  RecordingPlatform recorder;
  ScopedPlatform installed(recorder);
  ProgressWindow window;
  ConsoleObserver observer(window);
  std::mt19937 rng(5);
  auto first = RandomImage(rng, 9, 7, 1);
  // Fewer pixels than the first image, 12 against 63, so bytes left over from the older file would
  // break the comparison below.
  auto second = RandomImage(rng, 4, 3, 0);
  observer.DebugImage("dec_a.rw", *first);
  observer.DebugImage("dec_a.rw", *second);
  EXPECT_TRUE(recorder.events.empty());
  std::vector<uint8_t> expected;
  ASSERT_TRUE(EncodeRawImage(*second, expected));
  EXPECT_EQ(ReadFileBytes(scratch.File("dec_a.rw")), expected);

  // A file that cannot be created: the message with its name and the
  // system's reason, and the run goes on.
  observer.DebugImage("no_such_folder/zero.rw", *first);
  EXPECT_EQ(recorder.Messages(),
            (std::vector<RecordedMessage>{
                {std::string(kOutputOpenErrorText) + ": no_such_folder/zero.rw: No such file or directory", kMbOk}}));

  // Without the debug switch nothing is written.
  observer.writeDebugImages = false;
  observer.DebugImage("maski.rw", *first);
  EXPECT_FALSE(FileExists(scratch.File("maski.rw")));
}

TEST(ConsoleObserver, MessagesAndProgressGoToThePlatform) {
  RecordingPlatform recorder;
  ScopedPlatform installed(recorder);
  ProgressWindow window;
  ConsoleObserver observer(window);
  observer.ProgressCaption("before");  // no window yet: nothing
  observer.ProgressPosition(1);
  observer.Message("report", false);
  observer.Message("Unresolved zone", true);
  window.Create();
  observer.ProgressCaption("Stage");
  observer.ProgressRange(2, 9);
  observer.ProgressPosition(5);
  window.Destroy();
  using Kind = PlatformEvent::Kind;
  // Two messages at 0 and 1, window creation at 2, caption, range and position at 3 to 5,
  // destruction at 6. Had the caption and position sent before Create() been recorded, there would
  // be nine.
  ASSERT_EQ(recorder.events.size(), 7u);
  EXPECT_EQ(recorder.Messages(), (std::vector<RecordedMessage>{{"report", kMbOk}, {"Unresolved zone", kMbIconHand}}));
  EXPECT_EQ(recorder.events[2].kind, Kind::kCreateWindow);
  EXPECT_EQ(recorder.Captions(), std::vector<std::string>{"Stage"});
  EXPECT_EQ(recorder.events[4].lParam, MakeRangeParam(2, 9));
  EXPECT_EQ(recorder.events[5].wParam, 5u);
  EXPECT_EQ(recorder.events[6].kind, Kind::kDestroyWindow);

  int stages = 0;
  // The callback holds a reference to a local, so it must not run once this test has returned.
  observer.onStageFinished = [&](EncodeStage) { ++stages; };
  observer.StageFinished(EncodeStage::kZeroZones);
  EXPECT_EQ(stages, 1);
}

}  // namespace
