// Pool lines on arbitrary bytes: the first byte picks the session's
// algorithm, the rest is one line. A job that is read must carry an 8-byte
// id, a header of the session's algorithm that encodes back to 217 bytes and
// a height below 2^32; a nonce base keeps its low 48 bits clear; an error is
// one of the protocol's sentences.
#include <string>
#include <string_view>

#include "components/common/codec.h"
#include "components/miner/pool_protocol.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t algo = data[0] % 5;
  const std::string_view line(reinterpret_cast<const char*>(data + 1), size - 1);
  auto m = miner::pool::read_line(line, algo);
  if (!m) {
    const std::string& e = m.error();
    check(e == "it sent something that isn't JSON" || e == "it gave no nonce range" ||
          e == "it refused the payout address" || e.starts_with("it sent a bad job: "));
    return 0;
  }
  if (const auto* job = std::get_if<miner::pool::JobNotice>(&*m)) {
    check(job->job.id.size() == 8);
    check(static_cast<uint8_t>(job->job.header.algo) == algo);
    check(job->job.height <= 0xffffffffu);
    check(common::codec::to_bytes(job->job.header).size() == consensus::kHeaderBytes);
    check(miner::pool::job_key(job->job.header).size() == consensus::kHeaderBytes);
  } else if (const auto* base = std::get_if<miner::pool::NonceBase>(&*m)) {
    check((base->base & ((uint64_t{1} << 48) - 1)) == 0);
  }
  // The prefix reader on the same bytes: what it reads is four characters.
  if (auto p = miner::pool::parse_nonce_prefix(line)) check(line.size() == 4);
  return 0;
}
