// The node key file as it comes back from disk: 32 bytes are the key's
// secret, an empty file gets a new key, and any other length is refused as
// damaged and left exactly as it was.
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "components/node/peers/node_key.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tallwick::fuzz::ScratchDir dir("tw-fuzz-node-key");
  const auto file = dir.path() / "node_key";
  std::filesystem::remove(file);
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  ::chmod(file.c_str(), 0600);
  auto key = node::load_node_key(dir.path());
  if (size == 32 || size == 0) {
    check(key.has_value());
    if (size == 32) check(std::equal(data, data + 32, key->secret().data()));
    return 0;
  }
  check(!key && key.error().kind == node::NodeKeyError::Kind::Damaged);
  std::ifstream in(file, std::ios::binary);
  const std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  check(back.size() == size && std::equal(back.begin(), back.end(), reinterpret_cast<const char*>(data)));
  return 0;
}
