#pragma once

// Harvesting against servers on 127.0.0.1 that answer as the public sources
// do: the companion in-process, with a clock whose time passes only when the
// harvester sleeps, an environment of the test's own, and what the stand-ins saw.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "companion/local_companion.h"
#include "companion/storage.h"
#include "support/http_server.h"

namespace lumenor::testing {

// The harvester's clock: time passes only when it sleeps. The date is the
// real one until a test sets it; then it passes only when the test says.
struct FakeClock {
  std::mutex mutex;
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::milliseconds> sleeps;
  std::optional<Timestamp> date;

  void set_date(Timestamp when) {
    std::lock_guard lock(mutex);
    date = when;
  }
  void advance_date(std::chrono::seconds span) {
    std::lock_guard lock(mutex);
    date->seconds += span.count();
  }

  companion::HarvestClock clock() {
    return {[this] {
              std::lock_guard lock(mutex);
              return now;
            },
            [this](std::chrono::milliseconds span) {
              std::lock_guard lock(mutex);
              sleeps.push_back(span);
              now += span;
            },
            [this] {
              std::lock_guard lock(mutex);
              return date.value_or(Timestamp::now());
            }};
  }
  std::vector<std::chrono::milliseconds> slept() {
    std::lock_guard lock(mutex);
    return sleeps;
  }
};

// What a fake API saw of the requests sent to it.
struct Seen {
  std::mutex mutex;
  std::vector<httplib::Request> requests;
  void add(const httplib::Request& request) {
    std::lock_guard lock(mutex);
    requests.push_back(request);
  }
  std::vector<httplib::Request> all() {
    std::lock_guard lock(mutex);
    return requests;
  }
};

class Harvesting : public ::testing::Test {
 protected:
  companion::ServerSettings settings() {
    companion::ServerSettings settings;
    settings.harvest.every = every_;
    settings.harvest.schedule_check = std::chrono::milliseconds(5);
    settings.harvest.mailto = "lab@example.org";
    settings.harvest.crossref_rows_per_page = 2;
    settings.harvest.clock = clock_.clock();
    settings.harvest.outbound = outbound_;
    settings.harvest.environment = [this](const std::string& name) -> std::optional<std::string> {
      if (auto found = environment_.find(name); found != environment_.end()) return found->second;
      return std::nullopt;
    };
    settings.harvest_reply_within = reply_within_;
    settings.log = [this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      logged_.emplace_back(line);
    };
    return settings;
  }

  std::vector<std::string> logged() {
    std::lock_guard lock(log_mutex_);
    return logged_;
  }

  testing::LocalCompanion& companion() {
    if (!companion_) companion_ = std::make_unique<testing::LocalCompanion>(settings());
    return *companion_;
  }

  void add_journal(const std::string& json) {
    auto added = companion().client().Post("/config/journals", "[" + json + "]", "application/json");
    ASSERT_TRUE(added);
    ASSERT_EQ(added->status, 201) << added->body;
  }

  httplib::Result harvest(const std::string& short_name = "") {
    return companion().client().Post(short_name.empty() ? "/harvest" : "/harvest/" + short_name, "", "text/plain");
  }

  std::vector<companion::HarvestedArticle> articles(const std::string& short_name) {
    return companion::open_sqlite_storage(companion().data()).value()->articles(short_name, 100).value();
  }

  FakeClock clock_;
  std::chrono::seconds every_{0};  // only on demand, unless a test sets a schedule
  // The stand-ins of the sources listen on this machine; a test may change
  // this before it first asks for the companion.
  companion::OutboundPolicy outbound_{{"127.0.0.1"}, {"HDR_KEY", "FEED_KEY"}};
  std::map<std::string, std::string> environment_;
  // The tests read each harvest's lines in its answer, unless a test shortens this.
  std::chrono::milliseconds reply_within_{std::chrono::minutes(2)};
  std::mutex log_mutex_;
  std::vector<std::string> logged_;
  testing::HttpServer api_;
  Seen seen_;
  std::unique_ptr<testing::LocalCompanion> companion_;
};

}  // namespace lumenor::testing
