// The encoding side of the entropy coder.
#include "entropy/entropy_coder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "entropy/bits.h"
#include "entropy/parameter_stream.h"
#include "entropy/prefix_code.h"
#include "entropy/symbol_mapping.h"
#include "entropy/zero_run.h"
#include "image/raw_image.h"
#include "parallel/thread_pool.h"

using namespace entropy_layout;

namespace {

// Ranges of the four streams; a single-channel image codes streams 1 and 2 as
// constants of 0 whatever they hold.
void ComputeRanges(const int32_t histograms[kCodedInputs][256], bool singleChannel, SymbolRange ranges[kCodedInputs]) {
  for (int k = 0; k < kCodedInputs; ++k) ranges[k] = ComputeSymbolRange(histograms[k]);
  // Equal ends of the range send CodeStream into its constant branch. This has to be repeated
  // whenever the ranges are recomputed from the histograms.
  if (singleChannel) ranges[1] = ranges[2] = SymbolRange{};
}

std::string Format(const char* format, auto... args) {
  char buffer[256];
  // snprintf returns the length the full text would have had, so the result is capped at the 255
  // characters that fit; an error gives an empty string.
  const int n = std::snprintf(buffer, sizeof buffer, format, args...);
  return std::string(buffer, n > 0 ? std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1) : 0);
}

// Length of an explicit code table from its stored length nibbles.
int64_t StoredTableLength(const uint8_t* nibbles) {
  int64_t bits = 0;
  // A stored nibble is the code length less one, so each symbol costs nibble + 1 code bits plus 4
  // bits for the nibble itself. If all nibbles are 7, that is 256 * 12 = 3072 bits, or 384 bytes.
  for (int j = 0; j < kLengthTableBytes; ++j) bits += (nibbles[j] & 15) + 5 + (nibbles[j] >> 4) + 5;
  return (bits + 7) / 8;
}

std::string BuildReport(const std::vector<uint8_t> coded[kCodedInputs], const std::vector<uint8_t>& parameters,
                        const double entropyBefore[kCodedInputs], const double entropyAfter[kCodedInputs]) {
  ZeroRunRecord records[kCodedInputs];
  ParseZeroRunRecords(parameters, records);
  int32_t symbols[kCodedInputs];
  for (int k = 0; k < kCodedInputs; ++k)
    symbols[k] = static_cast<int32_t>(LoadLe32(parameters.data() + 1 + 4 * k));

  std::string text;
  // One flagged stream is enough for this section, which then lists all four, including those that
  // were not rewritten.
  if (parameters[0] != 0) {
    text += "\"RLE\":";
    for (int k = 0; k < kCodedInputs; ++k) {
      const ZeroRunRecord& record = records[k];
      if (record.present && record.firstSymbol != 0) {
        text += Format("\n%d(%d)\t--> %d by Fibonachy's set (%d,%d)", record.length,
                       static_cast<int>(EntropyEstimate(record.length, entropyBefore[k])), symbols[k],
                       record.baseRun, record.lag);
      } else {
        // Covers zero-run separation, where the record holds the earlier length, and untouched
        // streams, where both numbers printed are the symbol count.
        const int32_t before = record.present ? record.length : symbols[k];
        text += Format("\n%d(%d)\t--> %d", before, static_cast<int>(EntropyEstimate(before, entropyBefore[k])),
                       symbols[k]);
      }
    }
    text += "\nEntropy encoding:";
  } else {
    text += "Entropy encoding:";
  }

  for (int k = 0; k < kCodedInputs; ++k) {
    const std::vector<uint8_t>& stream = coded[k];
    const auto c = static_cast<int64_t>(stream.size());
    // Raw and constant streams have no header byte, so they must leave before stream[0] is read as
    // one.
    if (c == symbols[k] || c == 1) {
      text += Format("\n%d\t--> %d", symbols[k], static_cast<int>(c));
      continue;
    }
    const int64_t estimate = EntropyEstimate(symbols[k], entropyAfter[k]);
    // An estimate of 0 has no finite ratio; the report shows 0.0 then.
    const double percent = estimate != 0 ? 100.0 * static_cast<double>(estimate - c) / static_cast<double>(estimate)
                                         : 0.0;
    const int groups = HeaderGroups(stream[0]);
    const int model = HeaderModel(stream[0]);
    const int64_t rankBytes = groups > 0 ? RankedCount(groups) : 0;
    const int64_t table = model == 0 ? StoredTableLength(stream.data() + 1 + rankBytes) : 0;
    // The four terms after the equals sign are header, rank entries, explicit table and payload,
    // and add up to c.
    text += Format("\n%d(%d)\t--> %d(%4.1f%%)=1+%d+%d+%d", symbols[k], static_cast<int>(estimate),
                   static_cast<int>(c), percent, static_cast<int>(rankBytes), static_cast<int>(table),
                   static_cast<int>(c - table - rankBytes - 1));
  }
  return text;
}

