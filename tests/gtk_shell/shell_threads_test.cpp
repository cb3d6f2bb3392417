// The program's side of the GTK shell across threads, with a stand-in window host (no
// window, no web engine, no display), so that these run under AddressSanitizer and
// ThreadSanitizer: tasks posted from many threads, commands of the window answered from
// the blocking pool, page events sent from many threads, a stop while answers are still
// on their way; and the line channel between the program and its window host.
#include <gtest/gtest.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "gtk_shell/gtk_shell.h"
#include "gtk_shell/line_channel.h"
#include "support/test_support.h"

namespace app_lib {
namespace {

using namespace std::chrono_literals;
using gtk_shell::GtkShell;
using gtk_shell::GtkShellOptions;
using gtk_shell::LineChannel;

app_ui::ShellEnvironment environment(const testing::TempDir& home) {
  app_ui::ShellEnvironment env;
  env.home = home.path().string();
  env.app_config_dir = home.path() / ".config" / "app.teskaron.desktop";
  env.autostart = app_ui::AutostartLocation::for_platform(env.home->c_str(), home.path() / ".config",
                                                          "/usr/bin/teskaron");
  return env;
}

GtkShellOptions stand_in_options(std::chrono::milliseconds release = 60s) {
  GtkShellOptions o;
  o.window.release_view_after = release;
  o.launch_window_host = [](const gtk_shell::WindowHostOptions& host) {
    auto with_eval = host;
    with_eval.test_eval = true;
    return gtk_shell::spawn_window_host(TESKARON_STAND_IN_WINDOW_HOST, with_eval);
  };
  return o;
}

// Ends the loop with `code` if the test has not ended it by then: a broken build fails
// instead of hanging.
void watchdog(GtkShell& shell, std::chrono::seconds limit = 60s) {
  g_timeout_add_seconds(
      static_cast<guint>(limit.count()),
      +[](gpointer s) -> gboolean {
        ADD_FAILURE() << "the test's loop did not end in time";
        static_cast<GtkShell*>(s)->exit(99);
        return G_SOURCE_REMOVE;
      },
      &shell);
}

class ShellThreads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
  testing::TempDir home_;
};

TEST_F(ShellThreads, TasksPostedFromManyThreadsRunOnTheMainThreadEachInItsOrder) {
  constexpr int kThreads = 8;
  constexpr int kTasks = 500;
  GtkShell shell(environment(home_));
  const auto main_thread = std::this_thread::get_id();
  std::vector<std::vector<int>> ran(kThreads);  // main thread only
  int total = 0;
  bool off_main = false;
  std::vector<std::thread> posters;
  std::thread ender;
  app_ui::ShellHandlers handlers;
  handlers.setup = [&]() -> base::Status {
    watchdog(shell);
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&, t] {
        for (int i = 0; i < kTasks; ++i) {
          shell.post([&, t, i] {
            off_main = off_main || std::this_thread::get_id() != main_thread;
            ran[t].push_back(i);
            if (++total == kThreads * kTasks) {
              // The end comes from another thread as well.
              ender = std::thread([&] { shell.exit(7); });
            }
          });
        }
      });
    }
    return {};
  };
  auto code = shell.run(std::move(handlers));
  for (auto& p : posters) p.join();
  if (ender.joinable()) ender.join();
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 7);
  EXPECT_FALSE(off_main);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(ran[t].size(), std::size_t(kTasks)) << t;
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(ran[t][i], i) << "thread " << t;
  }
  // After the loop has ended a task is dropped, from any thread.
  std::thread([&] { shell.post([&] { ADD_FAILURE() << "ran after the end"; }); }).join();
}

