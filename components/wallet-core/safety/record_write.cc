// The writer of the safety state's JSON text: compact, every member in its
// order, absent values as null, byte strings as arrays of numbers. The text
// is appended straight into one buffer: the state is written whole on every
// save, so this runs on each change.
#include <array>
#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

#include "components/common/json.h"
#include "components/wallet-core/safety/state.h"

namespace tallwick::wallet_core::safety {

namespace {

// Appends JSON to one string and does not check its structure. Valid text depends on the callers:
// inside object each key is followed by exactly one value, and each callback given to list writes
// exactly one value.
class Out {
 public:
  explicit Out(std::size_t reserve) { s_.reserve(reserve); }
  // Moves the buffer out, so the object is finished with after this call.
  std::string take() { return std::move(s_); }

  void raw(std::string_view t) { s_.append(t); }
  void key(std::string_view k) {
    // The last character tells whether this is the first member: right after an opening brace no
    // comma is due. A finished value cannot end in that brace, since even a string that does so is
    // followed by its quote. The buffer must not be empty, which holds because object writes the
    // brace first.
    if (s_.back() != '{') s_ += ',';
    s_ += '"';
    // Names go in without escaping, so they have to be plain literals.
    s_.append(k);
    s_ += "\":";
  }
  void u64(uint64_t v) {
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error
    // code needs no check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    s_.append(buf, r.ptr);
  }
  void u128(uint128_t v) {
    // Most of the work goes to the shorter path when the value fits; it also deals with 0, for
    // which the loop below would write no digit.
    if (v <= UINT64_MAX) return u64(static_cast<uint64_t>(v));
    // The largest 128-bit value has 39 digits. They are filled in from the end of the buffer
    // because division gives the last digit first: for 2^64, which ends in 1616, the first one
    // stored is 6.
    char buf[40];
    char* p = buf + sizeof buf;
    while (v > 0) {
      *--p = static_cast<char>('0' + static_cast<int>(v % 10));
      v /= 10;
    }
    s_.append(p, buf + sizeof buf);
  }
  void boolean(bool b) { s_.append(b ? "true" : "false"); }
  // Printable ASCII without a quote or backslash is copied as it is. One other character sends the
  // whole string to the JSON library for escaping, and since its dump throws on invalid UTF-8,
  // strings in the state must be valid UTF-8.
  void text(std::string_view t) {
    bool plain = true;
    for (char c : t)
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 ||
          static_cast<unsigned char>(c) >= 0x7f)
        plain = false;
    if (plain) {
      s_ += '"';
      s_.append(t);
      s_ += '"';
    } else {
      s_.append(nlohmann::json(std::string(t)).dump());
    }
  }
  // Byte strings are most of the text: each number comes from a table, with
  // its comma, four bytes copied at a time into room made for the longest
  // list (a bound of four characters a byte), then cut to what was written.
  void bytes(ByteView b) {
    // n counts the comma as well: 7 is stored as ",7" with n 2, and 255 as ",255" with n 4.
    struct Digits {
      char c[4];
      uint8_t n;
    };
    // Built once, on the first call, and shared by later ones.
    static const auto table = [] {
      std::array<Digits, 256> t{};
      for (int i = 0; i < 256; ++i) {
        t[i].c[0] = ',';
        // Three places after the comma hold any value up to 255; no terminating zero is stored or
        // needed.
        auto r = std::to_chars(t[i].c + 1, t[i].c + 4, i);
        t[i].n = static_cast<uint8_t>(r.ptr - t[i].c);
      }
      return t;
    }();
    const std::size_t at = s_.size();
    // The first at characters are kept and the lambda fills in the rest. For a 32-byte hash the
    // room is 130 characters past at, of which at most 129 are used.
    s_.resize_and_overwrite(at + 2 + 4 * b.size(), [&](char* p, std::size_t) {
      char* q = p + at;
      *q = '[';
      // With no numbers there is no leading comma to turn into the bracket, so the position steps
      // past it and the closing bracket lands behind it, giving [].
      q += b.empty() ? 1 : 0;
      for (const uint8_t v : b) {
        // Copies four bytes even when fewer count; the surplus is overwritten by the next number
        // or the closing bracket, or cut off at the end. The bytes 1 and 255 give ",1,255", whose
        // first comma becomes the bracket, and then "[1,255]".
        std::memcpy(q, table[v].c, 4);
        q += table[v].n;
      }
      // The first number's comma is the list's opening bracket.
      p[at] = '[';
      *q++ = ']';
      // The returned length becomes the string's new size, which drops the unused part of the
      // room.
      return static_cast<std::size_t>(q - p);
    });
  }
  void opt_u64(const std::optional<uint64_t>& v) { v ? u64(*v) : raw("null"); }
  void opt_text(const std::optional<std::string>& v) { v ? text(*v) : raw("null"); }
  template <class T, class F>
  void list(const std::vector<T>& items, F&& each) {
    s_ += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      // The comma goes before each item but the first, so an empty vector gives [] and there is
      // none at the end.
      if (i) s_ += ',';
      each(items[i]);
    }
    s_ += ']';
  }
  template <class F>
  void object(F&& members) {
    s_ += '{';
    members();
    s_ += '}';
  }

