// Registering the cloud MCP server with claude and codex through their own tools.
#include "commands/agent_mcp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "agent_tools_fixture.h"
#include "commands/agent_clients.h"
#include "commands/tool_run.h"

namespace app_lib::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

using Args = std::vector<std::string>;

// The recorded log holds an invocation's arguments as one space-joined string, so this list has a
// single element and callers take [0] when they need the text.
Args add_args(const std::string& tool) {
  return tool == "claude" ? Args{"mcp add --transport http --scope user teskaron " + std::string(kCloudUrl)}
                          : Args{"mcp add teskaron --url " + std::string(kCloudUrl)};
}
// Codex is asked for JSON because its answer is parsed as a JSON object, while claude's plain
// answer is searched for a "URL:" line.
std::string get_args(const std::string& tool) {
  return tool == "claude" ? "mcp get teskaron" : "mcp get teskaron --json";
}
// Claude's removal names the user scope, the same one its add command writes to.
std::string remove_args(const std::string& tool) {
  return tool == "claude" ? "mcp remove teskaron --scope user" : "mcp remove teskaron";
}

using ConnectAgent = AgentToolsTest;

// What runs for each state of the existing registration, for both tools.
TEST_F(ConnectAgent, InvocationSequencesFollowTheExistingRegistration) {
  struct Case {
    const char* name;
    std::string registered;  // empty: nothing
    std::string get_mode;    // empty: acts normally
    bool legacy;             // remove and add again
    bool adds;
  };
  // The fourth row differs from kLegacyUrl in scheme and query, yet must still lead to remove and
  // add: both reduce to legacy.teskaron.test/mcp once the scheme is cut and the query ignored. The
  // last two rows show that a lookup which ends without yielding a URL leads to a plain add, with
  // no removal first.
  const Case cases[] = {
      {"nothing registered", "", "", false, true},
      {"cloud URL registered", kCloudUrl, "", false, false},
      {"legacy URL", kLegacyUrl, "", true, true},
      {"legacy address, other scheme and a query", "http://legacy.teskaron.test/mcp?v=2", "", true, true},
      {"failing get counts as nothing", "", "silent", false, true},
      {"get naming no URL counts as nothing", "", "output", false, true},
  };
  // Sign-ins: claude's on a terminal (it refuses without one); codex's is skipped when
  // adding the server already signed in.
  for (const std::string tool : {"claude", "codex"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(tool + ": " + c.name);
      // Dropping the state folder also drops the invocation log, so each case counts its runs from
      // zero. The link in the bin folder has to go too, because install() creates it anew and
      // creating a link over an existing one throws.
      fs::remove_all(home_ / "fake-mcp");
      fs::remove(bin_ / tool);
      install(tool);
      if (!c.registered.empty()) registered(tool, c.registered);
      if (!c.get_mode.empty()) misbehave(tool, "get", c.get_mode);

      auto result = connect_agent_mcp_for_home(tool, home_.string(), tools());
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->client, tool);
      EXPECT_TRUE(result->connected);
      EXPECT_FALSE(result->authorization_url);

      // For the legacy row this gives get, remove, add, get, login for claude and get, remove,
      // add, list, login for codex. With the cloud URL already registered, claude still runs get
      // twice (lookup, then status check), while codex goes straight from get to login, since the
      // list query belongs to a fresh add.
      Args expected{get_args(tool)};
      if (c.legacy) expected.push_back(remove_args(tool));
      if (c.adds) expected.push_back(add_args(tool)[0]);
      if (c.adds && tool == "codex") expected.push_back("mcp list --json");
      if (tool == "claude") expected.push_back(get_args(tool));  // the status check
      expected.push_back("mcp login teskaron");
      EXPECT_THAT(invocations(tool), ElementsAreArray(expected));
      EXPECT_EQ(testing::read_file(state(tool, "url")), kCloudUrl);
      // Every run: the home folder as working folder, standard input closed; claude's
      // sign-in on a terminal.
      for (const auto& line : log_lines(tool)) {
        // The folder and the input are matched as one piece of the line, so both must be right
        // together. The terminal is matched by its /dev/pts/ prefix only, because its number
        // differs between runs. The home path is made canonical so that a symlink in the temporary
        // path does not cause a mismatch.
        const bool on_terminal = tool == "claude" && line.starts_with("mcp login");
        EXPECT_THAT(line, HasSubstr("|cwd=" + fs::canonical(home_).string() +
                                    (on_terminal ? "|stdin=/dev/pts/" : "|stdin=/dev/null")));
      }
    }
  }
}