// Commands the window sends at once, half answered on the main thread and half from pool
// threads, each reach the window with its own answer.
TEST_F(ShellThreads, CommandsAnsweredFromPoolThreadsReachTheWindow) {
  GtkShell shell(environment(home_), stand_in_options());
  std::atomic<int> on_pool{0};
  app_ui::ShellHandlers handlers;
  handlers.invoke_command = [&](const std::string& name, const std::string& args, app_ui::CommandReply reply) {
    const auto parsed = base::parse_json(args);
    const int i = parsed.ok() ? (*parsed)["i"].get<int>() : -1;
    if (name != "slow") {
      if (i % 2 == 0) return reply(base::OrderedJson{{"i", i}});
      return reply(base::fail("odd " + std::to_string(i)));
    }
    shell.spawn_blocking({[&on_pool, i, reply] {
                            ++on_pool;
                            std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 5)));
                            reply(base::OrderedJson{{"i", i}});
                          },
                          [reply](const std::string& why) { reply(base::fail(why)); }});
  };
  std::string quick;
  std::string slow;
  handlers.setup = [&]() -> base::Status {
    watchdog(shell);
    if (auto shown = shell.show_window("main"); !shown.ok()) return shown;
    shell.evaluate_in_page("commands 200 slow", [&](bool ok, std::string value) {
      EXPECT_TRUE(ok) << value;
      slow = value;
      shell.evaluate_in_page("commands 50 quick", [&](bool ok, std::string value) {
        EXPECT_TRUE(ok) << value;
        quick = value;
        shell.exit(0);
      });
    });
    return {};
  };
  auto code = shell.run(std::move(handlers));
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(on_pool.load(), 200);
  auto slow_answers = base::parse_json(slow);
  ASSERT_TRUE(slow_answers.ok() && slow_answers->is_array()) << slow;
  ASSERT_EQ(slow_answers->size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ((*slow_answers)[i], "{\"i\":" + std::to_string(i) + "}");
  auto quick_answers = base::parse_json(quick);
  ASSERT_TRUE(quick_answers.ok() && quick_answers->is_array()) << quick;
  ASSERT_EQ(quick_answers->size(), 50u);
  EXPECT_EQ((*quick_answers)[2], "{\"i\":2}");
  EXPECT_EQ((*quick_answers)[3], "error: odd 3");
}

// Page events sent from several threads at once all reach the page, each sender's in the
// order it sent them.
TEST_F(ShellThreads, PageEventsFromManyThreadsArriveInEachSendersOrder) {
  constexpr int kThreads = 4;
  constexpr int kEvents = 250;
  GtkShell shell(environment(home_), stand_in_options());
  std::string events;
  app_ui::ShellHandlers handlers;
  handlers.setup = [&]() -> base::Status {
    watchdog(shell);
    if (auto shown = shell.show_window("main"); !shown.ok()) return shown;
    // Answered after the host's page message: from then on the page takes events.
    shell.evaluate_in_page("ping", [&](bool ok, std::string) {
      EXPECT_TRUE(ok);
      std::vector<std::thread> senders;
      for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
          for (int n = 0; n < kEvents; ++n) shell.send_page_event("tick", base::OrderedJson{{"t", t}, {"n", n}});
        });
      }
      for (auto& s : senders) s.join();
      // Behind every event in the queue.
      shell.post([&] {
        shell.evaluate_in_page("events", [&](bool ok, std::string value) {
          EXPECT_TRUE(ok) << value;
          events = value;
          shell.exit(0);
        });
      });
    });
    return {};
  };
  auto code = shell.run(std::move(handlers));
  ASSERT_TRUE(code.ok()) << code.error();
  auto list = base::parse_json(events);
  ASSERT_TRUE(list.ok() && list->is_array()) << events;
  ASSERT_EQ(list->size(), std::size_t(kThreads * kEvents));
  std::vector<int> next(kThreads, 0);
  for (const auto& e : *list) {
    ASSERT_EQ(e[0], "tick");
    const auto detail = base::Json::parse(e[1].get<std::string>());
    const int t = detail["t"].get<int>();
    ASSERT_EQ(detail["n"].get<int>(), next[t]++) << "thread " << t;
  }
}

// The loop ends while pool threads are still answering commands of the window: their
// answers, arriving after the host has gone, go nowhere, and nothing is touched after it
// is gone (the sanitizers would see it).
TEST_F(ShellThreads, AnswersArrivingAfterTheStopGoNowhere) {
  std::atomic<int> answered{0};
  {
    GtkShell shell(environment(home_), stand_in_options());
    app_ui::ShellHandlers handlers;
    handlers.invoke_command = [&](const std::string&, const std::string&, app_ui::CommandReply reply) {
      shell.spawn_blocking({[&answered, reply] {
                              std::this_thread::sleep_for(5ms);
                              reply(base::OrderedJson(nullptr));
                              ++answered;
                            },
                            [&answered, reply](const std::string& why) {
                              reply(base::fail(why));
                              ++answered;
                            }});
    };
    handlers.setup = [&]() -> base::Status {
      watchdog(shell);
      if (auto shown = shell.show_window("main"); !shown.ok()) return shown;
      shell.evaluate_in_page("commands 100 slow", [](bool, std::string) {});
      // Once the first commands have come in, end.
      g_timeout_add(
          30, +[](gpointer s) -> gboolean {
            static_cast<GtkShell*>(s)->exit(0);
            return G_SOURCE_REMOVE;
          },
          &shell);
      return {};
    };
    auto code = shell.run(std::move(handlers));
    ASSERT_TRUE(code.ok()) << code.error();
    EXPECT_FALSE(shell.window_host_running());
  }
  // The shell's end waited for its pool: every task it took has answered.
  const int seen = answered.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(answered.load(), seen);
}

