// Records the chat store keeps in its meta rows.
#pragma once

#include "base/result.h"
#include "components/messaging/chat_error.h"
#include "components/messaging/payload.h"

namespace tallwick::messaging {

struct RelayPin {
  std::string relay;
  Hash32 pin{};
  bool operator==(const RelayPin&) const = default;
};

namespace chat_store {
Result<std::vector<RelayPin>, ChatError> read_relay_pins(ByteView bytes);
void write_relay_pins(Bytes& out, const std::vector<RelayPin>& pins);
}  // namespace chat_store

}  // namespace tallwick::messaging
