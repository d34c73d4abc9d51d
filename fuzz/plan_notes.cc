// Random bytes as a sealed plan note: a note that opens must seal back to the
// same bytes under its own nonce, and its terms must survive the trip.
#include <cstdlib>
#include <cstring>

#include "components/wallet-core/keys/plan_note.h"

using namespace tallwick;
using namespace tallwick::wallet_core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Secret<32> key;
  std::memset(key.data(), 0x5C, 32);
  // With a leading 0x01 the rest is a plaintext to seal first, so the fuzzer
  // reaches the opening side with notes that authenticate.
  if (size > 0 && data[0] == 0x01 && size >= 1 + 12 + plan_note::kPlainBytes) {
    PlanNote n;
    n.kind = (data[13] & 1) ? NoteKind::Start : NoteKind::End;
    std::memcpy(&n.terms.number, data + 14, 4);
    std::memcpy(n.terms.heir_key.data(), data + 18, 33);
    std::memcpy(&n.terms.heir_key_index, data + 51, 4);
    std::memcpy(&n.terms.wait_blocks, data + 55, 4);
    std::memcpy(&n.terms.made_at_height, data + 59, 4);
    ByteArray<12> nonce{};
    std::memcpy(nonce.data(), data + 1, 12);
    const Bytes sealed = plan_note::seal_with_nonce(n, key, nonce);
    if (sealed.size() != plan_note::kSealedBytes) std::abort();
    auto opened = plan_note::open(sealed, key);
    if (!opened || opened->kind != n.kind || !opened->terms.same_terms(n.terms)) std::abort();
    Bytes tampered = sealed;
    tampered[data[12] % tampered.size()] ^= 0x01;
    if (plan_note::open(tampered, key)) std::abort();
    return 0;
  }
  auto opened = plan_note::open(ByteView(data, size), key);
  if (!opened) return 0;
  ByteArray<12> nonce{};
  std::memcpy(nonce.data(), data, 12);
  const Bytes again = plan_note::seal_with_nonce(*opened, key, nonce);
  if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
  return 0;
}