// Hidden for its delay, the host lets go of its page and ends; the next show starts
// another, whose commands work.
TEST_F(ShellThreads, AHostThatEndsAfterTheDelayIsReplacedOnTheNextShow) {
  GtkShell shell(environment(home_), stand_in_options(100ms));
  app_ui::ShellHandlers handlers;
  handlers.invoke_command = [](const std::string&, const std::string&, app_ui::CommandReply reply) {
    reply(base::OrderedJson("ok"));
  };
  std::string answers;
  // Looks from the loop every 10 ms whether the host has ended; then shows the window.
  struct Watch {
    GtkShell* shell;
    std::string* answers;
  } watch{&shell, &answers};
  handlers.setup = [&]() -> base::Status {
    watchdog(shell);
    EXPECT_TRUE(shell.show_window("main").ok());
    shell.evaluate_in_page("ping", [&](bool ok, std::string) {
      EXPECT_TRUE(ok);
      EXPECT_TRUE(shell.hide_window("main").ok());
      g_timeout_add(
          10,
          +[](gpointer data) -> gboolean {
            auto* w = static_cast<Watch*>(data);
            if (w->shell->window_host_running()) return G_SOURCE_CONTINUE;
            EXPECT_TRUE(w->shell->show_window("main").ok());
            w->shell->evaluate_in_page("commands 3 x", [w](bool ok, std::string value) {
              EXPECT_TRUE(ok) << value;
              *w->answers = value;
              w->shell->exit(0);
            });
            return G_SOURCE_REMOVE;
          },
          &watch);
    });
    return {};
  };
  auto code = shell.run(std::move(handlers));
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(answers, R"(["\"ok\"","\"ok\"","\"ok\""])");
}

// Minimised for the delay, the host ends as a hidden one's does: the program counts the
// window as neither shown nor minimised then, without a warning; restoring it starts a
// new one.
TEST_F(ShellThreads, AMinimisedWindowsHostEndsAfterTheDelayAndRestoringStartsANewOne) {
  GtkShell shell(environment(home_), stand_in_options(100ms));
  std::vector<std::string> infos, warnings;
  base::LogCapture capture([&](base::LogLevel level, std::string_view target, std::string_view message) {
    if (target == gtk_shell::kLogTarget) (level == base::LogLevel::warn ? warnings : infos).emplace_back(message);
  });
  app_ui::ShellHandlers handlers;
  handlers.invoke_command = [](const std::string&, const std::string&, app_ui::CommandReply reply) {
    reply(base::OrderedJson("ok"));
  };
  std::string answers;
  std::pair<GtkShell*, std::string*> watch{&shell, &answers};
  handlers.setup = [&]() -> base::Status {
    watchdog(shell);
    EXPECT_TRUE(shell.show_window("main").ok());
    EXPECT_TRUE(shell.minimize_window("main").ok());
    shell.evaluate_in_page("ping", [&](bool ok, std::string) {
      EXPECT_TRUE(ok);
      EXPECT_TRUE(shell.window_visible());
      EXPECT_TRUE(shell.window_minimized());
      g_timeout_add(
          10,
          +[](gpointer data) -> gboolean {
            auto* s = static_cast<std::pair<GtkShell*, std::string*>*>(data);
            if (s->first->window_host_running()) return G_SOURCE_CONTINUE;
            EXPECT_FALSE(s->first->window_minimized());
            // As show_main_window restores it.
            EXPECT_TRUE(s->first->unminimize_window("main").ok());
            EXPECT_TRUE(s->first->show_window("main").ok());
            s->first->evaluate_in_page("commands 2 x", [s](bool ok, std::string value) {
              EXPECT_TRUE(ok) << value;
              *s->second = value;
              s->first->exit(0);
            });
            return G_SOURCE_REMOVE;
          },
          &watch);
    });
    return {};
  };
  auto code = shell.run(std::move(handlers));
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(answers, R"(["\"ok\"","\"ok\""])");
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  EXPECT_NE(std::find(infos.begin(), infos.end(), "teskaron runner: the minimised window's process ended"), infos.end());
}

// ----- the line channel ----------------------------------------------------------------

// Two channels over a pair of pipes, both on this thread's loop.
struct ChannelPair {
  std::vector<base::Json> a_got, b_got;
  bool a_ended = false, b_ended = false;
  std::unique_ptr<LineChannel> a, b;

