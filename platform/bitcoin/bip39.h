// BIP-39 recovery phrases with the English word list.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace tallwick::platform::bitcoin::bip39 {

// The 2048 words in list order.
std::string_view word(uint16_t index);
// The position of a word in the list, or nullopt.
std::optional<uint16_t> find_word(std::string_view w);

// Words separated by single spaces for 16, 20, 24, 28 or 32 bytes of
// entropy; nullopt for another length.
std::optional<std::string> entropy_to_phrase(ByteView entropy);

// The entropy of a phrase of 12 to 24 words (a multiple of three) from the
// list, separated by single spaces, whose checksum matches; nullopt otherwise.
std::optional<Bytes> phrase_to_entropy(std::string_view phrase);
inline bool valid_phrase(std::string_view phrase) { return phrase_to_entropy(phrase).has_value(); }

// PBKDF2-HMAC-SHA512 of NFKD(phrase) with salt "mnemonic" + NFKD(passphrase),
// 2048 rounds; nullopt only when a text is not valid UTF-8.
std::optional<ByteArray<64>> phrase_to_seed(std::string_view phrase, std::string_view passphrase = {});

}  // namespace tallwick::platform::bitcoin::bip39
