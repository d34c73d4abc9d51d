// The page in a real window over a stand-in core: the embedded page and a
// table of replies for the window tests, written from the core's own
// records, each of the type its command declares. It moves no money and
// keeps nothing on disk.
//   --automation    let WebKitWebDriver attach
//   --data-dir=DIR  keep the web view's storage there
//   --bare          show a one-line page instead, the benchmark's baseline
#include <qrencode.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "apps/wallet/app-core/records.h"
#include "apps/wallet/shell/commands.h"
#include "platform/webview/app.h"
#include "web/page.h"
extern "C" {
#include "twbare.h"
}

namespace wv = tallwick::platform::webview;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kAddress = "rtlwk1qg3d8r0c6f5j2w4x7m9n8p0s2t4v6y8z0a2c4e6";
constexpr const char* kTxid = "a3f1c2d4e5b60718293a4b5c6d7e8f90112233445566778899aabbccddeeff00";
constexpr uint64_t kCoin = 100'000'000;
constexpr uint64_t kReward = 50 * kCoin;
constexpr uint64_t kFee = 226;
constexpr uint64_t kMaturity = 100;
constexpr uint64_t kTime = 1'798'000'000;

const std::vector<std::string> kWords = {"abandon", "ability",  "able",   "about", "above",  "absent",
                                         "absorb",  "abstract", "absurd", "abuse", "access", "accident"};
// Positions are counted from 1, so 2, 7 and 11 ask for "ability", "absorb" and "access". The check
// in confirm_backup subtracts 1 before it indexes kWords.
const std::vector<uint64_t> kQuiz = {2, 7, 11};

// The amount text of the core: whole coins without a point, at most 8
// decimals, no trailing zeros.
std::string amount_text(uint64_t units) {
  // Integer division and remainder keep the text exact, with no floating point. 5,000,000,000
  // units give "50", 150,000,000 give "1.5".
  std::string s = std::to_string(units / kCoin);
  uint64_t frac = units % kCoin;
  if (frac == 0) return s;
  std::string f = std::to_string(frac);
  // The fraction loses its leading zeros in to_string, so they are put back to fill 8 places: 226
  // becomes "00000226" and the result "0.00000226". The trimming loop below needs no check for
  // empty, because a fraction of zero has already returned.
  f.insert(0, 8 - f.size(), '0');
  while (f.back() == '0') f.pop_back();
  return s + "." + f;
}

std::string trimmed_lower(std::string s) {
  // The character classifiers are undefined for negative values, so bytes go through unsigned char
  // first; the tolower call below casts for the same reason.
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), [&](unsigned char c) { return !blank(c); }));
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Level M, the smallest version, no quiet zone: the rows the core sends.
std::vector<std::vector<bool>> qr_rows(const std::string& text) {
  std::vector<std::vector<bool>> rows;
  // Version 0 lets the library choose the smallest size that fits. The call returns null when it
  // cannot encode, and the caller then gets no rows.
  QRcode* q = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M);
  if (!q) return rows;
  for (int y = 0; y < q->width; ++y) {
    std::vector<bool> row;
    // The library stores one byte per module, row after row, and only the lowest bit says dark or
    // light. The other bits describe the module's role and must be masked off.
    for (int x = 0; x < q->width; ++x) row.push_back((q->data[y * q->width + x] & 1) != 0);
    rows.push_back(std::move(row));
  }
  QRcode_free(q);
  return rows;
}

namespace app = tallwick::app_core;
namespace shell = tallwick::shell;

// The reply of a command, of the record type the command declares.
template <shell::CommandName Name>
void reply(wv::Request& req, const shell::ReplyOf<Name>& r) {
  req.reply.ok(app::records::reply(r));
}