  ChannelPair() {
    int ab[2], ba[2];
    EXPECT_EQ(::pipe(ab), 0);
    EXPECT_EQ(::pipe(ba), 0);
    a = std::make_unique<LineChannel>(
        base::UniqueFd(ba[0]), base::UniqueFd(ab[1]), [this](const base::Json& m) { a_got.push_back(m); },
        [this] { a_ended = true; });
    b = std::make_unique<LineChannel>(
        base::UniqueFd(ab[0]), base::UniqueFd(ba[1]), [this](const base::Json& m) { b_got.push_back(m); },
        [this] { b_ended = true; });
  }
};

bool pump(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

TEST_F(ShellThreads, TheLineChannelCarriesLargeAndManyMessagesInOrderAndBoundsItsQueue) {
  ChannelPair p;
  // Larger than a pipe holds: queued, written as the pipe drains.
  const std::string big(3u << 20, 'x');
  ASSERT_TRUE(p.a->send(base::Json{{"n", 0}, {"big", big}}));
  EXPECT_GT(p.a->queued(), 0u);
  for (int n = 1; n <= 1000; ++n) ASSERT_TRUE(p.a->send(base::Json{{"n", n}, {"text", "줄\n바꿈"}}));
  ASSERT_TRUE(pump([&] { return p.b_got.size() == 1001; })) << p.b_got.size();
  EXPECT_EQ(p.b_got[0]["big"], big);
  for (int n = 0; n <= 1000; ++n) ASSERT_EQ(p.b_got[n]["n"], n);
  EXPECT_EQ(p.b_got[1]["text"], "줄\n바꿈");
  EXPECT_EQ(p.a->queued(), 0u);

  // Nobody reads: past the bound a message is dropped and the queue stays bounded.
  std::size_t accepted = 0;
  const std::string chunk(1u << 20, 'y');
  p.b.reset();  // its input end closes only here; nothing reads meanwhile
  ChannelPair q;
  while (q.a->send(base::Json{{"c", chunk}}) && accepted < 64) ++accepted;
  EXPECT_LT(accepted, 64u);
  EXPECT_LE(q.a->queued(), LineChannel::kMaxQueued);
  // The reader goes: the writer's output closes instead of failing later.
  q.b.reset();
  ASSERT_TRUE(pump([&] { return q.a->queued() == 0; }));
  EXPECT_FALSE(q.a->send(base::Json{{"after", true}}));
}

TEST_F(ShellThreads, TheLineChannelSkipsWhatIsNoMessageAndSurvivesACallbackThatDestroysIt) {
  int ab[2];
  ASSERT_EQ(::pipe(ab), 0);
  std::vector<base::Json> got;
  bool ended = false;
  std::unique_ptr<LineChannel> reader;
  reader = std::make_unique<LineChannel>(
      base::UniqueFd(ab[0]), base::UniqueFd(),
      [&](const base::Json& m) {
        got.push_back(m);
        if (m.contains("last")) reader.reset();  // destroyed from its own callback
      },
      [&] { ended = true; });
  const std::string input =
      "not json\n[1,2]\n\n{\"a\":1}\n{\"torn\":\xff}\n{\"b\":2}\n{\"last\":true}\n{\"after\":1}\n";
  // In pieces, a message split across writes.
  const std::size_t half = input.size() / 2;
  ASSERT_EQ(::write(ab[1], input.data(), half), ssize_t(half));
  ASSERT_TRUE(pump([&] { return got.size() >= 1; }));
  ASSERT_EQ(::write(ab[1], input.data() + half, input.size() - half), ssize_t(input.size() - half));
  ASSERT_TRUE(pump([&] { return reader == nullptr; }));
  ::close(ab[1]);
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["a"], 1);
  EXPECT_EQ(got[1]["b"], 2);
  EXPECT_FALSE(ended);  // it was gone before its input ended
}

TEST_F(ShellThreads, ALineLongerThanTheBoundEndsTheInput) {
  int ab[2];
  ASSERT_EQ(::pipe(ab), 0);
  bool ended = false;
  int messages = 0;
  LineChannel reader(base::UniqueFd(ab[0]), base::UniqueFd(), [&](const base::Json&) { ++messages; },
                     [&] { ended = true; });
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const std::string piece(1u << 20, 'z');
    std::size_t written = 0;
    while (!stop && written <= LineChannel::kMaxLine + piece.size()) {
      const ssize_t n = ::write(ab[1], piece.data(), piece.size());
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::close(ab[1]);
  });
  EXPECT_TRUE(pump([&] { return ended; }, 120s));
  stop = true;
  writer.join();
  EXPECT_EQ(messages, 0);
}

}  // namespace
}  // namespace app_lib
