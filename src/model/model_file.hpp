#pragma once

#include "byte_codec.hpp"
#include "file_io.hpp"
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
//   version    u32      1, 2 or 3 (below)
//   file size  u64      every byte, header and checksum included
//   layers     u32 count, then one record per distinct layer, members before
//              the containers that hold them:
//                u8 kind: 1 dense   array weights (in x out), array bias (1 x out)
//                         2 relu
//                         3 leaky    f32 alpha
//                         4 sequential  u32 count, u32 indices of earlier records
//              (an activation's kind is its declaration's file record,
//              layers/activation_layers.cpp)
//   network    u32 count, u32 indices of the model's own layers, in order
//   compiled   u8 0, or 1 followed by
//                u8 optimizer 1 SGD, 2 Adam; f32 learning rate
//                u8 loss 1 squared error, 2 softmax cross-entropy
//                u8 regularizer 0 none, 1 L2 followed by f32 strength
//                u8 optimizer state 0 (the next fit starts it afresh), or 1 and,
//                   for Adam, the step count (version 1: u32 of at most
//                   2147483647; versions 2 and 3: u64 of at most 9223372036854775807),
//                   u32 count, that many first moments, then as many second
//                   moments (arrays, one per parameter in the order fit updates them)
//   checksum   u32      CRC-32 of every byte before it
//
// An array is u32 rows, u32 cols, then rows x cols f32 in row-major order.
// A layer used at several places is one record, so it stays one layer.
//
// Version 2 differs only in the width of the step count. Version 3 has the
// step count of version 2 and holds what the first two cannot:
//   layers     kinds 5 tanh and 6 sigmoid, with no payload
//   optimizer  SGD: f32 learning rate, f32 momentum, u8 nesterov;
//              Adam: f32 learning rate, f32 beta_1, f32 beta_2, f32 epsilon,
//              u8 combined_step
//   loss       also 3 half squared error, 4 binary cross-entropy, 5 Poisson
//   regularizer L2: f32 strength, u8 per_sample
//   optimizer state, for SGD: u32 count, then that many velocities (arrays,
//              one per parameter in the order fit updates them; none when
//              it keeps no velocity)
// A file is written as the lowest version that holds it: version 1 whenever
// its step count fits and it uses nothing of version 3, so engines that read
// only version 1 keep reading what they always could and refuse the rest as
// unsupported, by number.

inline constexpr std::uint32_t model_file_version = 1;
inline constexpr std::uint32_t model_file_wide_steps_version = 2;
inline constexpr std::uint32_t model_file_extended_version = 3;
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

// The model's file written by replace_file.
void save_model(Model& model, const std::string& path);
// Reads only regular files (a device or a pipe could be endless), and reads
// them into one buffer of the file's size. FileError when the file cannot be
// opened or read, std::invalid_argument as decode_model.
std::shared_ptr<Model> load_model(const std::string& path);

}  // namespace velora::core