// A small state machine behind one entry point. create_wallet or unlock opens the wallet, dev_mine
// raises the height, prepare_send stores a recipient and confirm_send turns it into the one
// payment held. Balances, history and details are computed on request from the height and that
// payment, so they can't drift apart. Nothing but the log is accumulated.
class FakeCore {
 public:
  // Answers one command: a JSON text, or an error sentence.
  bool answer(wv::Request& req) {
    // Held for the whole command, so a check and the change that follows it are one step even if
    // requests arrive on several threads.
    std::lock_guard lock(m_);
    // With exceptions turned off, malformed text yields a discarded value instead of throwing.
    // That, and any JSON that is not an object, is treated as having no arguments.
    json args = json::parse(req.payload_text(), nullptr, false);
    if (!args.is_object()) args = json::object();
    const std::string& n = req.name;
    auto fail = [&](const std::string& t) { req.reply.error(t); };
    // A missing key and a value of another type both read as an empty string, so the commands
    // below need no type checks of their own.
    auto text_arg = [&](const char* key) {
      return args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : "";
    };
    const shell::NullReply null{};

    // The comma sends the reply first and then returns true, meaning the command was handled.
    // Errors use the same form, since a refused command is handled too.
    if (n == "app_version") return reply<"app_version">(req, {"0.2.4", "regtest"}), true;
    if (n == "set_utc_offset") return reply<"set_utc_offset">(req, null), true;
    if (n == "set_screen_protected") return reply<"set_screen_protected">(req, false), true;
    if (n == "status") return reply<"status">(req, status()), true;
    if (n == "try_again") return reply<"try_again">(req, true), true;
    if (n == "create_wallet") {
      const std::string pw = text_arg("password");
      if (pw.size() < 8) return fail("the password must be at least 8 characters"), true;
      password_ = pw;
      exists_ = unlocked_ = true;
      log("New wallet created");
      return reply<"create_wallet">(req, null), true;
    }
    if (n == "unlock") {
      if (!exists_) return fail("no wallet exists in this folder yet"), true;
      if (text_arg("password") != password_)
        return fail("wrong password, or the wallet file is damaged"), true;
      unlocked_ = true;
      log("Wallet opened");
      return reply<"unlock">(req, null), true;
    }
    if (n == "lock_wallet") {
      // Locking clears the log but keeps the password, height, backup state and payment, so a
      // later unlock finds them as they were.
      unlocked_ = false;
      log_.clear();
      return reply<"lock_wallet">(req, null), true;
    }
    // The commands above this point work without an open wallet; of those below, only these three
    // do. A new command placed below is refused while locked unless it is added here.
    const bool needs_wallet = n != "mark_notices_read" && n != "notices" && n != "cancel_send";
    if (needs_wallet && !unlocked_) return fail(app::kLocked), true;

    if (n == "backup_words") {
      if (confirmed_) return fail(app::kAlreadyConfirmed), true;
      return reply<"backup_words">(req, kWords), true;
    }
    if (n == "backup_quiz") {
      if (confirmed_) return fail(app::kAlreadyConfirmed), true;
      return reply<"backup_quiz">(req, kQuiz), true;
    }
    if (n == "confirm_backup") {
      if (confirmed_) return reply<"confirm_backup">(req, true), true;
      // One arm is an element and the other a temporary, so the expression makes a new value,
      // which the const reference keeps alive to the end of the block.
      const json& a = args.contains("answers") ? args["answers"] : json::array();
      bool right = a.is_array() && a.size() == kQuiz.size();
      // The size check comes first, so indexing stays in range, and the loop stops at the first
      // wrong answer. Case and outer blanks are ignored: " Ability " passes for position 2.
      for (size_t i = 0; right && i < kQuiz.size(); ++i) {
        right = a[i].is_string() && trimmed_lower(a[i].get<std::string>()) == kWords[kQuiz[i] - 1];
      }
      confirmed_ = right;
      return reply<"confirm_backup">(req, right), true;
    }
    if (n == "overview") return reply<"overview">(req, overview()), true;
    if (n == "notices") return reply<"notices">(req, {}), true;
    if (n == "mark_notices_read") return reply<"mark_notices_read">(req, null), true;
    if (n == "logs") return reply<"logs">(req, log_), true;
    if (n == "receive") return reply<"receive">(req, {kAddress, qr_rows(kAddress)}), true;
    if (n == "check_address") {
      const bool valid = text_arg("address").starts_with("rtlwk1");
      // Only the prefix decides here; no checksum is computed.
      app::AddressCheck check{valid, std::nullopt};
      if (!valid) check.problem = "not a valid Tallwick address (bad characters or checksum)";
      return reply<"check_address">(req, check), true;
    }
    if (n == "prepare_send") {
      const std::string amount = text_arg("amount");
      // Only the exact text "1" is accepted, because preview, history, details and the spent sum
      // all assume one coin.
      if (amount != "1") return fail("Enter the amount as a number, for example 1.5"), true;
      // One coin plus the fee is 100,000,226 units. The first block matures at height 101, so at
      // height 100 this still refuses.
      if (spendable() < kCoin + kFee) return fail("That is more than you can spend now."), true;
      prepared_ = text_arg("address");
      return reply<"prepare_send">(req, preview()), true;
    }
    if (n == "cancel_send") {
      prepared_.clear();
      return reply<"cancel_send">(req, null), true;
    }
    if (n == "confirm_send") {
      if (prepared_.empty()) return fail("There is no payment waiting to be confirmed."), true;
      sent_to_ = prepared_;
      // Clearing the recipient makes a second confirm_send fail until another payment is prepared.
      prepared_.clear();
      // The payment counts as included in the next block, so it has no confirmations until
      // dev_mine adds one.
      sent_height_ = height_ + 1;
      log("A payment was sent to the network");
      // Answered from another thread, as the approval's blocking pool does.
      std::thread([r = std::move(req.reply)]() mutable {
        // This path bypasses the reply template, which otherwise ties the type to the command, so
        // the type is checked by hand.
        static_assert(std::is_same_v<shell::ReplyOf<"confirm_send">, std::string>);
        r.ok(app::records::reply(std::string(kTxid)));
      }).detach();
      return true;
    }
    if (n == "history") return reply<"history">(req, history()), true;
    if (n == "transaction_details") {
      std::optional<app::TransactionDetails> d;
      if (text_arg("txid") == kTxid && sent()) d = details();
      return reply<"transaction_details">(req, d), true;
    }
    if (n == "raw_transaction") {
      std::optional<app::RawTransactionView> r;
      if (text_arg("txid") == kTxid && sent()) r = raw();
      return reply<"raw_transaction">(req, r), true;
    }
    if (n == "node_info") return reply<"node_info">(req, node_info()), true;
    if (n == "dev_mine") {
      // The parser marks only non-negative integers as unsigned, so -1, 1.5 and "5" are all
      // refused. One call adds at most 200 blocks.
      if (!args.contains("count") || !args["count"].is_number_unsigned())
        return fail("invalid args `count` for command `dev_mine`"), true;
      height_ += std::min<uint64_t>(args["count"].get<uint64_t>(), 200);
      return reply<"dev_mine">(req, height_), true;
    }
    // An unknown name is left unanswered and reported as not handled. While the wallet is locked,
    // it gets the locked error instead.
    return false;
  }

