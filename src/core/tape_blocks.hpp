#pragma once

// The backward rules of the tabular blocks' tape operations, whose forward
// rules stand beside them in core/tape_blocks.cpp; TapeEntry::backward hands
// those entries here.

#include "tape.hpp"

namespace velora {

void block_backward(const TapeEntry& entry);

}  // namespace velora
