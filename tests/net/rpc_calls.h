// The RPC answers of a test node process read as the net tests need them,
// and the hand-over of blocks a relay has not brought.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/net/net_process.h"

namespace tallwick::net_test {

inline std::string quoted(const std::string& s) { return "\"" + s + "\""; }
inline std::string text(const json::Value& v) { return json::as_string(v).value(); }
inline std::string field(const json::Value& o, const char* key) { return text(*o.find(key)); }
inline uint64_t number(const json::Value& v) { return json::as_u64(v).value(); }

inline uint64_t height_of(NodeProcess& p) { return number(p.result("getblockcount")); }

inline std::string block_hex(NodeProcess& p, uint64_t height) {
  const std::string id = text(p.result("getblockhash", "[" + std::to_string(height) + "]"));
  return field(p.result("getblock", "[" + quoted(id) + "]"), "hex");
}

// Submits a block; one the relay brought first counts as taken.
inline bool submitted(NodeProcess& to, const std::string& block_hex) {
  auto a = to.call("submitblock", "[" + quoted(block_hex) + "]");
  if (!a) return false;
  const json::Value* e = a->find("error");
  return !e || field(*e, "message") == "block was already submitted";
}

// Hands `to` the blocks of `from` above its own height, in order.
inline bool reaches(NodeProcess& from, NodeProcess& to) {
  const uint64_t top = height_of(from);
  for (uint64_t h = height_of(to) + 1; h <= top; ++h)
    if (!submitted(to, block_hex(from, h))) return false;
  return text(to.result("getbestblockhash")) == text(from.result("getbestblockhash"));
}

}  // namespace tallwick::net_test
