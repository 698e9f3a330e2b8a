// The writing side of the container: the framed stream set and the whole file.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "container/container.h"
#include "image/raw_image.h"

namespace {

// Appends the header, the range bytes and the frame of the set; returns the
// length of the header and range bytes.
size_t AppendHead(const CompressedFile& file, std::vector<uint8_t>& out) {
  const size_t start = out.size();
  AppendFileHeader(out, file.flags, file.width, file.height, kCompressedType, static_cast<uint8_t>(file.rangeBytes.size()));
  out.insert(out.end(), file.rangeBytes.begin(), file.rangeBytes.end());
  const size_t headerLength = out.size() - start;
  const std::vector<uint8_t> frame = FrameHeader(file.coded);
  out.insert(out.end(), frame.begin(), frame.end());
  return headerLength;
}

// The bytes after the streams: the set's checksum and, with kFlagFileCheck,
// the CRC-32 of everything before it (head, streams, checksum).
std::vector<uint8_t> Tail(std::span<const uint8_t> head, const CompressedFile& file, const StreamSet& coded,
                          ThreadPool* pool) {
  std::vector<uint8_t> tail(1, StreamSetChecksum(coded, 0, pool));
  if (file.flags & kFlagFileCheck) {
    uint32_t crc = Crc32(head.data(), head.size());
    for (int i = 0; i < coded.count; ++i) crc = Crc32(coded[i].data(), coded[i].size(), crc);
    crc = Crc32(tail.data(), tail.size(), crc);
    uint8_t stored[kFileCheckSize];
    StoreLe32(stored, crc);
    tail.insert(tail.end(), stored, stored + kFileCheckSize);
  }
  return tail;
}

}  // namespace

std::vector<uint8_t> MakeRangeBytes(const uint8_t minima[3], const uint8_t maxima[3], bool singleChannel) {
  const size_t channels = singleChannel ? 1 : 3;
  std::vector<uint8_t> bytes(minima, minima + channels);
  // Channel c's maximum lands at index channels + c, which is where CheckRangeBytes looks for it.
  bytes.insert(bytes.end(), maxima, maxima + channels);
  return bytes;
}

void AppendStreamSet(const StreamSet& set, std::vector<uint8_t>& out) {
  const std::vector<uint8_t> header = FrameHeader(set);
  size_t total = header.size() + 1;
  for (int i = 0; i < set.count; ++i) total += set[i].size();
  out.reserve(out.size() + total);
  out.insert(out.end(), header.begin(), header.end());
  for (int i = 0; i < set.count; ++i) out.insert(out.end(), set[i].begin(), set[i].end());
  out.push_back(StreamSetChecksum(set, 0));
}

size_t WriteCompressedFile(const CompressedFile& file, std::vector<uint8_t>& out) {
  const size_t start = out.size();
  // Room for the whole file at once: the streams are copied in only once.
  size_t total = 64 + file.rangeBytes.size() + 16 * static_cast<size_t>(file.coded.count) + kFileCheckSize;
  for (int i = 0; i < file.coded.count; ++i) total += file.coded[i].size();
  out.reserve(start + total);
  const size_t headerLength = AppendHead(file, out);
  const std::span<const uint8_t> head(out.data() + start, out.size() - start);
  const std::vector<uint8_t> tail = Tail(head, file, file.coded, nullptr);
  for (int i = 0; i < file.coded.count; ++i) out.insert(out.end(), file.coded[i].begin(), file.coded[i].end());
  out.insert(out.end(), tail.begin(), tail.end());
  return headerLength;
}

size_t CompressedFileParts::Size() const {
  size_t size = head.size() + tail.size();
  for (int i = 0; i < coded.count; ++i) size += coded[i].size();
  return size;
}

void CompressedFileParts::AppendTo(std::vector<uint8_t>& out) const {
  out.reserve(out.size() + Size());
  out.insert(out.end(), head.begin(), head.end());
  for (int i = 0; i < coded.count; ++i) out.insert(out.end(), coded[i].begin(), coded[i].end());
  out.insert(out.end(), tail.begin(), tail.end());
}

void ComposeCompressedFile(CompressedFile&& file, CompressedFileParts& parts, ThreadPool* pool) {
  parts.head.clear();
  parts.headerLength = AppendHead(file, parts.head);
  parts.coded = std::move(file.coded);
  parts.tail = Tail(parts.head, file, parts.coded, pool);
}
