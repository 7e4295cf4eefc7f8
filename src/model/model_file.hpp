#pragma once

#include "model.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velora::core {

// A model file holds a network, its compile settings and its optimizer's state.
// Reading one runs no code from it. Layout (every number little-endian):
//
//   magic      8 bytes  89 42 52 58 0D 0A 1A 0A  ("\x89BRX\r\n\x1a\n")
//   version    u32      1
//   file size  u64      every byte, header and checksum included
//   layers     u32 count, then one record per distinct layer, members before
//              the containers that hold them:
//                u8 kind: 1 dense   array weights (in x out), array bias (1 x out)
//                         2 relu
//                         3 leaky    f32 alpha
//                         4 sequential  u32 count, u32 indices of earlier records
//   network    u32 count, u32 indices of the model's own layers, in order
//   compiled   u8 0, or 1 followed by
//                u8 optimizer 1 SGD, 2 Adam; f32 learning rate
//                u8 loss 1 squared error, 2 softmax cross-entropy
//                u8 regularizer 0 none, 1 L2 followed by f32 strength
//                u8 optimizer state 0 (the next fit starts it afresh), or 1 and,
//                   for Adam, i32 step count, u32 count, that many first moments,
//                   then as many second moments (arrays, one per parameter in
//                   the order fit updates them)
//   checksum   u32      CRC-32 of every byte before it
//
// An array is u32 rows, u32 cols, then rows x cols f32 in row-major order.
// A layer used at several places is one record, so it stays one layer.

inline constexpr std::uint32_t model_file_version = 1;
inline constexpr std::size_t model_file_magic_size = 8;
extern const std::uint8_t model_file_magic[model_file_magic_size];

// A network whose forward pass would run more layers than this (containers
// shared at many places multiply) is neither saved nor loaded: a few bytes of
// file must not be able to demand unbounded memory.
inline constexpr std::uint64_t max_layer_applications = std::uint64_t{1} << 20;

// The bytes of a file holding `model`. Throws std::invalid_argument for a
// layer, loss, regularizer or optimizer of a kind the format cannot hold.
std::vector<std::uint8_t> encode_model(Model& model);

// The model a file's bytes describe. Throws std::invalid_argument naming what
// is wrong when they are not a whole, intact model file of a version this
// engine reads. Every length is checked against the bytes that remain before
// anything is allocated for it.
std::shared_ptr<Model> decode_model(const std::uint8_t* data, std::size_t size);

// Writes to a new file in the same directory, flushes it to the disk and
// renames it over `path`, so `path` always names a whole file, old or new.
// Failing to open, write or rename throws std::system_error.
void save_model(Model& model, const std::string& path);
// std::system_error when the file cannot be opened or read.
std::shared_ptr<Model> load_model(const std::string& path);

// Little-endian float32 bytes of a matrix's elements in row-major order, as
// files and pickled states hold them, and back. matrix_from_float_bytes throws
// std::invalid_argument unless both dimensions and their product lie in
// 0 … 2147483647 and `size` is exactly 4 bytes per element.
std::string float_bytes(const Matrix& m);
Matrix matrix_from_float_bytes(std::int64_t rows, std::int64_t cols, const char* data, std::size_t size);

}  // namespace velora::core
