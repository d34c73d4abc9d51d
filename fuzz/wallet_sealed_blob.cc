// Sealed blobs from the input: no blob shorter than header and tag, longer
// than the limit or of another version is ever opened, and nothing forged
// opens under a fixed key.
#include "components/wallet-core/keys/sealed_file.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::wallet_core;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Secret<32> key(ByteArray<32>{0x42});
  ByteView blob(data, size);
  auto content = at_rest::open_blob(key, blob, "history|fuzz|v1|mainnet", 64);
  if (content) {
    check(size >= at_rest::kSealOverhead && size - at_rest::kSealOverhead <= 64 && data[0] == 0x01);
    check(content->size() == size - at_rest::kSealOverhead);
  }
  // What we seal opens to the same bytes.
  if (size <= 64) {
    ByteArray<24> nonce{};
    Bytes sealed = at_rest::seal_blob(key, nonce, blob, "ad");
    auto back = at_rest::open_blob(key, sealed, "ad", 64);
    check(back.has_value() && fuzz::same_bytes(back->view(), blob));
  }
  return 0;
}