TEST_F(ConnectAgent, CodexAddThatSignsInNeedsNoSecondSignIn) {
  // The empty string stands for no registration; the legacy URL adds a remove step before the add.
  // Both ways must end without a login.
  for (const std::string registered_url : {"", kLegacyUrl}) {
    SCOPED_TRACE(registered_url);
    fs::remove_all(home_ / "fake-mcp");
    fs::remove(bin_ / "codex");
    install("codex");
    if (!registered_url.empty()) registered("codex", registered_url);
    misbehave("codex", "add", "signs-in");
    auto result = connect_agent_mcp_for_home("codex", home_.string(), tools());
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->connected);
    Args expected{"mcp get teskaron --json"};
    if (!registered_url.empty()) expected.push_back("mcp remove teskaron");
    expected.push_back(add_args("codex")[0]);
    // The list query is how the sign-in made by the add gets noticed: the sequence ends here,
    // whereas after an ordinary add the login follows it.
    expected.push_back("mcp list --json");
    EXPECT_THAT(invocations("codex"), ElementsAreArray(expected));
  }
}

TEST_F(ConnectAgent, ForeignRegistrationIsLeftAloneWithItsUrlInTheMessage) {
  for (const std::string tool : {"claude", "codex"}) {
    SCOPED_TRACE(tool);
    install(tool);
    registered(tool, "https://elsewhere.example/mcp");
    auto result = connect_agent_mcp_for_home(tool, home_.string(), tools());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "기존 teskaron MCP가 다른 주소(https://elsewhere.example/mcp)를 가리키고 있어 자동으로 "
              "덮어쓰지 않았습니다.");
    // The lookup must be the only run: no removal, no add, and also no status check or login
    // against an address that is not ours.
    EXPECT_THAT(invocations(tool), ElementsAre(get_args(tool)));
    EXPECT_EQ(testing::read_file(state(tool, "url")), "https://elsewhere.example/mcp");
  }
}

