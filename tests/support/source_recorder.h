// What a log source (platform/follow, platform/journal) handed its sink, for
// the test thread to wait on. `SinkBase` is the source's sink; the test's
// recorder adds what that source hands over through Note.
//
//   class Recorder : public testsupport::SourceRecorder<follow::Sink> {
//     void Line(std::string_view l, bool) override { Note([&] { lines.emplace_back(l); }); }
//   };
//   recorder.AwaitState("down: open");
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

template <typename SinkBase>
class SourceRecorder : public SinkBase {
 public:
  void State(bool up, std::string_view why) override {
    Note([&] { states.push_back(up ? "up" : "down: " + std::string(why)); });
  }
  void ReadError() override {
    Note([&] { ++read_errors; });
  }

  // Waits until `done` holds (a stuck source fails the test after 20 s);
  // looked at on every change, and every 20 ms for what the sink does not see.
  void Await(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::unique_lock lock(mu);
    bool met = done();
    while (!met && std::chrono::steady_clock::now() < deadline) {
      met = cv.wait_for(lock, std::chrono::milliseconds(20), done);
    }
    ASSERT_TRUE(met) << "lines " << lines.size() << ", states " << states.size() << ", last state "
                     << (states.empty() ? "none" : states.back());
  }
  void AwaitLines(std::size_t n) {
    Await([&] { return lines.size() >= n; });
  }
  // The nth state that starts with `prefix`.
  void AwaitState(const std::string& prefix, std::size_t nth = 1) {
    Await([&] {
      std::size_t seen = 0;
      for (const std::string& s : states) seen += s.starts_with(prefix) ? 1 : 0;
      return seen >= nth;
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::vector<std::string> States() {
    std::lock_guard lock(mu);
    return states;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;  // lines, records: what the source handed over
  std::vector<std::string> states;
  int read_errors = 0;

 protected:
  void Note(const std::function<void()>& change) {
    {
      std::lock_guard lock(mu);
      change();
    }
    cv.notify_all();
  }
};

}  // namespace testsupport
