/*
 * Checks how residual candidates and their costs are formed for a block. FixedPredictions turns
 * the neighbours W, NW, N and NE into limited predictions, WrapResidual folds differences into a
 * channel's window, and BuildCostTable turns residual counts into costs in 1/256 bit.
 * EvaluateBlockCandidates combines these into residuals and a cost per pixel and predictor. The
 * block tests recompute its table from the separately tested functions, so the combined routine
 * must match them exactly.
 */
#include "decorrelation/predictor_bank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

// Runs the whole fixed bank and returns entry p, which must be below kFixedPredictorCount; entry
// 31 comes from the planes and is not available here.
int32_t Predict(int p, int32_t w, int32_t nw, int32_t n, int32_t ne, int32_t minValue = 0, int32_t maxValue = 255) {
  int32_t out[kFixedPredictorCount];
  FixedPredictions(w, nw, n, ne, minValue, maxValue, out);
  return out[p];
}

TEST(FixedPredictors, FlatAreaPredictsItself) {
  // At 0 and 255 the limits could hide an error on one side; 1, 77 and 254 leave room for it to
  // show both ways.
  for (int value : {0, 1, 77, 254, 255}) {
    int32_t out[kFixedPredictorCount];
    FixedPredictions(value, value, value, value, 0, 255, out);
    for (int p = 0; p < kFixedPredictorCount; ++p) EXPECT_EQ(out[p], value) << "predictor " << p;
  }
}

TEST(FixedPredictors, WorkedExamples) {
  EXPECT_EQ(Predict(17, 200, 10, 200, 0), 255);          // 390 limited to maxValue
  EXPECT_EQ(Predict(17, 200, 10, 200, 0, 0, 127), 127);  // compacted channel
  EXPECT_EQ(Predict(18, 0, 255, 0, 0), 0);               // -127 limited to minValue
  EXPECT_EQ(Predict(18, 0, 255, 0, 0, 3, 255), 3);
  EXPECT_EQ(Predict(30, 9, 9, 1, 9), 9);   // W = NW = NE, N differs: W
  EXPECT_EQ(Predict(30, 1, 9, 9, 9), 9);   // NW = N = NE, W differs: N
  EXPECT_EQ(Predict(30, 1, 9, 5, 9), 1);   // 1 vote against 1: W
  EXPECT_EQ(Predict(30, 2, 7, 7, 3), 7);   // NW = N only: N
  // Arithmetic shifts of the weighted means and the plain neighbours.
  EXPECT_EQ(Predict(0, 1, 2, 3, 4), 3);    // (10 + 2) >> 2
  EXPECT_EQ(Predict(4, 1, 2, 3, 4), 1);
  EXPECT_EQ(Predict(8, 1, 2, 3, 4), 3);
  EXPECT_EQ(Predict(12, 1, 2, 3, 4), 4);
  EXPECT_EQ(Predict(29, 10, 0, 0, 20), 13);  // (30 + 20 + 2) >> 2
  EXPECT_EQ(Predict(20, 0, 255, 0, 0), 0);   // (-510 + 2) >> 2 limited
  EXPECT_EQ(Predict(19, 255, 0, 255, 255), 255);
}

TEST(FixedPredictors, EveryPredictionStaysInsideTheChannelValues) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 20000; ++trial) {
    // hi can equal lo, so channels with a single value occur, where each prediction must be that
    // value.
    const int32_t lo = static_cast<int32_t>(rng() % 200);
    const int32_t hi = lo + static_cast<int32_t>(rng() % static_cast<unsigned>(256 - lo));
    auto pick = [&] { return lo + static_cast<int32_t>(rng() % static_cast<unsigned>(hi - lo + 1)); };
    int32_t out[kFixedPredictorCount];
    // C++ does not fix the order of the four pick() calls, so compilers may assign the drawn
    // neighbours differently; the range check holds for any order.
    FixedPredictions(pick(), pick(), pick(), pick(), lo, hi, out);
    for (int p = 0; p < kFixedPredictorCount; ++p) {
      ASSERT_GE(out[p], lo) << p;
      ASSERT_LE(out[p], hi) << p;
    }
  }
}

TEST(Residuals, WrapOfTheLargestDifference) {
  const ChannelRange full = MakeChannelRange(0, 255);
  // The full range has modulus 256, so -255 + 256 = 1. The values 10 to 20 have modulus 11, so -10
  // + 11 = 1.
  EXPECT_EQ(WrapResidual(full, 0 - 255), 1);
  EXPECT_EQ(WrapResidual(full, 255 - 0), -1);
  EXPECT_EQ(WrapResidual(MakeChannelRange(10, 20), 10 - 20), 1);
}