 private:
  std::string s_;
};

// Takes the two limits rather than a settings type so that the plain and the USD settings can
// share it. An empty limit is written as null and not left out, because safety_settings_of refuses
// a missing one.
void settings(Out& o, const std::optional<uint64_t>& daily, const std::optional<uint64_t>& large) {
  o.object([&] {
    o.key("daily_limit");
    o.opt_u64(daily);
    o.key("large_send");
    o.opt_u64(large);
  });
}

void paid(Out& o, const Paid& p) {
  o.object([&] {
    o.key("to");
    o.bytes(p.to);
    o.key("time");
    o.u64(p.time);
  });
}

// Used for the entries of the USD bucket and by eth_sent_json, so a record has the same text alone
// as inside the state.
void eth_sent(Out& o, const EthSent& s) {
  o.object([&] {
    o.key("nonce");
    o.u64(s.nonce);
    o.key("asset");
    o.text(s.asset);
    o.key("recipient");
    o.bytes(s.recipient);
    o.key("amount");
    o.u128(s.amount);
    o.key("signed_at");
    o.u64(s.signed_at);
    o.key("versions");
    o.list(s.versions, [&](const EthSentVersion& v) {
      o.object([&] {
        o.key("hash");
        o.bytes(v.hash);
        o.key("cancel");
        o.boolean(v.cancel);
        o.key("max_fee");
        o.u128(v.max_fee);
      });
    });
    o.key("mined");
    // The key is already written at this point, so both branches must supply a value; without the
    // null the text would not parse.
    if (s.mined)
      o.object([&] {
        o.key("hash");
        o.bytes(s.mined->hash);
        o.key("block");
        o.u64(s.mined->block);
        o.key("fee");
        o.u128(s.mined->fee);
        o.key("success");
        o.boolean(s.mined->success);
      });
    else
      o.raw("null");
    o.key("dropped");
    o.boolean(s.dropped);
    o.key("taken_over");
    o.boolean(s.taken_over);
  });
}

// Writes each member, including those eth_pending_from_value could fill in itself, so a loaded
// entry that lacked some gains them on the next save.
void eth_pending(Out& o, const EthPending& p) {
  o.object([&] {
    o.key("nonce");
    o.u64(p.nonce);
    o.key("hash");
    o.bytes(p.hash);
    o.key("eth_out");
    o.u128(p.eth_out);
    o.key("usdc_out");
    o.u64(p.usdc_out);
    o.key("raw");
    o.bytes(p.raw);
    o.key("signed_at");
    o.u64(p.signed_at);
    o.key("asset");
    o.text(p.asset);
    o.key("recipient");
    // Written even when it is all zeros, which is also what an absent recipient was read as.
    o.bytes(p.recipient);
    o.key("amount");
    o.u128(p.amount);
    o.key("gas_limit");
    o.u64(p.gas_limit);
    o.key("max_fee_per_gas");
    o.u128(p.max_fee_per_gas);
    o.key("tip");
    o.u128(p.tip);
    o.key("cancelled");
    o.boolean(p.cancelled);
    o.key("replaced");
    o.list(p.replaced, [&](const Hash32& h) { o.bytes(h); });
  });
}

