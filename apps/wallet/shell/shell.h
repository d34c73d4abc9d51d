// The program around the window: start-up, the command channel, the tray,
// the exit and the quit guard.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "components/common/network.h"

namespace tallwick::app_core {
class AppCore;
}

namespace tallwick::shell {

inline constexpr char kAppId[] = "org.tallwick.wallet";
inline constexpr char kProduct[] = "Tallwick";

// The data folder of a network: TALLWICK_DATA_DIR (any value, as a path),
// else the user's data folder with the application identifier, then the
// network's name.
Result<std::filesystem::path, std::string> data_folder(common::Network network);

// The exit event's steps: the core closed, "closed" written last.
void on_exit(const std::shared_ptr<app_core::AppCore>& core);

// The program's entry point.
int main(int argc, char** argv);

}  // namespace tallwick::shell