TEST(CostTable, LogarithmTruncatedAndCapped) {
  static int32_t histogram[3][256];
  for (auto& h : histogram)
    for (auto& c : h) c = 0;
  const int64_t n = 1 << 20;
  // A cost is 256 * log2(N / (h + 1)), truncated and at most 4096. Adding 1 to the count h keeps
  // empty bins from dividing by zero. Here h + 1 is 2^19, so the ratio is 2 and the cost 256.
  histogram[0][0] = (1 << 19) - 1;  // N / (h + 1) = 2: 256
  histogram[0][1] = (1 << 20) / 3 - 1;  // about 3: 405
  histogram[0][2] = (1 << 20) - 1;  // 1: 0
  histogram[0][3] = 1 << 20;        // below 1: negative, truncated toward zero
  histogram[1][0] = (1 << 20) - 1 - (1 << 12);
  CostTable t;
  BuildCostTable(histogram, n, false, t);
  EXPECT_EQ(t.cost[0][0], 256);
  EXPECT_EQ(t.cost[0][1], static_cast<int32_t>(256.0 * std::log(static_cast<double>(n) / ((1 << 20) / 3)) / std::log(2.0)));
  EXPECT_EQ(t.cost[0][1], 405);
  EXPECT_EQ(t.cost[0][2], 0);
  EXPECT_EQ(t.cost[0][3], 0);
  // An empty bin gives 256 * 20 = 5120, which is cut to 4096.
  EXPECT_EQ(t.cost[0][4], 4096);  // 20 bits lowered to 16
  EXPECT_EQ(t.cost[2][255], 4096);
  EXPECT_EQ(t.cost[1][0], 1);  // 256 log2(1.0039...) = 1.44
  // With the flag set, channel 1 must cost 0; since t is reused, zeros have to overwrite the
  // earlier costs.
  BuildCostTable(histogram, n, true, t);
  EXPECT_EQ(t.cost[0][0], 256);
  EXPECT_EQ(t.cost[1][200], 0);
  // One pixel: every count of 0 costs log2(1) = 0.
  BuildCostTable(histogram, 1, false, t);
  EXPECT_EQ(t.cost[2][0], 0);
}

// A 37 x 37 colour image with one block at (1, 1) whose last column is the
// last image column.
struct BlockFixture {
  std::unique_ptr<Image> image = CreateImage(37, 37, 1);
  // The planes are random and unrelated to the image, so a residual taken from the wrong source
  // shows up.
  std::vector<uint8_t> planes[3];
  ChannelRange ranges[3] = {MakeChannelRange(0, 255), MakeChannelRange(0, 255), MakeChannelRange(0, 255)};
  CostTable costs{};

  explicit BlockFixture(uint32_t seed) {
    std::mt19937 rng(seed);
    for (Pixel& p : image->pixels)
      for (auto& c : p.c) c = static_cast<uint8_t>(rng());
    for (auto& plane : planes) {
      plane.resize(37 * 37);
      for (auto& b : plane) b = static_cast<uint8_t>(rng());
    }
    // Arbitrary costs, not derived from a histogram, make a lookup in the wrong row or column
    // likely to change the sum.
    for (auto& row : costs.cost)
      for (auto& c : row) c = static_cast<int32_t>(rng() % 4097);
  }
  // The result points into this fixture and must not outlive it. b is the base channel of the
  // transform, s and t are the two predicted from it.
  CandidateInputs Inputs(bool single, int b, int s, int t) const {
    CandidateInputs in;
    in.image = image.get();
    for (int c = 0; c < 3; ++c) in.planes[c] = planes[c].data();
    in.ranges = ranges;
    in.costs = &costs;
    in.singleChannel = single;
    in.order[0] = b;
    in.order[1] = s;
    in.order[2] = t;
    return in;
  }
};

