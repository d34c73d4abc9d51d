// The page in a real window over a stand-in core: the embedded page and a
// table of replies with the core's records, key for key, for the window
// tests. It moves no money and keeps nothing on disk.
//   --automation    let WebKitWebDriver attach
//   --data-dir=DIR  keep the web view's storage there
//   --bare          show a one-line page instead, the benchmark's baseline
#include <qrencode.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/webview/app.h"
#include "web/page.h"
extern "C" {
#include "twbare.h"
}

namespace wv = tallwick::platform::webview;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kLocked = "The wallet is locked. Enter your password to open it.";
constexpr const char* kAddress = "rtlwk1qg3d8r0c6f5j2w4x7m9n8p0s2t4v6y8z0a2c4e6";
constexpr const char* kTxid = "a3f1c2d4e5b60718293a4b5c6d7e8f90112233445566778899aabbccddeeff00";
constexpr uint64_t kCoin = 100'000'000;
constexpr uint64_t kReward = 50 * kCoin;
constexpr uint64_t kFee = 226;
constexpr uint64_t kMaturity = 100;
constexpr uint64_t kTime = 1'798'000'000;

const std::vector<std::string> kWords = {"abandon", "ability",  "able",   "about", "above",  "absent",
                                         "absorb",  "abstract", "absurd", "abuse", "access", "accident"};
const std::vector<uint64_t> kQuiz = {2, 7, 11};

// The amount text of the core: whole coins without a point, at most 8
// decimals, no trailing zeros.
std::string amount_text(uint64_t units) {
  std::string s = std::to_string(units / kCoin);
  uint64_t frac = units % kCoin;
  if (frac == 0) return s;
  std::string f = std::to_string(frac);
  f.insert(0, 8 - f.size(), '0');
  while (f.back() == '0') f.pop_back();
  return s + "." + f;
}

std::string trimmed_lower(std::string s) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), [&](unsigned char c) { return !blank(c); }));
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Level M, the smallest version, no quiet zone: the rows the core sends.
json qr_rows(const std::string& text) {
  json rows = json::array();
  QRcode* q = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M);
  if (!q) return rows;
  for (int y = 0; y < q->width; ++y) {
    json row = json::array();
    for (int x = 0; x < q->width; ++x) row.push_back((q->data[y * q->width + x] & 1) != 0);
    rows.push_back(row);
  }
  QRcode_free(q);
  return rows;
}