TEST_F(ConnectAgent, ErrorTexts) {
  struct Case {
    const char* name;
    std::string client;
    bool installed;
    std::string registered;
    std::string step, mode;  // the misbehaving step
    std::string error;
    Args ran;  // the invocations that happened
  };
  const std::string legacy = kLegacyUrl;
  // Standard error supplies the message, standard output does so when only it has text, and a
  // silent failure gives an empty error rather than an invented one. Bytes that are not valid
  // UTF-8 come back as U+FFFD. The claude rows that reach login list get twice, for the lookup and
  // the status check. The last row must stay last: the check after the loop looks at the state it
  // leaves behind.
  const Case cases[] = {
      {"unsupported client", "cursor", true, "", "", "", "지원하지 않는 에이전트입니다.", {}},
      {"claude not installed", "claude", false, "", "", "", "claude가 설치되어 있지 않습니다.", {}},
      {"codex not installed", "codex", false, "", "", "", "codex가 설치되어 있지 않습니다.", {}},
      {"add fails on stderr", "claude", true, "", "add", "stderr 등록할 수 없습니다", "등록할 수 없습니다",
       {"mcp get teskaron", add_args("claude")[0]}},
      {"add fails on stdout only", "codex", true, "", "add", "stdout 설정 파일이 잠겨 있습니다",
       "설정 파일이 잠겨 있습니다", {"mcp get teskaron --json", add_args("codex")[0]}},
      {"login fails silently", "claude", true, kCloudUrl, "login", "silent", "",
       {"mcp get teskaron", "mcp get teskaron", "mcp login teskaron"}},
      {"login prints invalid UTF-8", "codex", true, kCloudUrl, "login", "invalid-utf8", "\uFFFD bad \uFFFD",
       {"mcp get teskaron --json", "mcp login teskaron"}},
      {"claude sign-in fails on its terminal: the last line shown", "claude", true, kCloudUrl, "login",
       "stderr 로그인할 수 없습니다", "로그인할 수 없습니다",
       {"mcp get teskaron", "mcp get teskaron", "mcp login teskaron"}},
      {"remove of the legacy registration fails", "codex", true, legacy, "remove", "stderr 제거 실패",
       "제거 실패", {"mcp get teskaron --json", "mcp remove teskaron"}},
      {"add after the removal fails", "claude", true, legacy, "add", "stderr 추가 실패", "추가 실패",
       {"mcp get teskaron", "mcp remove teskaron --scope user", add_args("claude")[0]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / "fake-mcp");
    // Both links are removed whatever the case needs, so that a "not installed" row finds nothing
    // even when an earlier row installed the tools.
    fs::remove(bin_ / "claude");
    fs::remove(bin_ / "codex");
    if (c.installed) {
      install("claude");
      install("codex");
    }
    if (!c.registered.empty()) registered(c.client, c.registered);
    if (!c.step.empty()) misbehave(c.client, c.step, c.mode);

    auto result = connect_agent_mcp_for_home(c.client, home_.string(), tools());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // For a client that never ran there is no log file, which reads as an empty list and matches
    // the empty expectation.
    EXPECT_THAT(invocations(c.client), ElementsAreArray(c.ran));
  }
  // A removal that succeeded stays when the following add fails.
  EXPECT_FALSE(fs::exists(state("claude", "url")));
}

TEST_F(ConnectAgent, ToolThatCannotStart) {
  // The file exists under the name that is looked up but has no execute bit at all, so starting it
  // fails with EACCES, error 13, even for root.
  const fs::path not_executable = bin_ / "claude";
  testing::write_file(not_executable, "#!/bin/sh\nexit 0\n");
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  auto direct = run_mcp_command(not_executable, home_.string(), {"mcp", "login", "teskaron"}, tools());
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), "MCP 연결 명령을 시작하지 못했습니다: Permission denied (os error 13)");

  // The lookup cannot start either: nothing is configured, and the add reports it.
  auto result = connect_agent_mcp_for_home("claude", home_.string(), tools());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "MCP 연결 명령을 시작하지 못했습니다: Permission denied (os error 13)");

  // A home folder that does not exist cannot be the working folder.
  install("codex");
  // The codex link itself is valid here, so the "No such file" can only come from the working
  // folder, which is never created.
  auto missing_home = run_mcp_command(bin_ / "codex", (dir_.path() / "gone").string(),
                                      {"mcp", "list", "--json"}, tools());
  ASSERT_FALSE(missing_home);
  EXPECT_THAT(missing_home.error(), HasSubstr("MCP 연결 명령을 시작하지 못했습니다: No such file or directory"));
}

TEST_F(ConnectAgent, RunMcpCommandTrimsAndDrainsBothPipes) {
  install("claude");
  registered("claude", kCloudUrl, "✓ Connected");
  // 1 MiB on each pipe: reading one pipe after the other would never finish.
  misbehave("claude", "get", "big");
  auto out = run_mcp_command(bin_ / "claude", home_.string(), {"mcp", "get", "teskaron"}, tools());
  ASSERT_TRUE(out) << out.error();
  // The two ends of the output show the trimming: no blank before the first word and no newline
  // after the last one, with the big output in between intact.
  EXPECT_THAT(*out, ::testing::StartsWith("teskaron:\n  Scope:"));
  EXPECT_THAT(*out, ::testing::EndsWith("-s user"));

  // The error text is the trimmed standard error, not the standard output beside it.
  misbehave("claude", "login", "stderr   다시 로그인하세요");
  // The command is run directly rather than through the connection, so the message comes from the
  // separate standard error pipe and not from a terminal where both streams mix.
  auto err = run_mcp_command(bin_ / "claude", home_.string(), {"mcp", "login", "teskaron"}, tools());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), "다시 로그인하세요");
}

TEST_F(ConnectAgent, ProgramsLeftBehindByTheToolDoNotHoldTheAnswer) {
  install("claude");
  registered("claude", kCloudUrl);
  // The sign-in starts a program (a browser, say) that keeps the output pipes open.
  misbehave("claude", "login", "linger");
  // A reader that waited for end of file would be stuck for as long as the leftover program holds
  // the pipes. The time limit below tells that apart from an answer given when the tool itself
  // exits.
  const auto start = std::chrono::steady_clock::now();
  auto result = connect_agent_mcp_for_home("claude", home_.string(), tools());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result) << result.error();
  EXPECT_LT(took, std::chrono::seconds(30));
  // The leftover must still be alive after the answer has come. Otherwise its pipes might have
  // closed by themselves and the timing would prove nothing.
  const pid_t left = wait_for_pid(state("claude", "login.pid"));
  EXPECT_TRUE(process_alive(left));  // not ours to kill: the tool ended by itself
  ::kill(left, SIGKILL);
}