void usd_bucket(Out& o, const UsdBucket& b) {
  o.object([&] {
    o.key("settings");
    settings(o, b.settings.daily_limit, b.settings.large_send);
    o.key("pending");
    if (b.pending)
      o.object([&] {
        o.key("settings");
        settings(o, b.pending->settings.daily_limit, b.pending->settings.large_send);
        o.key("effective_at");
        o.u64(b.pending->effective_at);
      });
    else
      o.raw("null");
    o.key("spends");
    o.list(b.spends, [&](const UsdSpend& s) {
      o.object([&] {
        o.key("id");
        o.u64(s.id);
        o.key("time");
        o.u64(s.time);
        o.key("value");
        o.u64(s.value);
        o.key("to");
        o.bytes(s.to);
        o.key("known");
        o.boolean(s.known);
      });
    });
    o.key("paid");
    o.list(b.paid, [&](const Paid& p) { paid(o, p); });
    o.key("scheduled");
    o.list(b.scheduled, [&](const UsdScheduledSend& s) {
      o.object([&] {
        o.key("id");
        o.u64(s.id);
        o.key("asset");
        o.text(s.asset);
        o.key("address");
        o.text(s.address);
        o.key("amount_units");
        o.u64(s.amount_units);
        o.key("value");
        o.u64(s.value);
        o.key("created_at");
        o.u64(s.created_at);
        o.key("ready_at");
        o.u64(s.ready_at);
      });
    });
    o.key("latest");
    o.list(b.latest, [&](const PriceMark& m) {
      o.object([&] {
        o.key("asset");
        o.text(m.asset);
        o.key("per_coin");
        o.u64(m.per_coin);
        o.key("time");
        o.u64(m.time);
        o.key("seen_wall");
        o.u64(m.seen_wall);
        o.key("highs");
        o.list(m.highs, [&](const DayHigh& h) {
          o.object([&] {
            o.key("day");
            o.u64(h.day);
            o.key("per_coin");
            o.u64(h.per_coin);
          });
        });
        o.key("disputed");
        o.boolean(m.disputed);
        o.key("first_seen");
        o.u64(m.first_seen);
      });
    });
    o.key("feed_off");
    o.boolean(b.feed_off);
    o.key("feed_off_at");
    o.opt_u64(b.feed_off_at);
    // The name without the underscore is the one the reader looks for.
    o.key("signed");
    o.list(b.signed_, [&](const SignedTx& t) {
      o.object([&] {
        o.key("asset");
        o.text(t.asset);
        o.key("txid");
        o.bytes(t.txid);
      });
    });
    o.key("eth_pending");
    o.list(b.eth_pending, [&](const EthPending& p) { eth_pending(o, p); });
    o.key("eth_sent");
    o.list(b.eth_sent, [&](const EthSent& s) { eth_sent(o, s); });
  });
}