 private:
  bool sent() const { return !sent_to_.empty(); }
  uint64_t confirmations() const {
    // With a payment set for height 102, height 101 gives 0, 102 gives 1 and 105 gives 4. The
    // comparison keeps the unsigned subtraction from wrapping.
    return sent() && height_ >= sent_height_ ? height_ - sent_height_ + 1 : 0;
  }
  uint64_t mined() const { return height_ * kReward; }
  // The newest 100 blocks are immature, or all of them while the chain is shorter.
  uint64_t immature() const { return std::min(height_, kMaturity) * kReward; }
  uint64_t spent() const { return sent() ? kCoin + kFee : 0; }
  // At height 101 this is 5050 - 5000 = 50 coins, and 48.99999774 after a payment. It can't wrap:
  // prepare_send checks the funds before a payment exists, and the height never falls.
  uint64_t spendable() const { return mined() - immature() - spent(); }

  // Times come from the entry count, not a clock, so runs are repeatable: the first entry has
  // kTime, the next kTime + 1.
  void log(const std::string& text) { log_.push_back({kTime + log_.size(), text}); }

  app::AppStatus status() const {
    app::AppStatus s;
    s.network = "regtest";
    s.wallet_exists = exists_;
    s.unlocked = unlocked_;
    s.backup_confirmed = unlocked_ && confirmed_;
    s.family_available = true;
    s.mode = "full";
    s.swaps_live = true;
    s.market_open = false;
    return s;
  }

