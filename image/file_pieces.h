// Reading large files in pieces on a pool of threads, for the encoder's
// image readers and the decoder's input alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

class File;
class ThreadPool;

// Files from this size on are read in pieces on the pool.
inline constexpr int64_t kPieceReadMin = int64_t{1} << 20;
inline constexpr int64_t kReadPiece = int64_t{1} << 20;

// Reads count bytes of the file from offset, in pieces on the pool: into
// target, or with spread into a buffer per worker that spread(begin, bytes,
// n) then takes (begin counted from offset). False when a piece comes up
// short or no buffer can be had; error is then the failed read's errno, when
// it has one.
bool ReadInPieces(const File& file, int64_t offset, int64_t count, uint8_t* target, ThreadPool* pool, int& error,
                  const std::function<void(int64_t begin, const uint8_t* bytes, size_t n)>& spread = {});

// Reads the whole file in pieces on the pool into bytes (length bytes, the
// length the file had when opened). False when a piece fails or the file
// turned out shorter or longer than length: the caller then reads it the
// plain way.
bool ReadPieces(const File& file, int64_t length, uint8_t* bytes, ThreadPool* pool, int& error);