TEST_F(ConnectAgent, StoppingTheRegistryEndsAWaitingSignInAndRefusesNewTools) {
  install("codex");
  registered("codex", kCloudUrl);
  misbehave("codex", "login", "hang");
  // The placeholder error differs from the expected one, so a worker that never stored its result
  // would be noticed.
  base::Result<AgentMcpConnectResult> result = base::fail("not run");
  // The worker writes the result and this thread reads it only after join(), so the two need no
  // lock. Until then only non-fatal checks may be used: an ASSERT would return and destroy a
  // joinable thread, which terminates the whole process.
  std::thread worker([&] { result = connect_agent_mcp_for_home("codex", home_.string(), tools()); });
  // Waiting for the process id file makes sure the sign-in is really hanging before the registry
  // is inspected and stopped. Stopping earlier would hit one of the preceding steps or nothing at
  // all.
  const pid_t sleeper = wait_for_pid(state("codex", "login.pid"));
  // The registry counts the tool it started, not that tool's own child, so the count is one
  // although two processes are running.
  EXPECT_EQ(children_->running(), 1u);
  EXPECT_TRUE(children_->stop(std::chrono::seconds(30)));
  worker.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "프로그램이 종료되고 있어 MCP 연결 명령을 중단했습니다.");
  // The tool's own child went with it.
  EXPECT_TRUE(wait_until_gone(sleeper));

  // tools() hands out the same registry again, and it stays stopped. The second attempt therefore
  // fails at its first command, and the unchanged log length shows that not even the lookup ran.
  const auto before = invocations("codex").size();
  auto again = connect_agent_mcp_for_home("codex", home_.string(), tools());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "프로그램이 종료되고 있어 MCP 연결 명령을 중단했습니다.");
  EXPECT_EQ(invocations("codex").size(), before);  // nothing was started
}

// A lookup that ran out of time says nothing about the registration: the connection
// fails with the tool named, and nothing is added over what may be there.
TEST_F(ConnectAgent, HungLookupFailsTheConnectionAndAddsNothing) {
  check_limit_ = std::chrono::seconds(3);  // room for a slow start of the stand-in
  for (const std::string tool : {"claude", "codex"}) {
    // The registered variant uses the legacy URL because that state would normally cause a remove
    // and an add. Finding the URL file untouched shows that neither happened.
    for (const bool was_registered : {false, true}) {
      SCOPED_TRACE(tool + (was_registered ? ": registered" : ": nothing registered"));
      fs::remove_all(home_ / "fake-mcp");
      fs::remove(bin_ / tool);
      install(tool);
      if (was_registered) registered(tool, kLegacyUrl);
      misbehave(tool, "get", "hang");
      auto result = connect_agent_mcp_for_home(tool, home_.string(), tools());
      ASSERT_FALSE(result);
      // The number in the message comes from the configured limit: 3000 ms set above appears as
      // 3초.
      EXPECT_EQ(result.error(), tool + " mcp get 명령이 3초 안에 끝나지 않아 기존 등록을 확인하지 못했습니다. "
                                       "아무것도 등록하지 않았습니다.");
      EXPECT_THAT(invocations(tool), ElementsAre(get_args(tool)));
      if (was_registered) {
        EXPECT_EQ(testing::read_file(state(tool, "url")), kLegacyUrl);
      } else {
        EXPECT_FALSE(fs::exists(state(tool, "url")));
      }
      // The limit must end the tool's child as well as the tool. The process id is read within the
      // same pass, since the next one deletes the state folder.
      EXPECT_TRUE(wait_until_gone(wait_for_pid(state(tool, "get.pid"))));
    }
  }
}

