// The core's chain access over the light client: the headers it follows
// and the nodes it asks. It has no full-node verbs, no node key of its own
// and no finality or clock alarms of a node; the supply figures are the ones
// its nodes agree on.
//
// Thread contract: ChainAccess's.
#pragma once

#include <memory>

#include "apps/wallet/app-core/chain_access.h"
#include "components/light/source.h"

namespace tallwick::app_core {

class LightAccess final : public ChainAccess {
 public:
  explicit LightAccess(std::shared_ptr<light::LightSource> light);

  const std::shared_ptr<light::LightSource>& light() const { return light_; }

  Mode mode() const override { return Mode::Light; }
  const consensus::Params& params() const override { return light_->params(); }
  chain_source::ChainSource& source() override { return *light_; }
  Result<ChainTip, std::string> tip() override;
  bool knows_block(const consensus::BlockId& id) override;
  uint64_t final_height() override;
  Result<std::optional<SupplySummary>, std::string> supply_summary() override;
  bool finality_conflict() override { return false; }
  bool finality_gap() override { return false; }
  ClockLagView clock_lag() override { return {}; }
  std::vector<PeerLine> peers() override;
  uint64_t waiting_transactions() override;
  std::optional<consensus::Transaction> pending_transaction(const consensus::Txid& txid) override;
  std::optional<std::string> own_key() override { return std::nullopt; }
  FullNodeControl* full() override { return nullptr; }

 private:
  const std::shared_ptr<light::LightSource> light_;
};

}  // namespace tallwick::app_core