// The packing of a stream's payload, when left to the caller: the code and
// where the payload goes in the stored bytes.
struct PendingPayload {
  bool pending = false;
  PrefixCode code;
  size_t offset = 0;
  int64_t planned = 0;  // the payload's estimated bytes
};

// Codes one stream of the coding phase; returns the stored bytes.
// lengthMismatch is set when the packed payload misses its estimate. With
// payload, a payload to pack is described there instead, in the stored bytes
// left zero, and the data stays as it was.
std::vector<uint8_t> CodeStream(std::vector<uint8_t>& data, int32_t histogram[256], const SymbolRange& range,
                                bool& lengthMismatch, PendingPayload* payloadLeft = nullptr) {
  lengthMismatch = false;
  const auto n = static_cast<int64_t>(data.size());
  if (range.lowest == range.highest) return {range.lowest};

  // Explicit table candidate, from the histogram as it stands.
  const PrefixCode explicitCode = BuildPrefixCode(histogram);
  const int64_t payloadExplicit = BytesForBits(CodedBits(explicitCode.length.data(), histogram));
  int64_t tableBits = 0;
  for (const uint8_t length : explicitCode.length) tableBits += length + 4;
  const int64_t tableExplicit = BytesForBits(tableBits);

  // Ranking may reorder the histogram: from here on counter r is rank r.
  const RankTable rank = RankSymbols(histogram);
  const int groups = rank[0] / 32;
  const int64_t rankBytes = groups > 0 ? RankedCount(groups) : 0;

  const int64_t mean = MeanIndex(histogram);
  const int highest = range.highest;
  int lo;
  int hi;
  if ((3 * mean + 128) / 256 < highest) {
    lo = std::max(NearestModelStep(static_cast<int32_t>((3 * mean) / 256)) - 1, kFirstGeometricModel);
    hi = std::min(lo + 2, kLastGeometricModel);
  } else {
    lo = std::max(NearestModelStep(highest) + 15, kFirstFlatModel);
    hi = std::min(lo + 2, kLastFlatModel);
  }
  int model = lo;
  int64_t modelCost = 0;
  for (int a = lo; a <= hi; ++a) {
    const int64_t cost = BytesForBits(CodedBits(ModelCode(a).length.data(), histogram));
    if (a == lo || cost < modelCost) {
      modelCost = cost;
      model = a;
    }
  }

  const PrefixCode* code = nullptr;
  int64_t payloadPlanned = 0;
  int64_t planned = 0;
  int storedGroups = groups;
  bool translated = false;
  // With a payload left to the caller, the ranks are not written over the
  // data: the code is composed with them instead (the code of rank r given
  // to every symbol of that rank), which packs the same bits.
  bool composed = false;
  uint8_t inverse[256];
  if (rankBytes + modelCost > payloadExplicit + tableExplicit) {
    model = 0;
    storedGroups = 0;
    code = &explicitCode;
    payloadPlanned = payloadExplicit;
    planned = 1 + tableExplicit + payloadExplicit;
  } else {
    code = &ModelCode(model);
    payloadPlanned = modelCost;
    planned = 1 + rankBytes + modelCost;
    if (groups > 0) {
      InvertRankTable(rank, inverse);
      if (payloadLeft) {
        composed = true;
      } else {
        TranslateBytes(data.data(), n, inverse);
        translated = true;
      }
    }
  }

  if (planned >= n) {
    if (translated) TranslateBytes(data.data(), n, rank.data() + 1);
    return std::move(data);
  }

  std::vector<uint8_t> out(static_cast<size_t>(planned), 0);
  out[0] = CodedStreamHeader(storedGroups, model);
  size_t offset = 1;
  if (storedGroups > 0) {
    std::copy(rank.begin() + 1, rank.begin() + 1 + rankBytes, out.begin() + 1);
    offset += static_cast<size_t>(rankBytes);
  }
  if (model == 0) {
    for (int j = 0; j < kLengthTableBytes; ++j)
      out[offset + static_cast<size_t>(j)] = PackLengthPair(explicitCode.length[2 * j], explicitCode.length[2 * j + 1]);
    const std::span<uint8_t> codes(out.data() + offset + kLengthTableBytes,
                                   static_cast<size_t>(tableExplicit - kLengthTableBytes));
    int64_t position = 0;
    for (int s = 0; s < 256; ++s) WriteBits(explicitCode.code[s], explicitCode.length[s], codes, position);
    offset += static_cast<size_t>(tableExplicit);
  }
  if (payloadLeft) {
    payloadLeft->pending = true;
    payloadLeft->code = *code;
    if (composed) {
      for (int v = 0; v < 256; ++v) {
        payloadLeft->code.length[static_cast<size_t>(v)] = code->length[inverse[v]];
        payloadLeft->code.code[static_cast<size_t>(v)] = code->code[inverse[v]];
      }
    }
    payloadLeft->offset = offset;
    payloadLeft->planned = payloadPlanned;
    return out;
  }
  const std::span<uint8_t> payload(out.data() + offset, out.size() - offset);
  const int64_t packed = PackCodes(data.data(), n, *code, payload);
  lengthMismatch = packed != payloadPlanned;
  return out;
}