TEST(Candidates, ResidualsAndCostsOfEveryPredictor) {
  BlockFixture f(21);
  static CandidateTable table;
  const CoefficientTriple k{40, -10, 70};
  // Starting at (1, 1) gives the first row and column real W, NW and N neighbours. With order 2,
  // 0, 1 a channel number cannot pass for its position in the order.
  EvaluateBlockCandidates(f.Inputs(false, 2, 0, 1), 1, 1, k, table);
  for (int j = 0; j < kBlockSize; ++j) {
    for (int i = 0; i < kBlockSize; ++i) {
      const int x = 1 + i, y = 1 + j;
      const size_t index = static_cast<size_t>(y) * 37 + static_cast<size_t>(x);
      auto residual = [&](int p, int c) { return table.Residual(c, i, j, p); };
      for (int c = 0; c < 3; ++c) {
        // Entry 31 is the plane byte itself, not a difference; the cast compares bit patterns
        // because residuals are signed.
        ASSERT_EQ(static_cast<uint8_t>(residual(31, c)), f.planes[c][index]);
        const int xe = x + 1 == 37 ? x : x + 1;
        int32_t pred[kFixedPredictorCount];
        FixedPredictions(f.image->At(x - 1, y).c[c], f.image->At(x - 1, y - 1).c[c], f.image->At(x, y - 1).c[c],
                         f.image->At(xe, y - 1).c[c], 0, 255, pred);
        for (int p = 0; p < kFixedPredictorCount; ++p)
          ASSERT_EQ(residual(p, c), WrapResidual(f.ranges[c], f.image->At(x, y).c[c] - pred[p]));
      }
      if (i == 35) {
        // Last image column: NE is N, so predictor 12 equals predictor 8.
        for (int c = 0; c < 3; ++c) ASSERT_EQ(residual(12, c), residual(8, c));
      }
      for (int p = 0; p < kPredictorCount; ++p) {
        // The cost is taken after the transform: the base residual is looked up as it is, the
        // other two in transformed form, while the table keeps the untransformed residuals. The
        // byte cast sends negative values to the upper half of a cost row, -1 to 255.
        const TransformedPair t = ForwardTransform(residual(p, 2), residual(p, 0), residual(p, 1), k,
                                                   f.ranges[0], f.ranges[1]);
        ASSERT_EQ(table.Cost(i, j, p), f.costs.cost[2][static_cast<uint8_t>(residual(p, 2))] +
                                 f.costs.cost[0][static_cast<uint8_t>(t.w)] + f.costs.cost[1][static_cast<uint8_t>(t.x)]);
      }
    }
  }
}

TEST(Candidates, NarrowRangesLimitAndWrapPerChannel) {
  // Compacted channels: a range starting at 0, one in the middle, one value.
  BlockFixture f(23);
  f.ranges[0] = MakeChannelRange(0, 127);
  f.ranges[1] = MakeChannelRange(10, 20);
  f.ranges[2] = MakeChannelRange(5, 5);
  std::mt19937 rng(24);
  // The fixture drew full-range bytes, so pixels are redrawn inside their channel's limits. The
  // planes are not, which is why the checks below stop at the fixed predictors.
  for (Pixel& p : f.image->pixels)
    for (int c = 0; c < 3; ++c)
      p.c[c] = static_cast<uint8_t>(f.ranges[c].minValue + rng() % static_cast<unsigned>(f.ranges[c].modulus));
  static CandidateTable table;
  EvaluateBlockCandidates(f.Inputs(false, 0, 1, 2), 1, 1, CoefficientTriple{64, 32, 32}, table);
  for (int j = 0; j < kBlockSize; ++j) {
    for (int i = 0; i < kBlockSize; ++i) {
      const int x = 1 + i, y = 1 + j;
      const int xe = x + 1 == 37 ? x : x + 1;
      for (int c = 0; c < 3; ++c) {
        const ChannelRange& r = f.ranges[c];
        int32_t pred[kFixedPredictorCount];
        FixedPredictions(f.image->At(x - 1, y).c[c], f.image->At(x - 1, y - 1).c[c], f.image->At(x, y - 1).c[c],
                         f.image->At(xe, y - 1).c[c], r.minValue, r.maxValue, pred);
        for (int p = 0; p < kFixedPredictorCount; ++p) {
          const int32_t residual = table.Residual(c, i, j, p);
          ASSERT_EQ(residual, WrapResidual(r, f.image->At(x, y).c[c] - pred[p])) << c << " " << p;
          ASSERT_GE(residual, r.low);
          ASSERT_LE(residual, r.high);
          // With 5 as the one allowed value, pixel and prediction agree whatever the predictor.
          if (c == 2) {
            ASSERT_EQ(residual, 0);
          }
        }
      }
    }
  }
  // Predictor 17 on W = N = 120, NW = 0 in the channel 0 ... 127 predicts 127.
  EXPECT_EQ(Predict(17, 120, 0, 120, 0, 0, 127), 127);
}

TEST(Candidates, SingleChannelCostsDependOnChannelZeroOnly) {
  BlockFixture f(22);
  static CandidateTable table;
  EvaluateBlockCandidates(f.Inputs(true, 0, 1, 2), 1, 1, CoefficientTriple{}, table);
  for (int j = 0; j < kBlockSize; ++j)
    for (int i = 0; i < kBlockSize; ++i)
      for (int p = 0; p < kPredictorCount; ++p) {
        // One lookup makes up the whole cost, for entry 31 too; no transform and no other channel
        // adds to it.
        ASSERT_EQ(table.Cost(i, j, p), f.costs.cost[0][static_cast<uint8_t>(table.Residual(0, i, j, p))]);
        // Fixed predictors must store zero for channel 1; entry 31 is exempt from this check.
        if (p < kFixedPredictorCount) {
          ASSERT_EQ(table.Residual(1, i, j, p), 0);
        }
      }
}

}  // namespace
