// The node's long-lived identity: the X25519 secret in the file "node_key"
// of the network's data folder, read at start-up or created on first run.
//
// Two processes sharing a folder may race to create the key: the new key
// is written and synced under a temporary name and published by a hard
// link, which fails rather than replaces, so both end up reading the one
// key that won. A file that is damaged, that other accounts could read or
// that belongs to another account is never used and never changed.
//
// Thread contract: called once, on the start-up thread; it takes no lock.
// The owner probe's counter is the only process-wide state (atomic).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/io.h"
#include "base/result.h"
#include "components/transport/static_key.h"

namespace tallwick::node {

struct NodeKeyError {
  enum class Kind : uint8_t {
    Damaged,           // a length other than 0 or 32
    ReadableByOthers,  // a group or other permission bit is set
    ForeignOwner,      // owned by neither the administrator nor this account
    KeepsChanging,     // four attempts without a key to read back
    Randomness,        // the system's random source failed
    Io,                // a system call failed, passed on as raised
    NotRegular,        // a pipe, device or folder at the name
  };
  Kind kind = Kind::Io;
  std::string path;  // the full path of node_key (the first four)
  IoError io;        // Io
  int err = 0;       // Io: the errno value

  static NodeKeyError from_errno(int err);
  std::string text() const;
};

// The key pair of <folder>/node_key, created when the file is absent or
// empty. Temporaries of an interrupted creation older than 60 s are removed
// first; younger ones may belong to a process creating the key right now.
Result<transport::StaticKey, NodeKeyError> load_node_key(const std::filesystem::path& folder);

// Accepts the open key file when its owner is the administrator (0) or the
// account this process creates files as, which a probe file created and
// removed at once beside the key tells.
Result<void, NodeKeyError> probe_owner(int key_fd, const std::filesystem::path& key_path);

}  // namespace tallwick::node
