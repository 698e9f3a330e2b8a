// StreamSet: the record of up to ten byte streams that passes between the
// stages. A decorrelated set has four streams (residual planes 0, 1, 2 and the
// auxiliary stream 3), a coded set five (four coded streams and the parameter
// stream). Stream i is valid for i below count; its size is the size of its
// buffer. The set owns its buffers and frees them itself. singleChannel
// travels with the planes from the decorrelator to the later stages: only
// plane 0 is coded (planes 1 and 2 are stored as constants).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

inline constexpr int kMaxStreams = 10;

struct StreamSet {
  int count = 0;  // 0 to kMaxStreams
  bool singleChannel = false;
  std::array<std::vector<uint8_t>, kMaxStreams> streams;

  StreamSet() = default;
  StreamSet(const StreamSet&) = delete;
  StreamSet& operator=(const StreamSet&) = delete;
  StreamSet(StreamSet&&) = default;
  StreamSet& operator=(StreamSet&&) = default;

  // Size of stream i as the file records it.
  uint32_t Size(int i) const { return static_cast<uint32_t>(streams[static_cast<size_t>(i)].size()); }
  std::vector<uint8_t>& operator[](int i) { return streams[static_cast<size_t>(i)]; }
  const std::vector<uint8_t>& operator[](int i) const { return streams[static_cast<size_t>(i)]; }
};

// The streams of a set seen in place, or streams that lie in a file's bytes
// (the decoder reads a file's coded streams where they are).
struct StreamSpans {
  int count = 0;
  std::array<std::span<const uint8_t>, kMaxStreams> streams{};

  StreamSpans() = default;
  StreamSpans(const StreamSet& set) : count(set.count) {  // NOLINT: a set is read as its streams
    for (size_t i = 0; i < streams.size(); ++i) streams[i] = set.streams[i];
  }
  std::span<const uint8_t> operator[](int i) const { return streams[static_cast<size_t>(i)]; }
};
