#pragma once

#include "../layers/walk.hpp"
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
//   version    u32      1 to 4 (below)
//   file size  u64      every byte, header and checksum included
//   schedules  from version 4: u32 count, then one record per distinct
//              schedule (the optimizer's slots first, then the layers'): its
//              kind's record byte, its settings, its position (u64 a count,
//              f64 a real); a holder refers to one by its place from 1, u32,
//              0 for none
//   layers     u32 count, then one record per distinct layer, members before
//              the containers that hold them: its kind's record byte, the
//              settings the version holds (f32 a number, u32 an integer, u8 a
//              flag, a u32 count and as many u32 for integers), its
//              schedules, its parameters and state arrays, from version 4 an
//              f32 learning-rate factor per parameter; a container's then u32
//              count, u32 indices of earlier records
//   network    u32 count, u32 indices of the model's own layers, in order
//   compiled   u8 0, or 1 followed by
//                the optimizer's record byte, settings and schedules, the
//                loss's, and the regularizer's (record 0: none)
//                u8 optimizer state 0 (the next fit starts it afresh), or 1 and
//                   for an optimizer that counts steps the step count (version
//                   1: u32 of at most 2147483647; from version 2: u64 of at
//                   most 9223372036854775807); then, when the version holds
//                   any of its lists of state arrays, u32 count (the
//                   parameters', 0 for a list it does not keep) and each list's
//                   arrays in turn, one per parameter in the order fit updates them
//   checksum   u32      CRC-32 of every byte before it
//
// An array is u32 rows, u32 cols, then rows x cols f32 in row-major order.
// A layer used at several places is one record, so it stays one layer.
//
// Each kind's record byte and the first version holding it, and the first
// version holding each of its settings and state lists, are its declaration's
// (model/kinds.hpp lists the kinds). Version 2 differs from 1 only in the
// width of the step count; version 3 has version 2's and holds the records,
// settings and lists that came with it; version 4 (model_file_blocks_version,
// core/kind.hpp) adds the schedules, the learning-rate factors and the records
// and settings of the blocks of tabular networks. A file is written as the
// lowest version that holds it: the lowest holding every record it uses, every
// setting away from its default, every schedule and every learning-rate
// factor other than 1, and version 2 for a step count past 2147483647; so
// engines that read only version 1 keep reading what they always could and
// refuse the rest as unsupported, by number.

// The first version; the one that widened the step count; the one that came
// with the records and settings of the kinds added since (each declaration
// names its versions, and a reader takes every version up to the newest any
// declaration names).
inline constexpr std::uint32_t model_file_version = 1;
inline constexpr std::uint32_t model_file_wide_steps_version = 2;
inline constexpr std::uint32_t model_file_extended_version = 3;
// model_file_blocks_version, 4, is in core/kind.hpp, where the declarations name it.
inline constexpr std::size_t model_file_magic_size = 8;
extern const std::uint8_t model_file_magic[model_file_magic_size];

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
