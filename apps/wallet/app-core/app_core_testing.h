// A core over a real regtest node whose chain store lives in a temporary
// folder, with its wallet folder beside it and the rollback record in a
// settings folder of its own (the weaker protection of a computer without a
// keychain). Fast key stretching; everything is removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "apps/wallet/app-core/app_core.h"
#include "components/consensus/model/params.h"
#include "components/node/services/node.h"
#include "components/node/store/chain.h"

namespace tallwick::app_core::testing {

namespace stdfs = std::filesystem;

inline constexpr wallet_core::KdfParams kFastKdf{8, 1, 1};
inline constexpr char kPassword[] = "correct horse battery";
inline constexpr char kOtherPassword[] = "another good password";

inline stdfs::path fresh_dir(const char* what) {
  static std::atomic<int> n{0};
  stdfs::path p = stdfs::temp_directory_path() / ("tw-app-core-" + std::string(what) + "-" +
                                                  std::to_string(::getpid()) + "-" + std::to_string(n++));
  stdfs::remove_all(p);
  stdfs::create_directories(p);
  return p;
}

inline std::shared_ptr<node::Node> disk_node(const stdfs::path& folder,
                                             common::Network n = common::Network::Regtest) {
  auto chain = node::chain::Chain::open_at(folder, consensus::Params::for_network(n));
  if (!chain) {
    ADD_FAILURE() << "chain store: " << chain.error().text();
    std::abort();
  }
  return std::make_shared<node::Node>(std::move(*chain));
}

inline CoreOptions folder_pins(const stdfs::path& pins) {
  CoreOptions o;
  o.pin_store = [pins](const stdfs::path&) { return std::make_shared<wallet_core::FolderStore>(pins); };
  return o;
}

// The network's data folder with "chain", "wallet" and "pins" in it.
struct CoreFolder {
  stdfs::path root;
  std::shared_ptr<node::Node> node;
  std::shared_ptr<AppCore> core;

  explicit CoreFolder(const char* what, CoreOptions options = {}) : root(fresh_dir(what)) {
    node = disk_node(root / "chain");
    if (!options.pin_store) options.pin_store = folder_pins(root / "pins").pin_store;
    core = AppCore::new_full(node, root / "wallet", kFastKdf, std::move(options));
  }
  ~CoreFolder() {
    core.reset();
    node.reset();
    stdfs::remove_all(root);
  }
  stdfs::path wallet() const { return root / "wallet"; }
};

// A new wallet whose backup is confirmed; its words.
inline std::vector<std::string> confirmed_wallet(AppCore& core) {
  auto words = core.create_wallet(kPassword);
  if (!words) {
    ADD_FAILURE() << words.error();
    return {};
  }
  auto quiz = core.backup_quiz();
  if (!quiz) {
    ADD_FAILURE() << quiz.error();
    return {};
  }
  std::vector<std::string> answers;
  for (std::size_t p : *quiz) answers.push_back((*words)[p - 1]);
  auto ok = core.confirm_backup(answers);
  if (!ok || !*ok) ADD_FAILURE() << "the backup was not confirmed";
  return *words;
}

inline std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace tallwick::app_core::testing