// Symbols per piece of a payload packed on the pool (a 3 MP colour image
// gives about 140 pieces, so that 15 threads end close together).
constexpr int64_t kPackPiece = kCountPiece;

// A piece of a stream as it will be packed, with the count of every byte
// value in it: the bits its codes take follow from the counts and the code.
struct CountedPiece {
  int k;
  int64_t begin, end;
  std::array<int32_t, 256> counts;
};

// The counted pieces of every stream, in stream order and in order within a
// stream; a stream whose bytes change after they were counted, without new
// counts, is marked stale and its pieces are counted from the bytes again.
struct StreamPieces {
  std::vector<CountedPiece> pieces;
  bool stale[kCodedInputs] = {};
};

// Packs the payloads CodeStream left, all pieces of all streams on the pool:
// the bits of every piece follow from its counts (or are counted from its
// bytes), then every piece is packed from its bit offset, and the bytes the
// pieces share are joined in order. The bytes are those PackCodes gives over
// each whole stream.
void PackPayloads(StreamSet& set, const PendingPayload payloads[kCodedInputs], const StreamPieces& counted,
                  std::vector<uint8_t> coded[kCodedInputs], bool mismatch[kCodedInputs], ThreadPool* pool) {
  struct Piece {
    int k;
    int64_t begin, end;
    const CountedPiece* counted = nullptr;
    int64_t bits = 0;
    int64_t startBit = 0;
    PackedEdges edges;
  };
  std::vector<Piece> pieces;
  for (int k = 0; k < kCodedInputs; ++k) {
    if (!payloads[k].pending) continue;
    if (!counted.stale[k]) {
      for (const CountedPiece& c : counted.pieces)
        if (c.k == k && c.end > c.begin) pieces.push_back({k, c.begin, c.end, &c});
      continue;
    }
    const auto n = static_cast<int64_t>(set[k].size());
    for (int64_t begin = 0; begin < n; begin += kPackPiece) pieces.push_back({k, begin, std::min(n, begin + kPackPiece)});
  }
  ParallelFor(pool, static_cast<int64_t>(pieces.size()), [&](int64_t item, int) {
    Piece& p = pieces[static_cast<size_t>(item)];
    const PrefixCode& code = payloads[p.k].code;
    if (p.counted) {
      for (int v = 0; v < 256; ++v) p.bits += static_cast<int64_t>(p.counted->counts[static_cast<size_t>(v)]) * code.length[static_cast<size_t>(v)];
    } else {
      p.bits = CountCodeBits(set[p.k].data() + p.begin, p.end - p.begin, code);
    }
  });
  int64_t totalBits[kCodedInputs] = {};
  for (Piece& p : pieces) {
    p.startBit = totalBits[p.k];
    totalBits[p.k] += p.bits;
  }
  ParallelFor(pool, static_cast<int64_t>(pieces.size()), [&](int64_t item, int) {
    Piece& p = pieces[static_cast<size_t>(item)];
    const PendingPayload& pay = payloads[p.k];
    const std::span<uint8_t> out(coded[p.k].data() + pay.offset, coded[p.k].size() - pay.offset);
    p.edges = PackCodesFrom(set[p.k].data() + p.begin, p.end - p.begin, pay.code, p.startBit, p.bits, out);
  });
  for (int k = 0; k < kCodedInputs; ++k) {
    if (!payloads[k].pending) continue;
    std::vector<PackedEdges> edges;
    for (const Piece& p : pieces)
      if (p.k == k) edges.push_back(p.edges);
    const PendingPayload& pay = payloads[k];
    const std::span<uint8_t> out(coded[k].data() + pay.offset, coded[k].size() - pay.offset);
    mismatch[k] = JoinPackedEdges(edges, totalBits[k], out) != pay.planned;
  }
}

