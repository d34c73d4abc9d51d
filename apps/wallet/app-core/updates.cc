/*
 * Restores the remembered update state from disk and decides whether this build has an update
 * channel. UpdatesState::load reads the file, hands its text to parse_file and stores the result
 * beside the answer of updater_config, each behind its own lock. A missing file means defaults,
 * while one that exists but can't be used sets highest_issued to the current time, so that losing
 * the record doesn't let older announcements back in.
 */
#include "apps/wallet/app-core/updates.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "components/common/fs.h"

#ifndef TALLWICK_UPDATE_PUBKEY
// Without a value from the build the key is empty, which updater_config answers with the off
// reason.
#define TALLWICK_UPDATE_PUBKEY ""
#endif
#ifndef TALLWICK_UPDATE_ENDPOINT
#define TALLWICK_UPDATE_ENDPOINT ""
#endif

namespace tallwick::app_core {

namespace json = common::json;
using json::JsonError;
using json::Value;

namespace updates {

Result<UpdaterConfig, std::string> updater_config(common::Network network) {
  const UpdaterConfig built{TALLWICK_UPDATE_PUBKEY, TALLWICK_UPDATE_ENDPOINT};
  if (network != common::Network::Testnet || built.pubkey.empty() || built.endpoint.empty())
    return fail(std::string(kUpdatesOff));
  return built;
}

Result<UpdatesFile, JsonError> parse_file(std::string_view text) {
  const Value v = TW_TRY(json::parse(text));
  if (v.type() != Value::Type::Object)
    return fail(JsonError{JsonError::Kind::InvalidType, "", "value", "struct UpdatesFile"});
  // Values come back in the order of the names listed here, so f[0] is auto_check and f[5] is
  // notified_version; the list and the indexes must change together.
  const auto f = TW_TRY(json::fields(
      v, "UpdatesFile",
      {"auto_check", "announcement", "highest_id", "highest_issued", "dismissed", "notified_version"}, 0));
  UpdatesFile out;
  if (f[0]) out.auto_check = TW_TRY(json::as_bool(*f[0]));
  if (f[1] && !f[1]->is_null()) out.announcement = TW_TRY(json::as_string(*f[1]));
  if (f[2]) out.highest_id = TW_TRY(json::as_u64(*f[2]));
  if (f[3]) out.highest_issued = TW_TRY(json::as_u64(*f[3]));
  if (f[4]) {
    const auto* items = TW_TRY(json::as_array(*f[4]));
    for (const Value& item : *items) {
      const uint64_t id = TW_TRY(json::as_u64(item));
      out.dismissed.push_back(id);
    }
    // Kept in ascending order whatever the file holds: [5,1,3] becomes 1, 3, 5. Repeats are not
    // removed.
    std::sort(out.dismissed.begin(), out.dismissed.end());
  }
  if (f[5] && !f[5]->is_null()) out.notified_version = TW_TRY(json::as_string(*f[5]));
  return out;
}

}  // namespace updates

std::unique_ptr<UpdatesState> UpdatesState::load(const std::filesystem::path& data_folder,
                                                 common::Network network, uint64_t now) {
  const std::filesystem::path path = data_folder / kUpdatesFile;
  UpdatesFile file;
  auto bytes = common::fs::read_all(path, 1 << 20);
  if (!bytes) {
    if (bytes.error().kind != common::fs::FsError::Kind::NotFound) {
      std::fprintf(stderr, "%s\n",
                   fmt::format("{} couldn't be read ({}); announcements issued before now are refused",
                               path.string(), bytes.error().text())
                       .c_str());
      file.highest_issued = now;
    }
  } else if (auto parsed = updates::parse_file(
                 std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))) {
    // Assigned only after the whole document has parsed, so a damaged file contributes none of its
    // values.
    file = *parsed;
  } else {
    std::fprintf(
        stderr, "%s\n",
        fmt::format("{} is damaged; announcements issued before now are refused", path.string()).c_str());
    file.highest_issued = now;
  }
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<UpdatesState>(
      new UpdatesState(path, updates::updater_config(network), std::move(file)));
}

Result<UpdaterConfig, std::string> UpdatesState::config() {
  // The copy is made under the lock, so no reference to the guarded value leaves it.
  return config_.with_lock([](Result<UpdaterConfig, std::string>& c) { return c; });
}

UpdatesFile UpdatesState::file() {
  return file_.with_lock([](UpdatesFile& f) { return f; });
}

}  // namespace tallwick::app_core
