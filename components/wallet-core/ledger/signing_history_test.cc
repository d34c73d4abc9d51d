/*
 * Checks the signing history document from both ends: the exact bytes an export writes, the reason
 * given for each refused import, and how accepted votes merge with rows already stored. Wallets
 * live in memory and share one fixed seed, so they have the same finality key and a document from
 * one fits another. Rows are either inserted directly, to reach forms that signing wouldn't
 * produce on demand, or made by signing real votes. The takeover test joins both halves by
 * comparing what two wallets agree to sign before and after the history moves.
 */
#include "components/wallet-core/ledger/signing_history.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "components/consensus/stake/ffg_signing.h"
#include "components/wallet-core/ledger/finality_testing.h"
#include "platform/bitcoin/bip39.h"

namespace tallwick::wallet_core::ledger {
namespace {

namespace fs = std::filesystem;
using consensus::AttestationData;

// The well-known BIP-39 test phrase. A fixed seed gives every wallet here the same staking key,
// without which an import would find nothing for its key.
ByteArray<64> test_seed() {
  return *platform::bitcoin::bip39::phrase_to_seed(
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about");
}

constexpr auto kNet = common::Network::Regtest;

// Opens an empty wallet, or a full copy of another one's database. The copy has to be finished
// before open_database takes the handle, so the wallet starts on the copied tables.
Wallet in_memory(sqlite3* from = nullptr) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  if (from) {
    sqlite3_backup* b = sqlite3_backup_init(raw, "main", from, "main");
    EXPECT_TRUE(b);
    // A page count of -1 copies everything in one step, so the result is SQLITE_DONE rather than
    // SQLITE_OK.
    EXPECT_EQ(sqlite3_backup_step(b, -1), SQLITE_DONE);
    EXPECT_EQ(sqlite3_backup_finish(b), SQLITE_OK);
  }
  return std::move(store::Wallet::open_database(store::Db(raw), kNet, test_seed(), true, true).value());
}

// Packs two 64-bit numbers little-endian, count in bytes 0 to 7 and last in bytes 8 to 15:
// duties(2, 1) has 2 in byte 0, 1 in byte 8 and zeros elsewhere.
Bytes duties(uint64_t count, uint64_t last) {
  Bytes b(16);
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(count >> (8 * i));
    b[8 + i] = static_cast<uint8_t>(last >> (8 * i));
  }
  return b;
}

// Puts a wallet in the state from which the tests here can sign votes. A failed ASSERT leaves only
// this helper, not the test that called it.
void signing_on(Wallet& w) {
  ASSERT_TRUE(set_ffg_signer(w, true, 0, false));
  ASSERT_TRUE(w.put_meta("ffg_extra", Bytes{0}));
  ASSERT_TRUE(w.put_meta("ffg_duties", duties(2, 1)));
}

// The tag makes a different vote for the same epochs. vote(1, 2) has slot 10 and a target id
// filled with 2, while vote(1, 2, 1) has slot 11 and a target id filled with 3, so the two
// conflict.
AttestationData vote(uint64_t source, uint64_t target, uint8_t tag = 0) {
  AttestationData d;
  d.slot = target * 5 + tag;
  d.source_epoch = source;
  d.source_id.fill(static_cast<uint8_t>(source));
  d.target_epoch = target;
  d.target_id.fill(static_cast<uint8_t>(target + tag));
  return d;
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern cannot
  // loop forever.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// root and key are computed from w, so w must stay declared above them.
struct History : ::testing::Test {
  Wallet w = in_memory();
  MemoryMarks marks;
  std::string root = genesis_validators_root(w.params());
  std::string key = finality_pubkey_text(w);

  // Puts this wallet's texts in place of the ROOT and KEY markers. Both are lowercase hex after
  // "0x", so the first replacement cannot create a KEY for the second to hit.
  std::string fill(std::string doc) {
    replace_all(doc, "ROOT", root);
    replace_all(doc, "KEY", key);
    return doc;
  }
  void add_row(int64_t source, int64_t target, const Bytes& data) {
    // The table's columns start with the target, while this helper takes the source first; the
    // binding swaps them.
    ASSERT_TRUE(w.db().run("INSERT INTO ffg_signed VALUES (?1, ?2, ?3)", {target, source, data}));
  }
  // Tuples are target, source, data, sorted by target so that a comparison doesn't depend on
  // insertion order.
  std::vector<std::tuple<int64_t, int64_t, std::string>> rows(Wallet& wl) {
    return wl.db()
        .collect_rows<std::tuple<int64_t, int64_t, std::string>>(
            "SELECT target_epoch, source_epoch, data FROM ffg_signed ORDER BY target_epoch", {},
            [](const store::Row& r) -> store::DbResult<std::tuple<int64_t, int64_t, std::string>> {
              return std::tuple{TW_TRY(r.integer(0)), TW_TRY(r.integer(1)), text_of(TW_TRY(r.bytes(2)))};
            })
        .value();
  }
};

TEST_F(History, ExportIsWrittenByteForByte) {
  const auto signed_vote = vote(6, 7);
  // Text that is neither a full vote nor an import, so it is exported with its epochs alone.
  add_row(4, 5, Bytes{'f', 'l', 'o', 'o', 'r'});
  add_row(6, 7, signed_vote.to_bytes());
  const std::string imported = "imported:0xab";
  // A negative stored epoch is written as "0", and the root after the prefix goes out unchanged.
  add_row(-3, 9, Bytes(imported.begin(), imported.end()));
  const std::string no_root = "imported:ab";
  // The root lacks "0x", so it is left out of the item.
  add_row(8, 10, Bytes(no_root.begin(), no_root.end()));
  // Target 10, source 9. The rows reach target 10 but only source 8, so the mark is ahead by its
  // source; target 10 is taken, and the extra item becomes 9 to 11.
  marks.mark = FinalityMark{10, 9};
  const std::string want = fill(R"({
  "data": [
    {
      "pubkey": "KEY",
      "signed_attestations": [
        {
          "source_epoch": "4",
          "target_epoch": "5"
        },
        {
          "signing_root": "0xVOTE",
          "source_epoch": "6",
          "target_epoch": "7"
        },
        {
          "signing_root": "0xab",
          "source_epoch": "0",
          "target_epoch": "9"
        },
        {
          "source_epoch": "8",
          "target_epoch": "10"
        },
        {
          "source_epoch": "9",
          "target_epoch": "11"
        }
      ],
      "signed_blocks": []
    }
  ],
  "metadata": {
    "genesis_validators_root": "ROOT",
    "interchange_format_version": "5"
  }
})");
  std::string expect = want;
  // The expected root is computed from the same vote bytes that were stored, so this checks which
  // bytes are hashed and where the result goes.
  replace_all(expect, "VOTE",
              hex::encode(consensus::ffg_signing_hash(w.params(), "vote", signed_vote.to_bytes())));
  EXPECT_EQ(text_of(export_signing_history(w, marks).value()), expect);
  // "0x" plus two digits a byte: 2 + 64 for the 32-byte block id, and 2 + 96 for the 48-byte
  // public key below.
  EXPECT_EQ(root.size(), 66u);
  EXPECT_EQ(key.size(), 98u);
}

TEST_F(History, ExportCarriesTheMarkWhenItIsAheadOfTheRows) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> rows;  // (source, target), floor rows
    std::optional<FinalityMark> mark;
    std::string want_items;
  };
  // In the third case the mark ties with the rows on target 12 and leads only on source, 11
  // against 9, so an item is still added and moves to 13. In the last case it leads on neither,
  // and nothing is added.
  const Case cases[] = {
      {"empty, no mark", {}, {}, "[]"},
      {"empty with a mark", {}, FinalityMark{40, 39}, R"([{"source_epoch":"39","target_epoch":"40"}])"},
      {"mark at a stored target",
       {{9, 10}, {8, 12}},
       FinalityMark{12, 11},
       R"([{"source_epoch":"9","target_epoch":"10"},{"source_epoch":"8","target_epoch":"12"},)"
       R"({"source_epoch":"11","target_epoch":"13"}])"},
      {"mark not ahead", {{9, 10}}, FinalityMark{10, 9}, R"([{"source_epoch":"9","target_epoch":"10"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one wallet, so rows of the case before must go first.
    ASSERT_TRUE(w.db().exec("DELETE FROM ffg_signed"));
    for (auto [s, t] : c.rows) add_row(s, t, Bytes{'f', 'l', 'o', 'o', 'r'});
    marks.mark = c.mark;
    const auto doc = common::json::parse(text_of(export_signing_history(w, marks).value())).value();
    // Compared in compact form, as the layout is covered by the byte-for-byte test.
    EXPECT_EQ(common::json::dump(*doc.find("data")->items()[0].find("signed_attestations")), c.want_items);
  }
}

