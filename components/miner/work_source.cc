/*
 * Turns a work error into text: the cap has a fixed sentence naming the algorithm's number, other
 * errors their stored message.
 */
#include "components/miner/work_source.h"

#include <fmt/format.h>

namespace tallwick::miner {

std::string WorkError::text() const {
  if (kind == Kind::Capped)
    return fmt::format(
        "algorithm {} has 40 of the last 100 blocks while the cap is in force; wait, or mine another",
        static_cast<unsigned>(algo));
  return message;
}

}  // namespace tallwick::miner