// Names must match those in state_from_value letter for letter. The reader skips names it does not
// know and gives optional members their defaults, so a misspelt one would lose its value on the
// next load without an error. The order matters to the exact-text test and not to the reader.
void state(Out& o, const SafetyState& s) {
  o.object([&] {
    o.key("settings");
    settings(o, s.settings.daily_limit, s.settings.large_send);
    o.key("pending");
    if (s.pending)
      o.object([&] {
        o.key("settings");
        settings(o, s.pending->settings.daily_limit, s.pending->settings.large_send);
        o.key("effective_at");
        o.u64(s.pending->effective_at);
      });
    else
      o.raw("null");
    o.key("spends");
    o.list(s.spends, [&](const Spend& x) {
      o.object([&] {
        o.key("id");
        o.u64(x.id);
        o.key("time");
        o.u64(x.time);
        o.key("amount");
        o.u64(x.amount);
        o.key("to");
        o.bytes(x.to);
        o.key("known");
        o.boolean(x.known);
      });
    });
    o.key("paid");
    o.list(s.paid, [&](const Paid& p) { paid(o, p); });
    o.key("scheduled");
    o.list(s.scheduled, [&](const ScheduledSend& x) {
      o.object([&] {
        o.key("id");
        o.u64(x.id);
        o.key("address");
        o.text(x.address);
        o.key("amount");
        o.u64(x.amount);
        o.key("created_at");
        o.u64(x.created_at);
        o.key("ready_at");
        o.u64(x.ready_at);
      });
    });
    o.key("next_id");
    o.u64(s.next_id);
    o.key("chain_time");
    o.u64(s.chain_time);
    o.key("paused_until");
    o.opt_u64(s.paused_until);
    o.key("pause_from_sync");
    o.boolean(s.pause_from_sync);
    o.key("family");
    // The record comes back from the JSON layer as finished text, so it goes in raw; sent through
    // text it would become a quoted string.
    if (s.family)
      o.raw(common::json::dump(family::record_to_json(*s.family)));
    else
      o.raw("null");
    o.key("chat_generation");
    o.opt_u64(s.chat_generation);
    o.key("ended_plans");
    // The 32-bit numbers are widened for writing; the reader holds them to the 32-bit range again.
    o.list(s.ended_plans, [&](uint32_t n) { o.u64(n); });
    o.key("claims");
    o.list(s.claims, [&](const std::string& c) { o.text(c); });
    o.key("generation");
    o.u64(s.generation);
    o.key("finality_mark");
    if (s.finality_mark)
      o.object([&] {
        o.key("target");
        o.u64(s.finality_mark->target);
        o.key("source");
        o.u64(s.finality_mark->source);
      });
    else
      o.raw("null");
    o.key("usd");
    // Written as an object even for an untouched bucket, as the reader does not take null here.
    usd_bucket(o, s.usd);
    o.key("swap_next");
    o.u64(s.swap_next);
    o.key("swap_locked");
    o.list(s.swap_locked, [&](uint32_t n) { o.u64(n); });
    o.key("swap_handed_out");
    o.list(s.swap_handed_out, [&](uint64_t n) { o.u64(n); });
    o.key("swap_unlocked");
    o.list(s.swap_unlocked, [&](uint32_t n) { o.u64(n); });
    o.key("pinned_on");
    o.opt_text(s.pinned_on);
    o.key("folder");
    o.opt_text(s.folder);
    o.key("xmr_own_node");
    o.opt_text(s.xmr_own_node);
    o.key("xmr_own_node_pending");
    if (s.xmr_own_node_pending)
      o.object([&] {
        o.key("url");
        o.text(s.xmr_own_node_pending->url);
        o.key("effective_at");
        o.u64(s.xmr_own_node_pending->effective_at);
      });
    else
      o.raw("null");
  });
}

}  // namespace

std::string SafetyState::to_json() const {
  // An estimate to spare the buffer from growing as it fills; if it is too low, the string grows
  // and the text is the same. The factor of 160 covers a record with one 32-byte list, which alone
  // can take 129 characters. Twenty such records and two sent entries reserve 4096 + 3200 + 4096 =
  // 11392.
  Out o(4096 + 160 * (paid.size() + usd.paid.size() + usd.signed_.size()) + 2048 * usd.eth_sent.size());
  state(o, *this);
  return o.take();
}

// Gives one bucket's text by itself, with the same members and order as under usd in the full
// state.
std::string usd_bucket_json(const UsdBucket& b) {
  Out o(4096);
  usd_bucket(o, b);
  return o.take();
}

std::string eth_sent_json(const EthSent& s) {
  Out o(1024);
  eth_sent(o, s);
  return o.take();
}

// The text is in the form that eth_pending_from_value reads once parsed. The reserve is a starting
// size and no limit, so a long raw list just makes the buffer grow.
std::string eth_pending_json(const EthPending& p) {
  Out o(1024);
  eth_pending(o, p);
  return o.take();
}

}  // namespace tallwick::wallet_core::safety
