/*
 * Keeps small state files encrypted on disk and moves older plain JSON ones into that form. A
 * FileKey carries the path, derived key, associated data and size limit, and the functions that
 * read or write sealed files work from it. read_file is the tolerant way in: it seals or sets
 * aside a plain file, opens a sealed one, and renames one that fails its checks. write_file
 * refuses while a plain file is in place, so read_file or seal_plain_files has to deal with that
 * file first.
 */
#include "components/wallet-core/keys/sealed_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "components/common/clock.h"
#include "components/common/fs.h"
#include "components/common/utf8.h"
#include "components/wallet-core/keys/at_rest.h"
#include "components/wallet-core/keys/crypto.h"

namespace tallwick::wallet_core::at_rest {

namespace {

namespace cfs = common::fs;

// Failed means the work could not be done; Rejected means the bytes on disk did not pass.
// read_file relies on the difference and leaves the file where it is on Failed.
SealError failed(std::string d) { return SealError{SealError::Kind::Failed, std::move(d)}; }

bool is_json_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string file_name_of(const std::filesystem::path& p) {
  const std::string raw = p.filename().native();
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    auto c = static_cast<uint8_t>(raw[i]);
    // The lead byte gives the sequence length: 0xc3 >> 5 is 6, so two bytes, while 0xff fits no
    // pattern and gives 0. Length 0, a sequence cut off by the end of the name, or one that fails
    // validation uses up one byte and adds U+FFFD, so the loop always advances.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len && i + len <= raw.size() && common::utf8::valid(as_bytes(std::string_view(raw).substr(i, len)))) {
      out.append(raw, i, len);
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

// The info text separates keys: the same ikm under another label gives an unrelated key.
Result<Secret<32>, SealError> derive_key32(ByteView ikm, std::string_view info) {
  auto k = crypto::hkdf_sha256(ikm, {}, as_bytes(info), 32);
  if (!k) return fail(failed("key derivation failed"));
  Secret<32> out;
  std::memcpy(out.data(), k->data(), 32);
  return out;
}

// The nonce is stored in the clear because open_blob needs it back. It must not repeat under one
// key, so seal_to_file draws a new one for each write.
Bytes seal_blob(const Secret<32>& key, const ByteArray<24>& nonce, ByteView content, std::string_view ad) {
  Bytes ct = crypto::xchacha_seal(key, nonce, content, as_bytes(ad));
  Bytes out;
  out.reserve(1 + nonce.size() + ct.size());
  out.push_back(kSealVersion);
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), ct.begin(), ct.end());
  return out;
}

// The minimum size is tested first, which keeps the subtraction from wrapping and makes blob[0]
// and both subspans valid. The ad must be the text used for sealing, or authentication fails.
std::optional<SecretBytes> open_blob(const Secret<32>& key, ByteView blob, std::string_view ad,
                                     std::size_t max_len) {
  // A blob without room for its tag is damaged before any decryption.
  if (blob.size() < kSealOverhead || blob.size() - kSealOverhead > max_len || blob[0] != kSealVersion)
    return std::nullopt;
  return crypto::xchacha_open(key, blob.subspan(1, 24), blob.subspan(25), as_bytes(ad));
}

// The label serves twice, as HKDF info and as the start of the context. The network enters only
// the context, so with equal key material and label, two networks share a key and the associated
// data alone tells their blobs apart.
Result<FileKey, SealError> make_file_key(const std::filesystem::path& folder, std::string_view file_name,
                                         ByteView key_material, std::string_view label,
                                         std::string_view network) {
  FileKey k;
  k.path = folder / std::string(file_name);
  k.context = fmt::format("{}|v1|{}", label, network);
  k.key = TW_TRY(derive_key32(key_material, label));
  k.limit = kSideFileLimit;
  return k;
}

Result<FileKey, SealError> file_key(const AtRestKey& key, const std::filesystem::path& folder,
                                    std::string_view file_name) {
  FileKey k = TW_TRY(
      make_file_key(folder, file_name, key.key.view(), fmt::format("history|{}", file_name), key.network));
  // Replaces the smaller side-file limit that make_file_key has just set.
  k.limit = kHistoryFileLimit;
  return k;
}

Result<void, SealError> seal_to_file(const FileKey& key, ByteView content) {
  // Checked before the write, so oversized content leaves the existing file untouched.
  if (content.size() > key.limit) return fail(failed(file_name_of(key.path) + " would be too large"));
  ByteArray<24> nonce;
  if (!crypto::random_bytes(nonce.data(), nonce.size())) return fail(failed("no randomness"));
  Bytes blob = seal_blob(key.key, nonce, content, key.context);
  // A fresh temporary per write (never through a link), then rename and
  // folder sync: a crash leaves the old file or the new one.
  auto r = cfs::write_replace(key.path, blob);
  if (!r) return fail(failed(r.error().text()));
  return {};
}

Result<std::optional<SecretBytes>, SealError> open_sealed_file(const FileKey& key) {
  // The limit counts content only, so the read allows 41 bytes more for version, nonce and tag.
  auto bytes = cfs::read_all(key.path, key.limit + kSealOverhead);
  if (!bytes) {
    // A missing file is a success holding an empty optional, so callers must test both layers.
    if (bytes.error().kind == cfs::FsError::Kind::NotFound) return std::optional<SecretBytes>{};
    // Too large to be ours: damaged, as a blob over the limit is.
    if (bytes.error().kind == cfs::FsError::Kind::TooLarge)
      return fail(SealError{SealError::Kind::Rejected, file_name_of(key.path)});
    return fail(failed(bytes.error().text()));
  }
  SecretBytes blob(*bytes);
  sodium_memzero(bytes->data(), bytes->size());
  auto content = open_blob(key.key, blob.view(), key.context, key.limit);
  if (!content) return fail(SealError{SealError::Kind::Rejected, file_name_of(key.path)});
  return std::optional<SecretBytes>(std::move(*content));
}

// The first byte that isn't JSON white space decides. A sealed file starts with 0x01 and so never
// counts as plain; neither does a missing, empty or blank one. At most the first 4096 bytes are
// examined.
Result<bool, AtRestError> is_plain_file(const std::filesystem::path& path) {
  const std::string name = file_name_of(path);
  // O_NONBLOCK: a FIFO at the name must not hold up the wallet's opening.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return fail(AtRestError::of(AtRestError::Kind::Io, name, std::strerror(errno)));
  }
  uint8_t buf[4096];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  // Saved now because close may overwrite errno.
  int read_errno = errno;
  ::close(fd);
  if (n < 0) return fail(AtRestError::of(AtRestError::Kind::Io, name, std::strerror(read_errno)));
  for (ssize_t i = 0; i < n; ++i) {
    if (is_json_space(buf[i])) continue;
    return buf[i] == '{' || buf[i] == '[';
  }
  return false;
}