// Cells per piece of a stream in the zero-run phase (64 K, as the payload
// pieces: 256 K gave a 3 MP colour image about 36 pieces, under three per
// thread on 15).
constexpr int64_t kRunPiece = int64_t{1} << 16;

// The zero-run stage of the four streams. Streams coded with run symbols are
// counted and coded piece by piece (ZeroRunPieces), all pieces of all streams
// on the pool at once, the pieces joined in order afterwards; separated
// streams take one item each. The bytes, histograms and records are those of
// ZeroRunStage on each whole stream.
// A stream coded with run symbols gets new counted pieces: its coded pieces,
// counted right after they are coded; a separated stream's counts go stale.
void ZeroRunPhase(StreamSet& set, int32_t histograms[kCodedInputs][256], const SymbolRange ranges[kCodedInputs],
                  std::vector<uint8_t> runParameters[kCodedInputs], StreamPieces& counted, ThreadPool* pool) {
  struct Piece {
    int k;
    int64_t begin, end;
    ZeroRunHistogram runs;
    int64_t coded;
    std::array<int32_t, 256> counts;
  };
  ZeroRunWay ways[kCodedInputs];
  std::vector<Piece> pieces;
  std::vector<int> separated;
  for (int k = 0; k < kCodedInputs; ++k) {
    runParameters[k].assign(1, 0);
    ways[k] = ChooseZeroRunWay(histograms[k], ranges[k]);
    if (ways[k] == ZeroRunWay::kSeparation) {
      separated.push_back(k);
      counted.stale[k] = true;
    }
    if (ways[k] != ZeroRunWay::kRunSymbols) continue;
    const std::vector<int64_t> bounds =
        ZeroRunPieces(set[k].data(), static_cast<int64_t>(set[k].size()), kRunPiece);
    for (size_t i = 0; i + 1 < bounds.size(); ++i) pieces.push_back({k, bounds[i], bounds[i + 1], {}, 0, {}});
  }
  ParallelFor(pool, static_cast<int64_t>(pieces.size()), [&](int64_t item, int) {
    Piece& p = pieces[static_cast<size_t>(item)];
    p.runs = *CountZeroRuns(set[p.k].data() + p.begin, p.end - p.begin);
  });
  RunSymbolPlan plans[kCodedInputs];
  bool apply[kCodedInputs] = {};
  for (int k = 0; k < kCodedInputs; ++k) {
    if (ways[k] != ZeroRunWay::kRunSymbols) continue;
    ZeroRunHistogram runs{};
    for (const Piece& p : pieces)
      if (p.k == k) AddZeroRuns(runs, p.runs);
    apply[k] = PlanRunSymbols(static_cast<int64_t>(set[k].size()), histograms[k], ranges[k], runs, plans[k]);
  }
  // Every coded piece stays at the front of its own bytes; separated
  // streams are whole items after the pieces.
  std::vector<size_t> coding;
  for (size_t i = 0; i < pieces.size(); ++i)
    if (apply[pieces[i].k]) coding.push_back(i);
  const auto items = static_cast<int64_t>(coding.size() + separated.size());
  ParallelFor(pool, items, [&](int64_t item, int) {
    if (item >= static_cast<int64_t>(coding.size())) {
      const int k = separated[static_cast<size_t>(item) - coding.size()];
      ZeroRunStage(k, set[k], histograms[k], ranges[k], runParameters[k]);
      return;
    }
    Piece& p = pieces[coding[static_cast<size_t>(item)]];
    p.coded = CodeZeroRunsInPlace(set[p.k].data() + p.begin, p.end - p.begin, plans[p.k].set);
    CountBytes(set[p.k].data() + p.begin, p.coded, p.counts.data());
  });
  for (int k = 0; k < kCodedInputs; ++k) {
    if (!apply[k]) continue;
    const auto n = static_cast<int64_t>(set[k].size());
    uint8_t* data = set[k].data();
    int64_t length = 0;
    std::erase_if(counted.pieces, [k](const CountedPiece& c) { return c.k == k; });
    for (const Piece& p : pieces) {
      if (p.k != k) continue;
      if (p.begin != length) std::memmove(data + length, data + p.begin, static_cast<size_t>(p.coded));
      counted.pieces.push_back({k, length, length + p.coded, p.counts});
      length += p.coded;
    }
    set[k].resize(static_cast<size_t>(length));
    RecordRunSymbols(k, n, plans[k], histograms[k], runParameters[k]);
  }
}

}  // namespace