  app::Overview overview() const {
    app::Overview o;
    o.balance = amount_text(mined() - spent());
    o.spendable = amount_text(spendable());
    o.not_spendable_yet = amount_text(immature());
    o.maturing = amount_text(immature());
    o.wallet_height = o.chain_height = height_;
    o.connection = app::ConnectionState::Ok;
    o.last_block_time = height_ ? kTime + height_ : 0;
    o.figures = app::FiguresSource::Verified;
    o.mode = "full";
    o.balance_check = app::BalanceCheck::OwnNode;
    o.earned_24h = o.earned_7d = amount_text(mined());
    return o;
  }

  app::SendPreview preview() const {
    app::SendPreview p;
    // Reads the stored recipient, so prepare_send must set it before calling this.
    p.address = prepared_;
    p.amount = "1";
    p.fee = amount_text(kFee);
    p.total = amount_text(kCoin + kFee);
    p.new_recipient = true;
    // One unit per byte agrees with the 226-unit fee and the 226-byte size in raw().
    p.fee_per_byte = 1;
    p.coins_chosen = 1;
    return p;
  }

  std::vector<app::HistoryRow> history() const {
    if (!sent()) return {};
    app::HistoryRow r;
    r.txid = kTxid;
    r.outgoing = true;
    r.amount = "1";
    r.fee = amount_text(kFee);
    r.time = kTime + sent_height_;
    r.confirmations = confirmations();
    return {r};
  }

  app::TransactionDetails details() const {
    app::TransactionDetails d;
    d.txid = kTxid;
    d.kind = "sent";
    d.amount = "1";
    d.fee = amount_text(kFee);
    d.total = amount_text(kCoin + kFee);
    d.time = kTime + sent_height_;
    d.confirmations = confirmations();
    // The block is set only once the payment has a confirmation; before that the field keeps its
    // default.
    if (d.confirmations) d.block = sent_height_;
    d.recipient = sent_to_;
    return d;
  }

  app::RawTransactionView raw() const {
    app::RawTransactionView v;
    v.txid = kTxid;
    v.size = 226;
    v.version = 1;
    v.inputs = {{std::string(64, 'b') + ":0", true, "50"}};
    v.outputs = {{0, "1", sent_to_, "pay", false, std::nullopt, false}};
    v.hex = "01000000" + std::string(64, 'a');
    return v;
  }

  app::NodeInfo node_info() const {
    app::NodeInfo i;
    i.mode = "full";
    i.network = "regtest";
    i.chain_height = i.wallet_height = height_;
    i.best_block_hash = std::string(64, '0');
    i.best_block_time = height_ ? kTime + height_ : 0;
    i.waiting_transactions = 0;
    i.own_key = "02" + std::string(64, 'c');
    return i;
  }

  // Taken only in answer(). The private helpers rely on it being held and must not lock it again,
  // as it is not recursive.
  std::mutex m_;
  bool exists_ = false, unlocked_ = false, confirmed_ = false;
  std::string password_;
  uint64_t height_ = 0, sent_height_ = 0;
  // An empty string means no payment: prepared_ waits for confirmation, sent_to_ has been
  // confirmed. Confirming another payment replaces the earlier one.
  std::string prepared_, sent_to_;
  std::vector<app::LogEntry> log_;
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
    // The prefix "--data-dir=" is 11 characters long, so the rest is the directory.
    if (a.starts_with("--data-dir=")) config.data_dir = std::string(a.substr(11));
    if (a == "--bare") {
      // Assets and prefix are changed together, since the prefix has to match the paths inside the
      // resource bundle.
      config.assets = twbare_get_resource();
      config.assets_prefix = "/twbare";
    }
  }
  auto core = std::make_shared<FakeCore>();
  // The handler holds its own shared pointer, so the core lives as long as the handler does.
  auto app = wv::App::build(std::move(config), [core](wv::App&, wv::Request&& r) { return core->answer(r); });
  if (!app) {
    std::cerr << "page test app could not start: " << app.error().text() << "\n";
    return 1;
  }
  return (*app)->run();
}
