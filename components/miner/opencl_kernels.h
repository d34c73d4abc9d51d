// The two OpenCL programs the graphics-card miner carries as source and
// compiles on the device: the dataset builder and the search template.
#pragma once

#include <string_view>

namespace tallwick::miner::opencl {

// Kernel "dag_items": 64-byte dataset items from the light cache.
std::string_view dataset_program();
// Kernel "search", with "/*PROGRAM*/" inside its round loop.
std::string_view search_template();

}  // namespace tallwick::miner::opencl
