/*
 * Translates between a mining pool's line protocol and typed messages. Outgoing requests share one
 * builder that fixes the member order and the closing line feed. Incoming lines enter through
 * read_line, which hands job notices to read_job and sorts the rest by reply id. The ids tie the
 * two halves together: 1 is the subscribe request, 2 the authorize request, and a reply numbered 3
 * or more counts as the answer to a share, so callers of submit_line must number from 3. Nothing
 * is remembered between calls; session state belongs to the caller.
 */
#include "components/miner/pool_protocol.h"

#include "components/common/codec.h"
#include "components/common/json.h"

namespace tallwick::miner::pool {

namespace json = common::json;

namespace {

bool is_unsigned_integer(const json::Value& v) {
  return v.type() == json::Value::Type::Integer && !v.str().starts_with('-');
}

// The reply id as the protocol counts it: 0 unless a non-negative integer.
uint64_t reply_id(const json::Value* id) {
  if (!id || !is_unsigned_integer(*id)) return 0;
  // When as_u64 gives no value the id becomes 0, which read_line ignores instead of failing.
  auto n = json::as_u64(*id);
  return n ? *n : 0;
}

// An object means yes whatever it holds, so {"status":"OK"} accepts a share. A missing result,
// null, a number, an array or a text such as "yes" means no.
bool favourable(const json::Value* result) {
  if (!result) return false;
  if (result->type() == json::Value::Type::Bool) return result->bool_value();
  return result->type() == json::Value::Type::Object;
}

// Gives -1 for anything but a hex digit; callers must test for it before using the value as
// unsigned.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string bad_job(const char* piece) { return std::string("it sent a bad job: ") + piece; }

// Checks the pieces in a fixed order and fails with the name of the first bad one, so a notice
// with several faults reports just the earliest.
Result<Message, std::string> read_job(const json::Value* params, uint8_t algo) {
  // Without params the id is null and the function ends on the next line, which is why the later
  // lookups may use params unchecked.
  const json::Value* id = params ? params->find("job") : nullptr;
  if (!id || id->type() != json::Value::Type::String || id->str().size() != 8) return fail(bad_job("its id"));

  const json::Value* header_text = params->find("header");
  std::optional<Bytes> header_bytes;
  if (header_text && header_text->type() == json::Value::Type::String)
    header_bytes = hex::decode(header_text->str());
  if (!header_bytes || header_bytes->size() != consensus::kHeaderBytes) return fail(bad_job("its header"));
  auto header = common::codec::decode_all(*header_bytes, consensus::BlockHeader::decode);
  if (!header) return fail(bad_job("its header"));
  if (static_cast<uint8_t>(header->algo) != algo) return fail(bad_job("another algorithm"));

  const json::Value* target_text = params->find("target");
  std::optional<Bytes> target;
  if (target_text && target_text->type() == json::Value::Type::String)
    target = hex::decode(target_text->str());
  if (!target || target->size() != 32) return fail(bad_job("its target"));

  // The height must fit 32 bits although PoolJob stores 64: 4294967295 passes, 4294967296 is
  // refused.
  const json::Value* height = params->find("height");
  std::optional<uint32_t> h;
  if (height && is_unsigned_integer(*height))
    if (auto v = json::as_u32(*height)) h = *v;
  if (!h) return fail(bad_job("its height"));

  // Optional: anything but a JSON true, the text "true" included, reads as false and doesn't spoil
  // the job.
  const json::Value* clean = params->find("clean");
  Hash32 t{};
  // The copy fits because the size was checked to be 32. The first byte is the most significant.
  std::copy(target->begin(), target->end(), t.begin());
  JobNotice n{PoolJob{id->str(), *header, *h, uint256_from_be(t)},
              clean && clean->type() == json::Value::Type::Bool && clean->bool_value()};
  return Message(std::move(n));
}

}  // namespace

std::optional<std::string_view> algo_name(uint8_t algo) {
  static constexpr std::string_view kNames[] = {"sha256d", "scrypt", "randomx", "kawpow"};
  // The bound is the last index of kNames; the two must change together.
  if (algo > 3) return std::nullopt;
  return kNames[algo];
}

namespace {

std::string request(uint64_t id, std::string_view method, json::Value params) {
  json::Value v = json::Value::object();
  v.add("id", json::Value::u64(id));
  v.add("method", json::Value::string(std::string(method)));
  v.add("params", std::move(params));
  return json::dump(v) + "\n";
}

}  // namespace

std::string subscribe_line(std::string_view algo) {
  json::Value p = json::Value::array();
  p.push(json::Value::string(kUserAgent));
  p.push(json::Value::string(std::string(algo)));
  return request(1, "mining.subscribe", std::move(p));
}

std::string authorize_line(std::string_view payout, std::string_view worker) {
  json::Value p = json::Value::array();
  p.push(json::Value::string(std::string(payout)));
  p.push(json::Value::string(std::string(worker)));
  return request(2, "mining.authorize", std::move(p));
}

std::string submit_line(uint64_t id, std::string_view job_id, uint64_t nonce,
                        const std::optional<Hash32>& mix) {
  json::Value p = json::Value::array();
  p.push(json::Value::string(std::string(job_id)));
  ByteArray<8> be{};
  // The top byte goes first and leading zeros stay, so nonce 7 is sent as "0000000000000007".
  for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(nonce >> (56 - 8 * i));
  p.push(json::Value::string(hex::encode(be)));
  p.push(mix ? json::Value::string(hex::encode(*mix)) : json::Value::null());
  return request(id, "mining.submit", std::move(p));
}

std::optional<uint16_t> parse_nonce_prefix(std::string_view text) {
  if (text.size() != 4) return std::nullopt;
  // The length was checked with the plus still in place, so "+fff" leaves three digits and gives
  // 0x0fff. Only one plus is dropped; "++ff" then fails as a non-digit.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    // Four digits at most keep v within 0xffff, so the cast below loses nothing. "00ff" runs
    // through 0, 0, 15, 255.
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return static_cast<uint16_t>(v);
}

Result<Message, std::string> read_line(std::string_view line, uint8_t algo) {
  auto parsed = json::parse(line);
  if (!parsed) return fail(std::string("it sent something that isn't JSON"));
  const json::Value& v = *parsed;
  const json::Value* method = v.find("method");
  // A notice is recognised before the id is looked at. Other methods fall through and are judged
  // by their id alone.
  if (method && method->type() == json::Value::Type::String && method->str() == "mining.notify")
    return read_job(v.find("params"), algo);
  const uint64_t id = reply_id(v.find("id"));
  const json::Value* result = v.find("result");
  if (id == 1) {
    const json::Value* prefix =
        result && result->type() == json::Value::Type::Object ? result->find("nonce_prefix") : nullptr;
    std::optional<uint16_t> p;
    if (prefix && prefix->type() == json::Value::Type::String) p = parse_nonce_prefix(prefix->str());
    if (!p) return fail(std::string("it gave no nonce range"));
    // Widened before the shift: 0x00ff becomes 0x00ff000000000000, leaving the low 48 bits for the
    // miner to vary.
    return Message(NonceBase{uint64_t{*p} << 48});
  }
  if (id == 2) {
    if (!favourable(result)) return fail(std::string("it refused the payout address"));
    return Message(Ignored{});
  }
  // The id isn't passed on, so the caller learns that a share was answered but not which one.
  if (id >= 3) return Message(ShareAnswer{favourable(result)});
  return Message(Ignored{});
}

// Works on a copy, so a header with a found nonce still gives the key of the job it came from.
Bytes job_key(const consensus::BlockHeader& header) {
  consensus::BlockHeader h = header;
  h.nonce = 0;
  if (h.algo != consensus::Algo::RandomX) h.extra = Hash32{};
  return common::codec::to_bytes(h);
}

}  // namespace tallwick::miner::pool