TEST_F(History, ImportRefusesEachBadDocumentWithItsReasonAndWritesNothing) {
  const std::string good_meta =
      R"("metadata": {"interchange_format_version": "5", "genesis_validators_root": "ROOT"})";
  // Wraps votes in an otherwise valid document, so the vote itself is the only possible reason for
  // a refusal.
  auto with_votes = [&](const std::string& votes) {
    return fill("{" + good_meta + R"(, "data": [{"pubkey": "KEY", "signed_attestations": [)" + votes +
                "]}]}");
  };
  const std::string upper_key = [&] {
    std::string k = key;
    // Starts at 2 to leave "0x" alone. The key is the same in value, but import compares text, so
    // it counts as another key.
    for (std::size_t i = 2; i < k.size(); ++i) k[i] = static_cast<char>(std::toupper(k[i]));
    return k;
  }();
  struct Case {
    std::string doc;
    std::string reason;
  };
  // The cases follow the order of the checks, and each passes those before the one it aims at. The
  // last has a good vote ahead of the bad one, which shows that the votes before a refusal aren't
  // kept either.
  const Case cases[] = {
      {"{", "not valid JSON"},
      {R"({"metadata": {}, "metadata": {}, "data": []})", "not valid JSON"},
      {"[]", "not interchange format version 5"},
      {fill(
           R"({"metadata": {"interchange_format_version": 5, "genesis_validators_root": "ROOT"}, "data": []})"),
       "not interchange format version 5"},
      {fill(
           R"({"metadata": {"interchange_format_version": "4", "genesis_validators_root": "ROOT"}, "data": []})"),
       "not interchange format version 5"},
      {R"({"metadata": {"interchange_format_version": "5", "genesis_validators_root": "0x00"}, "data": []})",
       "from another network"},
      {fill(R"({"metadata": {"interchange_format_version": "5", "genesis_validators_root": "ROOT"}})"),
       "no data"},
      {fill("{" + good_meta + R"(, "data": {}})"), "no data"},
      {fill("{" + good_meta + R"(, "data": []})"), "it has nothing for this wallet's staking key"},
      {fill("{" + good_meta + R"(, "data": [{"pubkey": "0x00", "signed_attestations": []}]})"),
       "it has nothing for this wallet's staking key"},
      {fill("{" + good_meta + R"(, "data": [{"pubkey": ")" + upper_key +
            R"(", "signed_attestations": []}]})"),
       "it has nothing for this wallet's staking key"},
      {fill("{" + good_meta + R"(, "data": [{"pubkey": "KEY"}]})"), "no signed_attestations"},
      {with_votes(R"({"source_epoch": 3, "target_epoch": "4"})"), "an epoch isn't a number"},
      {with_votes(R"({"source_epoch": "", "target_epoch": "4"})"), "an epoch isn't a number"},
      {with_votes(R"({"source_epoch": "+3", "target_epoch": "4"})"), "an epoch isn't a number"},
      {with_votes(R"({"source_epoch": "3", "target_epoch": "18446744073709551616"})"),
       "an epoch isn't a number"},
      {with_votes(R"({"source_epoch": "3"})"), "an epoch isn't a number"},
      {with_votes(R"("3")"), "an epoch isn't a number"},
      {with_votes(R"({"source_epoch": "5", "target_epoch": "4"})"), "a vote's source is after its target"},
      {with_votes(
           R"({"source_epoch": "1", "target_epoch": "2"}, {"source_epoch": "5", "target_epoch": "102"})"),
       "a vote is for an epoch the chain hasn't reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    // With the current epoch at 100 the highest accepted target is 101, so the 102 above is one
    // too far.
    auto r = import_signing_history(w, as_bytes(c.doc), 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, WalletError::Kind::Interchange);
    EXPECT_EQ(r.error().text(), "signing history: " + c.reason);
    // Nothing is written by any case, so the next one starts from an empty table as well.
    EXPECT_TRUE(rows(w).empty());
  }
}

