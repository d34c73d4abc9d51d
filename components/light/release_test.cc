// The release time the build carries: a light client warns that its
// checkpoint is outdated 90 days after it when no checkpoint header is
// stored, so it must not be older than what the build itself knows.
#include <gtest/gtest.h>

#include <ctime>

#include "components/consensus/model/params.h"
#include "components/light/source.h"

namespace tallwick::light {
namespace {

TEST(ReleaseTime, IsNotBeforeTheNewestHeaderTheBuildKnowsNorInTheFuture) {
  for (const auto n :
       {consensus::Network::Mainnet, consensus::Network::Testnet, consensus::Network::Regtest}) {
    const auto& p = consensus::Params::for_network(n);
    SCOPED_TRACE(static_cast<int>(n));
    EXPECT_GE(kReleaseTime, p.genesis_time);
    // The build names no header time of a checkpoint: one added with a
    // checkpoint is to be checked here as well.
    EXPECT_FALSE(p.assumed_checkpoint.has_value())
        << "compare the release time with the checkpoint header's time too";
  }
  EXPECT_LE(kReleaseTime, static_cast<uint64_t>(std::time(nullptr)));
}

}  // namespace
}  // namespace tallwick::light