class FakeCore {
 public:
  // Answers one command: a JSON text, or an error sentence.
  bool answer(wv::Request& req) {
    std::lock_guard lock(m_);
    json args = json::parse(req.payload_text(), nullptr, false);
    if (!args.is_object()) args = json::object();
    const std::string& n = req.name;
    auto ok = [&](const json& v) { req.reply.ok(v.dump()); };
    auto fail = [&](const std::string& t) { req.reply.error(t); };
    auto text_arg = [&](const char* key) {
      return args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : "";
    };

    if (n == "app_version") return ok({{"version", "0.2.4"}, {"network", "regtest"}}), true;
    if (n == "set_utc_offset") return ok(nullptr), true;
    if (n == "set_screen_protected") return ok(false), true;
    if (n == "status") return ok(status()), true;
    if (n == "try_again") return ok(true), true;
    if (n == "create_wallet") {
      const std::string pw = text_arg("password");
      if (pw.size() < 8) return fail("the password must be at least 8 characters"), true;
      password_ = pw;
      exists_ = unlocked_ = true;
      log("New wallet created");
      return ok(nullptr), true;
    }
    if (n == "unlock") {
      if (!exists_) return fail("no wallet exists in this folder yet"), true;
      if (text_arg("password") != password_)
        return fail("wrong password, or the wallet file is damaged"), true;
      unlocked_ = true;
      log("Wallet opened");
      return ok(nullptr), true;
    }
    if (n == "lock_wallet") {
      unlocked_ = false;
      log_.clear();
      return ok(nullptr), true;
    }
    const bool needs_wallet = n != "mark_notices_read" && n != "notices" && n != "cancel_send";
    if (needs_wallet && !unlocked_) return fail(kLocked), true;

    if (n == "backup_words") {
      if (confirmed_) return fail("Your recovery phrase has already been confirmed."), true;
      return ok(kWords), true;
    }
    if (n == "backup_quiz") {
      if (confirmed_) return fail("Your recovery phrase has already been confirmed."), true;
      return ok(kQuiz), true;
    }
    if (n == "confirm_backup") {
      if (confirmed_) return ok(true), true;
      const json& a = args.contains("answers") ? args["answers"] : json::array();
      bool right = a.is_array() && a.size() == kQuiz.size();
      for (size_t i = 0; right && i < kQuiz.size(); ++i) {
        right = a[i].is_string() && trimmed_lower(a[i].get<std::string>()) == kWords[kQuiz[i] - 1];
      }
      confirmed_ = right;
      return ok(right), true;
    }
    if (n == "overview") return ok(overview()), true;
    if (n == "notices") return ok(json::array()), true;
    if (n == "mark_notices_read") return ok(nullptr), true;
    if (n == "logs") return ok(log_), true;
    if (n == "receive") return ok({{"address", kAddress}, {"qr", qr_rows(kAddress)}}), true;
    if (n == "check_address") {
      const bool valid = text_arg("address").starts_with("rtlwk1");
      return ok({{"valid", valid},
                 {"problem", valid ? json(nullptr)
                                   : json("not a valid Tallwick address (bad characters or checksum)")}}),
             true;
    }
    if (n == "prepare_send") {
      const std::string amount = text_arg("amount");
      if (amount != "1") return fail("Enter the amount as a number, for example 1.5"), true;
      if (spendable() < kCoin + kFee) return fail("That is more than you can spend now."), true;
      prepared_ = text_arg("address");
      return ok(preview()), true;
    }
    if (n == "cancel_send") {
      prepared_.clear();
      return ok(nullptr), true;
    }
    if (n == "confirm_send") {
      if (prepared_.empty()) return fail("There is no payment waiting to be confirmed."), true;
      sent_to_ = prepared_;
      prepared_.clear();
      sent_height_ = height_ + 1;
      log("A payment was sent to the network");
      // Answered from another thread, as the approval's blocking pool does.
      std::thread([r = std::move(req.reply)]() mutable { r.ok(json(kTxid).dump()); }).detach();
      return true;
    }
    if (n == "history") return ok(history()), true;
    if (n == "transaction_details")
      return ok(text_arg("txid") == kTxid && sent() ? details() : json(nullptr)), true;
    if (n == "raw_transaction") return ok(text_arg("txid") == kTxid && sent() ? raw() : json(nullptr)), true;
    if (n == "node_info") return ok(node_info()), true;
    if (n == "dev_mine") {
      if (!args.contains("count") || !args["count"].is_number_unsigned())
        return fail("invalid args `count` for command `dev_mine`"), true;
      height_ += std::min<uint64_t>(args["count"].get<uint64_t>(), 200);
      return ok(height_), true;
    }
    return false;
  }

 private:
  bool sent() const { return !sent_to_.empty(); }
  uint64_t confirmations() const {
    return sent() && height_ >= sent_height_ ? height_ - sent_height_ + 1 : 0;
  }
  uint64_t mined() const { return height_ * kReward; }
  uint64_t immature() const { return std::min(height_, kMaturity) * kReward; }
  uint64_t spent() const { return sent() ? kCoin + kFee : 0; }
  uint64_t spendable() const { return mined() - immature() - spent(); }

  void log(const std::string& text) { log_.push_back({{"time", kTime + log_.size()}, {"text", text}}); }

  json status() const {
    json prefs = {{"advanced", false},       {"text_size", "normal"},   {"notify_received", true},
                  {"notify_rewards", false}, {"notify_amounts", false}, {"notify_chat", true},
                  {"high_contrast", false},  {"theme", "system"},       {"chosen", false}};
    return {{"network", "regtest"},  {"wallet_exists", exists_},
            {"unlocked", unlocked_}, {"backup_confirmed", unlocked_ && confirmed_},
            {"preferences", prefs},  {"family_available", true},
            {"mode", "full"},        {"swaps_live", true},
            {"market_open", false}};
  }

  json overview() const {
    const std::string zero = "0";
    return {{"balance", amount_text(mined() - spent())},
            {"spendable", amount_text(spendable())},
            {"not_spendable_yet", amount_text(immature())},
            {"staked", zero},
            {"unlocking", zero},
            {"incoming", zero},
            {"maturing", amount_text(immature())},
            {"pending_change", zero},
            {"wallet_height", height_},
            {"chain_height", height_},
            {"peers", 0},
            {"connection", "ok"},
            {"last_block_time", height_ ? kTime + height_ : 0},
            {"safety_problem", false},
            {"phrase_checked", false},
            {"liquidity_pool_total", nullptr},
            {"dev_fund_total", nullptr},
            {"staking_apr", nullptr},
            {"combine_suggested", false},
            {"figures", "verified"},
            {"mode", "full"},
            {"key_changed_nodes", 0},
            {"stake_check", nullptr},
            {"finality_conflict", false},
            {"clock_lag_minutes", nullptr},
            {"offline_too_long", false},
            {"balance_check", "own_node"},
            {"network", nullptr},
            {"earned_24h", amount_text(mined())},
            {"earned_7d", amount_text(mined())}};
  }