// Claude Code against a server that needs no sign-in: the status check right after the
// registration reports it connected, and the sign-in (which would fail) is skipped.
TEST_F(ConnectAgent, ClaudeSkipsTheSignInWhenTheServerIsAlreadyConnected) {
  struct Case {
    const char* name;
    std::string registered;  // empty: nothing
    bool needs_sign_in;
  };
  const Case cases[] = {
      {"added, no sign-in needed", "", false},
      {"added, sign-in needed", "", true},
      {"already registered and connected", kCloudUrl, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / "fake-mcp");
    fs::remove(bin_ / "claude");
    install("claude");
    if (!c.registered.empty()) registered("claude", c.registered);
    if (!c.needs_sign_in) {
      if (c.registered.empty()) {
        misbehave("claude", "add", "signs-in");
      } else {
        testing::write_file(state("claude", "status"), "✔ Connected");
      }
    }
    auto result = connect_agent_mcp_for_home("claude", home_.string(), tools());
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->connected);
    Args expected{"mcp get teskaron"};
    if (c.registered.empty()) expected.push_back(add_args("claude")[0]);
    // The status check runs whether or not something was added, so an existing connected
    // registration gives get, get and nothing more.
    expected.push_back("mcp get teskaron");
    if (c.needs_sign_in) expected.push_back("mcp login teskaron");
    EXPECT_THAT(invocations("claude"), ElementsAreArray(expected));
  }
}