TEST_F(History, ImportMergesWithoutReplacingAndCountsEveryRecord) {
  const auto own = vote(6, 7);
  add_row(6, 7, own.to_bytes());
  // Covers what is tolerated: another key's entry with an unreachable target of 999, a filled
  // signed_blocks, leading zeros in "0007", a missing signing_root and one that is a number.
  const std::string doc =
      fill(R"({"metadata": {"genesis_validators_root": "ROOT", "interchange_format_version": "5"},
    "data": [{"pubkey": "0x00", "signed_attestations": [{"source_epoch": "1", "target_epoch": "999"}]},
             {"pubkey": "KEY", "signed_blocks": [1], "signed_attestations": [
               {"source_epoch": "0007", "target_epoch": "7", "signing_root": "0xfe"},
               {"source_epoch": "2", "target_epoch": "3"},
               {"source_epoch": "3", "target_epoch": "101", "signing_root": 5}]}]})");
  // Three votes carry this key, and the one that meets an existing row is counted too. 101 is the
  // highest target and just within reach of epoch 100.
  const ImportSummary want{3, 101};
  EXPECT_EQ(import_signing_history(w, as_bytes(doc), 100).value(), want);
  using R = std::tuple<int64_t, int64_t, std::string>;
  // At target 7 the source rises from 6 to the imported 7, but the data stays the wallet's own
  // vote rather than the imported root. The votes without a usable root are stored as the bare
  // prefix.
  const std::vector<R> after = {{3, 2, "imported:"}, {7, 7, text_of(own.to_bytes())}, {101, 3, "imported:"}};
  EXPECT_EQ(rows(w), after);
  // A second import reports the same counts although no row changes: the summary counts records
  // handled, not differences.
  EXPECT_EQ(import_signing_history(w, as_bytes(doc), 100).value(), want);
  EXPECT_EQ(rows(w), after);
}

