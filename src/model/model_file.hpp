#pragma once

#include "model.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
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

// A file operation that failed, with the file or folder at fault: not always
// the path the caller gave, but the folder a save could not create its file in,
// or the file a symbolic link leads to.
class FileError : public std::system_error {
public:
    FileError(int code, const std::string& what, std::string path, std::string reason = {});
    const std::string& path() const noexcept { return path_; }
    // What is wrong with path() in a few words; the code's own text unless a
    // plainer one exists ("No such folder").
    const std::string& reason() const noexcept { return reason_; }

private:
    std::string path_;
    std::string reason_;
};

// Writes `size` bytes to a new file in the folder of `path`, flushes it to the
// disk and renames it over `path`, so `path` always names a whole file, old or
// new, whatever fails on the way. A symbolic link is followed and the file it
// leads to replaced; a replaced file keeps its permissions, a new one gets
// 0666 less the umask. Anything that exists but is not a regular file (a
// folder, a device, a pipe) is refused. Throws FileError. The new file has no
// name until it is whole where the file system allows (Linux's O_TMPFILE);
// elsewhere a save killed on the way leaves a ".brevix-<pid>-<n>.tmp" behind,
// which a later save in that folder removes once its process is gone and it
// has not changed for an hour.
void replace_file(const std::string& path, const std::uint8_t* data, std::size_t size);
// The model's file written by replace_file.
void save_model(Model& model, const std::string& path);
// Reads only regular files (a device or a pipe could be endless), and reads
// them into one buffer of the file's size. FileError when the file cannot be
// opened or read, std::invalid_argument as decode_model.
std::shared_ptr<Model> load_model(const std::string& path);

// Little-endian float32 bytes of a matrix's elements in row-major order, as
// files and pickled states hold them, and back. matrix_from_float_bytes throws
// std::invalid_argument unless both dimensions and their product lie in
// 0 … 2147483647 and `size` is exactly 4 bytes per element.
std::string float_bytes(const Matrix& m);
Matrix matrix_from_float_bytes(std::int64_t rows, std::int64_t cols, const char* data, std::size_t size);

}  // namespace velora::core