TEST(ParseConfiguredMcpUrl, BothTools) {
  struct Case {
    const char* client;
    std::string text;
    std::optional<std::string> url;
  };
  // Every client other than codex is read as text: the first line that starts with "URL:" after
  // leading blanks wins, and case matters. "URL:" with nothing behind it gives an empty string,
  // which is distinct from no URL at all. For codex the whole text must be one JSON object with a
  // string at transport.url, so a top-level url, an array around the object or trailing text gives
  // no URL.
  const Case cases[] = {
      {"claude", "teskaron:\n  Scope: User\n  URL: https://a/mcp\n", "https://a/mcp"},
      {"claude", "  URL: https://a/mcp  \r\nURL: https://b/mcp", "https://a/mcp"},
      {"claude", "URL:https://a/mcp", "https://a/mcp"},
      {"claude", "URL:", ""},
      {"claude", "url: https://a/mcp\nThe URL: x", std::nullopt},
      {"claude", "", std::nullopt},
      {"other", "URL: https://a/mcp", "https://a/mcp"},
      {"codex", R"({"name":"teskaron","transport":{"type":"streamable_http","url":"https://a/mcp"}})",
       "https://a/mcp"},
      {"codex", "\n {\"transport\":{\"url\":\"https://a/mcp\"}} \n", "https://a/mcp"},
      {"codex", R"({"transport":{"url":5}})", std::nullopt},
      {"codex", R"({"transport":"https://a/mcp"})", std::nullopt},
      {"codex", R"({"url":"https://a/mcp"})", std::nullopt},
      {"codex", R"([{"transport":{"url":"https://a/mcp"}}])", std::nullopt},
      {"codex", "URL: https://a/mcp", std::nullopt},
      {"codex", R"({"transport":{"url":"https://a/mcp"}} trailing)", std::nullopt},
  };
  for (const Case& c : cases) {
    // The rows have no names, so the input text itself identifies a failing one.
    SCOPED_TRACE(std::string(c.client) + ": " + c.text);
    EXPECT_EQ(parse_configured_mcp_url(c.client, c.text), c.url);
  }
}

TEST_F(ConnectAgent, ConfiguredUrlThroughTheTools) {
  install("claude");
  install("codex");
  // An installed tool without a registration gives the same empty answer as the unsupported client
  // and the failing lookup further down, so callers cannot tell these apart from the result.
  EXPECT_EQ(configured_mcp_url("claude", home_.string(), tools()), std::nullopt);
  registered("claude", "https://a.example/mcp");
  registered("codex", "https://b.example/mcp");
  EXPECT_EQ(configured_mcp_url("claude", home_.string(), tools()), "https://a.example/mcp");
  EXPECT_EQ(configured_mcp_url("codex", home_.string(), tools()), "https://b.example/mcp");
  EXPECT_EQ(configured_mcp_url("cursor", home_.string(), tools()), std::nullopt);
  // Output that names the URL, from a lookup that fails, is not taken.
  misbehave("codex", "get", "exit1");
  EXPECT_EQ(configured_mcp_url("codex", home_.string(), tools()), std::nullopt);
}

TEST(AgentMcpConnectResultJson, DeclaredOrderWithoutAnUnsetAddress) {
  // Comparing the compact text, not parsed values, pins the key order and shows that an unset
  // address is left out instead of written as null.
  EXPECT_EQ(base::to_compact(to_json(AgentMcpConnectResult{"claude", true, std::nullopt})),
            R"({"client":"claude","connected":true})");
  EXPECT_EQ(base::to_compact(to_json(AgentMcpConnectResult{"codex", false, "https://app/oauth/authorize?x=1"})),
            R"({"client":"codex","connected":false,"authorization_url":"https://app/oauth/authorize?x=1"})");
}

TEST(TerminalText, EscapesAndCarriageReturnsAreDropped) {
  // Style codes vanish and "\r\n" becomes "\n", so text captured from a terminal can be split into
  // ordinary lines.
  EXPECT_EQ(terminal_text("\x1b[1mStart\x1b[0m\r\nline"), "Start\nline");
  // This is a terminal hyperlink: its address sits inside the escape sequence, which ends with ESC
  // and a backslash, and is dropped, while the visible link text stays.
  EXPECT_EQ(terminal_text("\x1b]8;;https://a/x\x1b\\link\x1b]8;;\x1b\\ end"), "link end");
  // Here the title sequence ends with a BEL character instead. Cursor movements are removed
  // without a replacement blank, which is why "Text" and "Or" end up joined.
  EXPECT_EQ(terminal_text("\x1b]0;title\aText\x1b[1G\x1b[0JOr paste"), "TextOr paste");
  // A sequence cut off by the end of the input is dropped too.
  EXPECT_EQ(terminal_text("cut \x1b["), "cut ");
}

TEST(AddressWithoutScheme, Forms) {
  EXPECT_EQ(address_without_scheme("https://api.example.test/mcp"), "api.example.test/mcp");
  // An address that has no scheme comes back unchanged, so stripping twice does no harm.
  EXPECT_EQ(address_without_scheme("api.example.test/mcp"), "api.example.test/mcp");
}

TEST(AgentToolsFromProcess, UsesTheBuiltInAddressNotTheRelayOverride) {
  // The variable is set to a different address for the length of this test, so picking it up would
  // show in the cloud URL below.
  testing::ScopedEnv remote("TESKARON_MCP_REMOTE", "http://127.0.0.1:9/mcp");
  base::ServiceSettings settings;
  settings.cloud_mcp_url = "https://mcp.example.test/mcp";
  settings.legacy_mcp_url = "https://old.example.test/mcp";
  const AgentTools tools = AgentTools::from_process(settings, nullptr);
  EXPECT_EQ(tools.cloud_mcp_url, "https://mcp.example.test/mcp");
  // The legacy address is kept without its scheme, ready for comparisons in which http and https
  // count as the same.
  EXPECT_EQ(tools.legacy_mcp_address, "old.example.test/mcp");
  EXPECT_EQ(tools.check_limit, std::chrono::seconds(30));
}

TEST_F(ConnectAgent, BrowserConnectionChoosesTheCodexHandOffOnlyForCodex) {
  install("claude");
  install("codex");
  int prepared = 0;
  const PrepareCodexOauth prepare = [&](const std::string& home) -> base::Result<AgentMcpConnectResult> {
    ++prepared;
    EXPECT_EQ(home, home_.string());
    return AgentMcpConnectResult{"codex", false, "https://app/oauth/authorize?s=1"};
  };
  auto handoff = connect_agent_for_browser("codex", true, home_.string(), tools(), prepare);
  ASSERT_TRUE(handoff);
  EXPECT_EQ(handoff->authorization_url, "https://app/oauth/authorize?s=1");
  EXPECT_EQ(prepared, 1);
  // The hand-off replaces the tool runs completely: not even a lookup of the existing registration
  // takes place.
  EXPECT_TRUE(invocations("codex").empty());

  // "codex" without the hand-off, and "claude" with it, use the tools.
  ASSERT_TRUE(connect_agent_for_browser("codex", false, home_.string(), tools(), prepare));
  ASSERT_TRUE(connect_agent_for_browser("claude", true, home_.string(), tools(), prepare));
  // The count is still one after two more connections that were given the same callback. The last
  // invocation of both tools is the login, so they went through the full command sequence instead.
  EXPECT_EQ(prepared, 1);
  EXPECT_EQ(invocations("codex").back(), "mcp login teskaron");
  EXPECT_EQ(invocations("claude").back(), "mcp login teskaron");

  // Without a preparation the hand-off is refused with a clear message.
  auto none = connect_agent_for_browser("codex", true, home_.string(), tools(), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kCodexHandoffUnavailable);
}

}  // namespace
}  // namespace app_lib::commands
