// Readable failure output for the pipeline's records.
#pragma once

#include <ostream>

#include "pipeline/commands.hpp"

namespace tarnwick::pipeline {

inline void PrintTo(const PlannedCommand& command, std::ostream* os) {
  *os << command.program;
  for (const auto& arg : command.args) *os << ' ' << arg;
}

}  // namespace tarnwick::pipeline