double ShannonEntropy(const int32_t histogram[256]) {
  int64_t total = 0;
  for (int s = 0; s < 256; ++s) total += histogram[s];
  if (total == 0) return 0.0;
  double entropy = 0.0;
  for (int s = 0; s < 256; ++s) {
    // log2(0) is minus infinity and would turn the sum into NaN. Counts of 3 and 1 give 0.311 +
    // 0.5, about 0.811 bits per symbol.
    if (histogram[s] == 0) continue;
    const double p = static_cast<double>(histogram[s]) / static_cast<double>(total);
    entropy -= p * std::log2(p);
  }
  return entropy;
}

int64_t EntropyEstimate(int64_t length, double entropy) {
  // 1000 symbols at 2.5 bits make 312.5 bytes, reported as 312.
  return static_cast<int64_t>(static_cast<double>(length) * entropy / 8.0);
}

std::unique_ptr<StreamSet> EntropyEncode(StreamSet& set, EncodeObserver& observer, ThreadPool* pool,
                                         const StreamPieceCounts* counts) {
  if (set.count < kCodedInputs) return nullptr;
  for (int k = 0; k < kCodedInputs; ++k)
    if (set[k].size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return nullptr;

  int32_t histograms[kCodedInputs][256];
  double entropyBefore[kCodedInputs];
  SymbolRange ranges[kCodedInputs];
  // Every stream counted in pieces, all on the pool in one pass; the pieces
  // are those the payloads are packed in, so their counts give their bits.
  StreamPieces counted;
  std::vector<size_t> toCount;
  for (int k = 0; k < kCodedInputs; ++k) {
    const auto n = static_cast<int64_t>(set[k].size());
    const bool given = counts && !counts->stream[k].empty() &&
                       static_cast<int64_t>(counts->stream[k].size()) == (n + kPackPiece - 1) / kPackPiece;
    for (int64_t begin = 0, piece = 0; begin < n; begin += kPackPiece, ++piece) {
      if (!given) toCount.push_back(counted.pieces.size());
      counted.pieces.push_back({k, begin, std::min(n, begin + kPackPiece), given ? counts->stream[k][static_cast<size_t>(piece)] : std::array<int32_t, 256>{}});
    }
  }
  ParallelFor(pool, static_cast<int64_t>(toCount.size()), [&](int64_t item, int) {
    CountedPiece& c = counted.pieces[toCount[static_cast<size_t>(item)]];
    CountBytes(set[c.k].data() + c.begin, c.end - c.begin, c.counts.data());
  });
  for (int k = 0; k < kCodedInputs; ++k) {
    std::fill_n(histograms[k], 256, 0);
    for (const CountedPiece& c : counted.pieces)
      if (c.k == k)
        for (int v = 0; v < 256; ++v) histograms[k][v] += c.counts[static_cast<size_t>(v)];
    entropyBefore[k] = ShannonEntropy(histograms[k]);
  }
  ComputeRanges(histograms, set.singleChannel, ranges);

  auto out = std::make_unique<StreamSet>();
  out->count = kCodedStreamCount;
  out->singleChannel = set.singleChannel;
  std::vector<uint8_t> parameters(kParameterHeaderSize, 0);
  parameters.reserve(kMaxParameterSize);

  observer.ProgressCaption("RLE");
  observer.ProgressRange(0, 3);
  // The streams are independent: each collects its parameter bytes apart,
  // joined in stream order afterwards.
  for (int k = 0; k < kCodedInputs; ++k) observer.ProgressPosition(k);
  std::vector<uint8_t> runParameters[kCodedInputs];
  ZeroRunPhase(set, histograms, ranges, runParameters, counted, pool);
  for (int k = 0; k < kCodedInputs; ++k) {
    parameters[0] = static_cast<uint8_t>(parameters[0] | runParameters[k][0]);
    parameters.insert(parameters.end(), runParameters[k].begin() + 1, runParameters[k].end());
  }
  if (parameters[0] != 0) ComputeRanges(histograms, set.singleChannel, ranges);
  double entropyAfter[kCodedInputs];
  for (int k = 0; k < kCodedInputs; ++k) entropyAfter[k] = ShannonEntropy(histograms[k]);

  observer.ProgressCaption("Entropy encoding");
  std::vector<uint8_t> coded[kCodedInputs];
  bool mismatch[kCodedInputs] = {};
  for (int k = 0; k < kCodedInputs; ++k) {
    observer.ProgressPosition(k);
    StoreLe32(parameters.data() + 1 + 4 * k, static_cast<uint32_t>(set[k].size()));
  }
  PendingPayload payloads[kCodedInputs];
  const bool pieces = pool && pool->Size() > 1;
  ParallelFor(pool, kCodedInputs, [&](int64_t item, int) {
    const int k = static_cast<int>(item);
    coded[k] = CodeStream(set[k], histograms[k], ranges[k], mismatch[k], pieces ? &payloads[k] : nullptr);
  });
  if (pieces) PackPayloads(set, payloads, counted, coded, mismatch, pool);
  for (int k = 0; k < kCodedInputs; ++k)
    if (mismatch[k]) observer.Message(kLengthMismatchText, false);

  observer.Message(BuildReport(coded, parameters, entropyBefore, entropyAfter), false);
  for (int k = 0; k < kCodedInputs; ++k) (*out)[k] = std::move(coded[k]);
  (*out)[kParameterStream] = std::move(parameters);
  return out;
}

