// The write transaction of the record layer: the record functions called
// between begin and commit land in wallet.db as one commit (a scanned block,
// a payment, an unwinding), and a batch that goes uncommitted is rolled back.
#pragma once

#include <cstdint>
#include <functional>
#include <type_traits>

#include "components/wallet-core/store/db.h"
#include "components/wallet-core/store/wallet_error.h"

namespace tallwick::wallet_core::store {

class Wallet;

class Batch {
 public:
  // Immediate takes the write lock at once; deferred at the first write.
  enum class Start : uint8_t { Deferred, Immediate };

  explicit Batch(Db& db, Start start = Start::Immediate) : db_(db), start_(start) {}
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch() { abort(); }

  WalletResult<void> begin();
  WalletResult<void> commit();
  // Rolls back what was written, while the transaction is still open (also
  // after a commit that failed); nothing when it is not.
  void abort();

 private:
  Db& db_;
  Start start_;
  bool open_ = false;
};

// Runs `body` in a batch: committed when it succeeds, rolled back when it or
// the commit fails.
template <class F>
auto in_batch(Db& db, Batch::Start start, F&& body) -> decltype(body()) {
  Batch batch(db, start);
  TW_TRY(batch.begin());
  auto r = body();
  if (!r) return r;
  TW_TRY(batch.commit());
  return r;
}

// Wallet::repair_addresses inside the caller's transaction, under a savepoint:
// a failed repair is undone alone and left for the next one, as a repair run
// on its own would leave it.
void repair_addresses_in_savepoint(Wallet& w);

}  // namespace tallwick::wallet_core::store
