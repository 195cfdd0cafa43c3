#pragma once

// The companion server running in this process on a free port of 127.0.0.1,
// over a temporary data folder.

#include <httplib.h>

#include <filesystem>
#include <string>
#include <thread>

#include "companion/server.h"
#include "support/temp_dir.h"

namespace lumenor::testing {

class LocalCompanion {
 public:
  // Harvests only when a test asks: a journal's default source is a public API.
  static companion::ServerSettings on_demand() {
    companion::ServerSettings settings;
    settings.harvest.every = std::chrono::seconds(0);
    return settings;
  }

  explicit LocalCompanion(companion::ServerSettings settings = on_demand()) : server_(with_data(std::move(settings))) {
    port_ = server_.open("127.0.0.1", 0).value();
    thread_ = std::thread([this] { server_.serve(); });
  }
  ~LocalCompanion() {
    server_.stop();
    thread_.join();
  }
  LocalCompanion(const LocalCompanion&) = delete;
  LocalCompanion& operator=(const LocalCompanion&) = delete;

  // The origin, as the program's companion base URL.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // A nested folder, so that a path escaping it by two levels still lands in the temporary folder.
  std::filesystem::path data() const { return dir_ / "data"; }
  const TempDir& temp() const { return dir_; }
  httplib::Client client() const { return httplib::Client("127.0.0.1", port_); }

 private:
  companion::ServerSettings with_data(companion::ServerSettings settings) const {
    settings.data_dir = data();
    return settings;
  }

  TempDir dir_;
  companion::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace lumenor::testing
