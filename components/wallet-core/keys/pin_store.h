// Where the rollback record lives, outside the wallet folder: the desktop's
// Secret Service keychain, or a settings folder of the user.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tallwick::wallet_core {

struct PinStoreError {
  enum class Kind : uint8_t { Failed, NoAnswer };
  Kind kind = Kind::Failed;
  std::string detail;  // Failed: the store's own text
  std::string text() const;
};

class PinStore {
 public:
  virtual ~PinStore() = default;
  // The entry's text, or nothing when there is no such entry.
  virtual Result<std::optional<std::string>, PinStoreError> read(std::string_view name) = 0;
  virtual Result<void, PinStoreError> write(std::string_view name, std::string_view text) = 0;
  // 0 for the keychain, 1 for a settings folder.
  virtual uint8_t kind() const = 0;
  // Install ids used earlier that also count as this computer.
  virtual std::vector<std::string> installs() const { return {}; }
};

// Secret Service items of service "Tallwick" with the entry name as user.
// Every call runs on a short-lived thread named "keychain" and is awaited at
// most `wait`; while one call is still running, the next fails at once.
class KeychainStore : public PinStore {
 public:
  explicit KeychainStore(std::chrono::milliseconds wait = std::chrono::seconds(5));
  Result<std::optional<std::string>, PinStoreError> read(std::string_view name) override;
  Result<void, PinStoreError> write(std::string_view name, std::string_view text) override;
  uint8_t kind() const override { return 0; }

 private:
  std::chrono::milliseconds wait_;
  std::shared_ptr<std::atomic<bool>> busy_;
};

// The exit's step: waits up to `wait` for keychain calls that outlived their
// callers' wait and joins every keychain thread that ended; the number
// still running. Any thread.
std::size_t finish_keychain_calls(std::chrono::milliseconds wait);

// Files "<name>.pin" in a private folder (0700, files 0600), each written
// through its own temporary name and the folder synced after the rename.
class FolderStore : public PinStore {
 public:
  explicit FolderStore(std::filesystem::path folder) : folder_(std::move(folder)) {}
  Result<std::optional<std::string>, PinStoreError> read(std::string_view name) override;
  Result<void, PinStoreError> write(std::string_view name, std::string_view text) override;
  uint8_t kind() const override { return 1; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

class NoStore : public PinStore {
 public:
  Result<std::optional<std::string>, PinStoreError> read(std::string_view name) override;
  Result<void, PinStoreError> write(std::string_view name, std::string_view text) override;
  uint8_t kind() const override { return 1; }
};

// The chosen inner store with the other install ids found while choosing.
class PinStoreHandle : public PinStore {
 public:
  PinStoreHandle(std::shared_ptr<PinStore> inner, std::vector<std::string> installs)
      : inner_(std::move(inner)), installs_(std::move(installs)) {}
  Result<std::optional<std::string>, PinStoreError> read(std::string_view name) override {
    return inner_->read(name);
  }
  Result<void, PinStoreError> write(std::string_view name, std::string_view text) override {
    return inner_->write(name, text);
  }
  uint8_t kind() const override { return inner_->kind(); }
  std::vector<std::string> installs() const override { return installs_; }

 private:
  std::shared_ptr<PinStore> inner_;
  std::vector<std::string> installs_;
};

namespace rollback_pin {

inline constexpr std::size_t kMaxEntryBytes = 2048;

// The settings folder for pins ($XDG_CONFIG_HOME or $HOME/.config, then
// tallwick/pins), or the "<name>-pins" folder beside the wallet folder when
// the two would nest; nothing when neither can be used.
std::optional<std::filesystem::path> settings_folder(const std::filesystem::path& wallet_folder);
// Chooses the store once for the process; `keychain` is probed first.
std::shared_ptr<PinStore> open_store(const std::filesystem::path& wallet_folder,
                                     std::shared_ptr<PinStore> keychain = std::make_shared<KeychainStore>());

}  // namespace rollback_pin
}  // namespace tallwick::wallet_core