  json preview() const {
    return {{"address", prepared_},     {"amount", "1"},
            {"fee", amount_text(kFee)}, {"total", amount_text(kCoin + kFee)},
            {"new_recipient", true},    {"lookalike_of", nullptr},
            {"to_name", nullptr},       {"needs_wait", false},
            {"fee_per_byte", 1},        {"high_fee", false},
            {"coins_chosen", 1},        {"choices_dropped", false},
            {"cancels_dropped", false}, {"combines", 0},
            {"inheritance", nullptr}};
  }

  json history() const {
    json rows = json::array();
    if (!sent()) return rows;
    rows.push_back({{"txid", kTxid},
                    {"outgoing", true},
                    {"amount", "1"},
                    {"to_self", false},
                    {"fee", amount_text(kFee)},
                    {"time", kTime + sent_height_},
                    {"confirmations", confirmations()},
                    {"mined", false},
                    {"staking_reward", false},
                    {"votes", nullptr},
                    {"blocks_until_spendable", 0},
                    {"staking", nullptr},
                    {"possibly_cancelled", false},
                    {"final", false},
                    {"inheritance", false}});
    return rows;
  }

  json details() const {
    const uint64_t c = confirmations();
    return {{"txid", kTxid},
            {"kind", "sent"},
            {"amount", "1"},
            {"fee", amount_text(kFee)},
            {"total", amount_text(kCoin + kFee)},
            {"time", kTime + sent_height_},
            {"confirmations", c},
            {"block", c ? json(sent_height_) : json(nullptr)},
            {"blocks_until_spendable", 0},
            {"recipient", sent_to_},
            {"paid_to", json::array()},
            {"possibly_cancelled", false},
            {"final", false},
            {"blocks_until_final", nullptr}};
  }

  json raw() const {
    json in = {{"spends", std::string(64, 'b') + ":0"}, {"yours", true}, {"amount", "50"}};
    json out = {{"index", 0},           {"amount", "1"},  {"address", sent_to_},
                {"kind", "pay"},        {"yours", false}, {"reward_address", nullptr},
                {"reward_yours", false}};
    return {{"txid", kTxid},
            {"size", 226},
            {"version", 1},
            {"lock_time", 0},
            {"coinbase", false},
            {"inputs", json::array({in})},
            {"outputs", json::array({out})},
            {"hex", "01000000" + std::string(64, 'a')}};
  }

  json node_info() const {
    return {{"mode", "full"},
            {"network", "regtest"},
            {"chain_height", height_},
            {"best_block_hash", std::string(64, '0')},
            {"best_block_time", height_ ? kTime + height_ : 0},
            {"wallet_height", height_},
            {"waiting_transactions", 0},
            {"peers", json::array()},
            {"own_key", "02" + std::string(64, 'c')},
            {"relay_keys", json::array()},
            {"banned_nodes", json::array()},
            {"key_changed_nodes", json::array()},
            {"uncertain_blocks", 0},
            {"queue_incomplete", false},
            {"stake_check", nullptr},
            {"last_sync", nullptr},
            {"last_sync_error", nullptr}};
  }

  std::mutex m_;
  bool exists_ = false, unlocked_ = false, confirmed_ = false;
  std::string password_;
  uint64_t height_ = 0, sent_height_ = 0;
  std::string prepared_, sent_to_;
  json log_ = json::array();
};

}  // namespace

int main(int argc, char** argv) {
  wv::Config config;
  config.app_id = "org.tallwick.pagetest";
  config.product = "Tallwick page test";
  config.assets = tallwick::web::assets();
  config.assets_prefix = std::string(tallwick::web::kAssetsPrefix);
  config.windows.push_back({"main", "Tallwick", std::string(tallwick::web::kIndex), 960, 720, 640, 560});
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--automation") config.automation = true;
    if (a.starts_with("--data-dir=")) config.data_dir = std::string(a.substr(11));
    if (a == "--bare") {
      config.assets = twbare_get_resource();
      config.assets_prefix = "/twbare";
    }
  }
  auto core = std::make_shared<FakeCore>();
  auto app = wv::App::build(std::move(config), [core](wv::App&, wv::Request&& r) { return core->answer(r); });
  if (!app) {
    std::cerr << "page test app could not start: " << app.error().text() << "\n";
    return 1;
  }
  return (*app)->run();
}
