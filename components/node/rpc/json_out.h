// Answers as the RPC writes them: every object's keys in ascending byte
// order of the key text, whatever order they were filled in.
#pragma once

#include <string>

#include "components/common/json.h"

namespace tallwick::node::rpc {

// The same value with the members of every object, at any depth, sorted by
// key bytes (so "_target" precedes "algo" and "height" precedes
// "height_at_connect").
common::json::Value sorted(const common::json::Value& v);

// Whether every object, at any depth, already has its keys in that order
// (equal keys side by side), so that sorted(v) would change nothing.
bool in_key_order(const common::json::Value& v);

// The compact text of sorted(v).
std::string write(const common::json::Value& v);

}  // namespace tallwick::node::rpc