// A computer taking the history over refuses every vote the one that wrote
// it would refuse, the safety file's mark included.
TEST_F(History, ExportedHistoryImportedIntoAFreshWalletRefusesWhatTheFirstRefused) {
  signing_on(w);
  ASSERT_TRUE(record_ffg_vote(w, marks, 4, 3, false, [] { return std::optional<uint8_t>{0}; }));
  ASSERT_TRUE(w.put_meta("ffg_duties", duties(2, 5)));
  for (auto v : {vote(3, 5), vote(5, 6), vote(5, 8)})
    ASSERT_TRUE(sign_finality_vote(w, marks, v, 20).value());
  ASSERT_TRUE(observe_ffg_votes(w, std::vector{vote(2, 3)}));  // older vote learned from the chain
  // The safety file's mark is ahead of wallet.db (an older copy of it).
  marks.mark = FinalityMark{11, 9};
  const Bytes doc = export_signing_history(w, marks).value();

  Wallet fresh = in_memory();
  // 11 comes from the mark, since the votes signed and observed above reach only target 8. Its
  // arrival shows that the document carries the mark and not just the rows.
  EXPECT_EQ(import_signing_history(fresh, doc, 20).value().highest_target, 11u);
  signing_on(fresh);

  int refused = 0;
  // All pairs with the source at or below a target of up to 14, with both tags: 120 pairs, 240
  // votes.
  for (uint64_t t = 0; t <= 14; ++t) {
    for (uint64_t s = 0; s <= t; ++s) {
      for (uint8_t tag : {0, 1}) {
        const auto v = vote(s, t, tag);
        // Each vote is tried on new copies of both databases, because a vote that gets signed
        // would change the answer to those after it.
        Wallet a = in_memory(w.db().raw());
        MemoryMarks am = marks;
        Wallet b = in_memory(fresh.db().raw());
        // The second wallet starts without a mark, so the imported rows alone must make it refuse.
        MemoryMarks bm;
        const bool a_signs = sign_finality_vote(a, am, v, 20).value().has_value();
        const bool b_signs = sign_finality_vote(b, bm, v, 20).value().has_value();
        // The comparison runs one way: the new wallet may refuse more than the first, but never
        // sign what the first refuses.
        if (!a_signs) {
          ++refused;
          EXPECT_FALSE(b_signs) << "source " << s << " target " << t << " tag " << int(tag);
        }
      }
    }
  }
  // Guards against an empty pass: if the first wallet refused hardly anything, the loop would have
  // checked almost nothing.
  EXPECT_GT(refused, 100);
  // Above everything both sign.
  Wallet b = in_memory(fresh.db().raw());
  MemoryMarks bm;
  EXPECT_TRUE(sign_finality_vote(b, bm, vote(9, 13), 20).value());
}

TEST_F(History, ARestoredWalletImportingItsOwnHistoryKeepsItsRows) {
  signing_on(w);
  ASSERT_TRUE(sign_finality_vote(w, marks, vote(1, 2), 20).value());
  const auto before = rows(w);
  const Bytes doc = export_signing_history(w, marks).value();
  // One record handled with highest target 2, even though the row it meets is already there and
  // stays as it was.
  EXPECT_EQ(import_signing_history(w, doc, 20).value(), (ImportSummary{1, 2}));
  EXPECT_EQ(rows(w), before);
  // The same vote is still signed again, a conflicting one is not.
  EXPECT_TRUE(sign_finality_vote(w, marks, vote(1, 2), 20).value());
  // Same epochs but another target id. The own row kept its full vote through the import, so the
  // wallet can still tell a repeat from a conflict.
  EXPECT_FALSE(sign_finality_vote(w, marks, vote(1, 2, 1), 20).value());
}

}  // namespace
}  // namespace tallwick::wallet_core::ledger