// False means there was nothing to convert, true that the file was sealed and read back. Errors
// before the write leave the plain file in place.
Result<bool, AtRestError> seal_plain_files(const FileKey& key) {
  const std::string name = file_name_of(key.path);
  if (!TW_TRY(is_plain_file(key.path))) return false;
  // This bound is the history one whatever key.limit is; content over a smaller key.limit is then
  // refused by seal_to_file.
  auto read = cfs::read_all(key.path, kHistoryFileLimit);
  if (!read) {
    if (read.error().kind == cfs::FsError::Kind::TooLarge)
      return fail(AtRestError::of(AtRestError::Kind::Damaged, name, "it is too large"));
    return fail(AtRestError::of(AtRestError::Kind::EncryptFailed, name, read.error().text()));
  }
  SecretBytes plain(*read);
  // This buffer holds plaintext, so it is wiped once the SecretBytes has been built from it.
  sodium_memzero(read->data(), read->size());
  auto sealed = seal_to_file(key, plain.view());
  if (!sealed) return fail(AtRestError::of(AtRestError::Kind::EncryptFailed, name, sealed.error().text()));
  auto back = open_sealed_file(key);
  // Three ways to fail: an error, no file, or different content.
  if (!back || !*back || !(**back == plain)) {
    // The plain content must outlive a sealed copy that does not read back.
    (void)cfs::write_replace(key.path, plain.view());
    return fail(AtRestError::of(AtRestError::Kind::EncryptFailed, name, "the sealed copy didn't read back"));
  }
  return true;
}

Result<std::filesystem::path, AtRestError> set_aside(const std::filesystem::path& path,
                                                     std::string_view tag) {
  auto r = cfs::set_aside(path, tag, common::unix_now());
  if (!r) return fail(AtRestError::of(AtRestError::Kind::Io, file_name_of(path), r.error().text()));
  return *r;
}

Result<std::filesystem::path, AtRestError> set_aside_damaged(const FileKey& key) {
  return set_aside(key.path, "damaged");
}

Result<ReadOutcome, AtRestError> read_file(const FileKey& key, bool set_aside_plain) {
  if (TW_TRY(is_plain_file(key.path))) {
    if (set_aside_plain) {
      ReadOutcome out;
      out.kind = ReadOutcome::Kind::SetAside;
      out.aside = TW_TRY(set_aside(key.path, "plain"));
      return out;
    }
    TW_TRY(seal_plain_files(key));
  }
  auto opened = open_sealed_file(key);
  ReadOutcome out;
  if (!opened) {
    // Trouble such as a failed read says nothing about the content, so the file keeps its name and
    // a later call can try again.
    if (opened.error().kind == SealError::Kind::Failed)
      return fail(AtRestError::file(std::move(opened.error())));
    out.kind = ReadOutcome::Kind::SetAside;
    out.aside = TW_TRY(set_aside(key.path, "damaged"));
    return out;
  }
  // No file: the outcome keeps its default kind, Missing.
  if (!*opened) return out;
  out.kind = ReadOutcome::Kind::Content;
  out.content = std::move(**opened);
  return out;
}

Result<void, AtRestError> write_file(const FileKey& key, ByteView content) {
  // Sealing over a plain file would destroy content that was never converted. A missing file isn't
  // plain, so a first write goes through.
  if (TW_TRY(is_plain_file(key.path)))
    return fail(AtRestError::of(AtRestError::Kind::EncryptFailed, file_name_of(key.path),
                                "the plain file is still in place"));
  auto r = seal_to_file(key, content);
  if (!r) return fail(AtRestError::file(std::move(r.error())));
  return {};
}

}  // namespace tallwick::wallet_core::at_rest
