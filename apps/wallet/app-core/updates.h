// The update machinery's memory: updates.json in the network's data folder
// (the announcements' replay protection, the user's dismissals, whether the
// periodic check runs) and the update channel this build is bound to.
//
// Thread contract: each part has its own lock and no operation holds two of
// them at once; any thread may call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "apps/wallet/app-core/lock_order.h"
#include "base/result.h"
#include "base/sync.h"
#include "components/common/json.h"
#include "components/common/network.h"

namespace tallwick::app_core {

inline constexpr char kUpdatesFile[] = "updates.json";
inline constexpr char kUpdatesOff[] = "Updates are off in this build: its release key isn't set yet.";

// The update channel of this build: the release key (a minisign public-key
// file, base64) and the manifest address; both are build settings.
struct UpdaterConfig {
  std::string pubkey;
  std::string endpoint;
};

struct UpdatesFile {
  bool auto_check = true;
  std::optional<std::string> announcement;
  uint64_t highest_id = 0;
  uint64_t highest_issued = 0;
  std::vector<uint64_t> dismissed;
  std::optional<std::string> notified_version;
  bool operator==(const UpdatesFile&) const = default;
};

namespace updates {

// Testnet has a channel when the build sets both values; every other
// network, and a build without them, answers the off reason.
Result<UpdaterConfig, std::string> updater_config(common::Network network);
// The file's document: one object, every key optional, unknown keys skipped.
Result<UpdatesFile, common::json::JsonError> parse_file(std::string_view text);

}  // namespace updates

class UpdatesState {
 public:
  // Built once with the core: the file read from the data folder (defaults
  // when missing; defaults with highest_issued at `now` when unreadable or
  // damaged, told on standard error); never fails.
  static std::unique_ptr<UpdatesState> load(const std::filesystem::path& data_folder, common::Network network,
                                            uint64_t now);

  const std::filesystem::path& path() const { return path_; }
  // The channel, or the off reason.
  Result<UpdaterConfig, std::string> config();
  UpdatesFile file();

 private:
  UpdatesState(std::filesystem::path path, Result<UpdaterConfig, std::string> config, UpdatesFile file)
      : path_(std::move(path)),
        config_(locks::kUpdatesConfig, std::move(config)),
        file_(locks::kUpdatesFile, std::move(file)) {}

  const std::filesystem::path path_;
  Guarded<Result<UpdaterConfig, std::string>> config_;
  Guarded<UpdatesFile> file_;
};

}  // namespace tallwick::app_core
