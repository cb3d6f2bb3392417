/*
 * Drives the event handler with rows of JSON texts and compares the whole run that results. Each
 * row builds a process around a starting run, feeds its events in order through
 * update_from_cli_event, then takes a snapshot and compares it with the expected run. Because
 * complete runs are compared, a field that an event changes by accident fails the row just as a
 * missing change does. Rows share no state, so they can be added or reordered freely.
 */
#include "agent_sessions/cli_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app_lib::agent_sessions {
namespace {

using base::Json;

// The same helper builds the starting and the expected run, so a row spells out only what differs.
// The pending handoff status is part of both, which also checks that no event in the table touches
// it.
LocalAgentRun claude_run(std::string status = "starting") {
  LocalAgentRun run;
  run.kind = "claude_code";
  run.status = std::move(status);
  run.surface_handoff_status = "pending";
  return run;
}

// One scenario: `before` is the state the events meet, which lets a row begin in a cancelled or
// failed run without replaying how it got there.
struct EventCase {
  std::string name;
  LocalAgentRun before;
  std::vector<const char*> events;  // JSON texts, applied in order
  LocalAgentRun after;
};

// Works on its own copy and returns it, so the change can be written inside the table. The plain
// function pointer accepts only lambdas without captures.
LocalAgentRun with(LocalAgentRun run, void (*change)(LocalAgentRun&)) {
  change(run);
  return run;
}

// An id is fixed by the first string found, and thread_id hides session_id within one event even
// when unusable: with thread_id 42 and session_id "abc" nothing is taken, so the next event's
// "later" becomes the id. Progress events move only a starting run to running; a result replaces
// even cancelled. A result fails on is_error being the boolean true or on a subtype of exactly
// "error", so "error_during_execution" with is_error false succeeds.
TEST(UpdateFromCliEvent, EventTable) {
  const std::vector<EventCase> cases = {
      {"system event fixes the session id and sets running",
       claude_run(),
       {R"({"type":"system","subtype":"init","session_id":"s-1"})"},
       with(claude_run("running"), [](LocalAgentRun& r) { r.external_session_id = "s-1"; })},
      {"a later session id is ignored",
       claude_run(),
       {R"({"type":"system","session_id":"s-1"})", R"({"type":"system","session_id":"s-2"})"},
       with(claude_run("running"), [](LocalAgentRun& r) { r.external_session_id = "s-1"; })},
      {"thread_id is preferred even when it is not a string",
       claude_run(),
       {R"({"type":"thread.started","thread_id":42,"session_id":"abc"})",
        R"({"type":"assistant","session_id":"later"})"},
       with(claude_run("running"), [](LocalAgentRun& r) { r.external_session_id = "later"; })},
      {"thread_id string wins over session_id",
       claude_run(),
       {R"({"thread_id":"t","session_id":"s"})"},
       with(claude_run(), [](LocalAgentRun& r) { r.external_session_id = "t"; })},
      {"turn_id, then turn.id; the first is kept",
       claude_run(),
       {R"({"type":"turn.started","turn":{"id":"u-1"}})", R"({"turn_id":"u-2"})"},
       with(claude_run("running"), [](LocalAgentRun& r) { r.external_turn_id = "u-1"; })},
      {"turn_id present but not a string hides turn.id",
       claude_run(),
       {R"({"turn_id":7,"turn":{"id":"u-1"}})"},
       claude_run()},
      {"success result",
       claude_run("running"),
       {R"({"type":"result","subtype":"success","is_error":false,"result":"답"})"},
       with(claude_run("succeeded"), [](LocalAgentRun& r) { r.final_message = "답"; })},
      {"a subtype merely beginning with error succeeds",
       claude_run("running"),
       {R"({"type":"result","subtype":"error_during_execution","is_error":false,"result":"x"})"},
       with(claude_run("succeeded"), [](LocalAgentRun& r) { r.final_message = "x"; })},
      {"subtype exactly error fails, error copies the result",
       claude_run("running"),
       {R"({"type":"result","subtype":"error","result":"망함"})"},
       with(claude_run("failed"),
            [](LocalAgentRun& r) {
              // Both fields are expected because a failed result's text serves as the final
              // message and as the error.
              r.final_message = "망함";
              r.error = "망함";
            })},
      {"is_error true without result: failed, message and error absent",
       with(claude_run("running"), [](LocalAgentRun& r) { r.error = "old"; }),
       {R"({"type":"result","is_error":true})"},
       claude_run("failed")},
      {"is_error not a boolean does not count",
       claude_run("running"),
       {R"({"type":"result","is_error":"true","result":7})"},
       claude_run("succeeded")},
      {"success keeps an earlier error",
       with(claude_run("running"), [](LocalAgentRun& r) { r.error = "old"; }),
       {R"({"type":"result","subtype":"success"})"},
       with(claude_run("succeeded"), [](LocalAgentRun& r) { r.error = "old"; })},
      {"error event: error.message",
       claude_run("running"),
       {R"({"type":"error","error":{"message":"내부"},"message":"바깥"})"},
       with(claude_run("failed"), [](LocalAgentRun& r) { r.error = "내부"; })},
      {"error event: error object without message takes the top-level message",
       claude_run("running"),
       {R"({"type":"error","error":{"code":1},"message":"바깥"})"},
       with(claude_run("failed"), [](LocalAgentRun& r) { r.error = "바깥"; })},
      {"turn.failed without any message clears the error",
       with(claude_run("running"), [](LocalAgentRun& r) { r.error = "old"; }),
       {R"({"type":"turn.failed","error":"flat"})"},
       claude_run("failed")},
      {"turn.completed succeeds",
       claude_run("running"),
       {R"({"type":"turn.completed"})"},
       claude_run("succeeded")},
      {"item.completed agent_message sets the final message",
       claude_run("running"),
       {R"({"type":"item.completed","item":{"type":"agent_message","text":"최종"}})"},
       with(claude_run("running"), [](LocalAgentRun& r) { r.final_message = "최종"; })},
      {"item.completed agent_message without text clears it",
       with(claude_run("running"), [](LocalAgentRun& r) { r.final_message = "old"; }),
       {R"({"type":"item.completed","item":{"type":"agent_message","text":3}})"},
       claude_run("running")},
      {"item.completed of another type changes nothing",
       with(claude_run("running"), [](LocalAgentRun& r) { r.final_message = "old"; }),
       {R"({"type":"item.completed","item":{"type":"reasoning","text":"생각"}})"},
       with(claude_run("running"), [](LocalAgentRun& r) { r.final_message = "old"; })},
      {"progress after cancelled leaves cancelled",
       claude_run("cancelled"),
       {R"({"type":"assistant"})", R"({"type":"system"})", R"({"type":"turn.started"})"},
       claude_run("cancelled")},
      {"result after cancelled replaces it",
       claude_run("cancelled"),
       {R"({"type":"result","result":"늦은 답"})"},
       with(claude_run("succeeded"), [](LocalAgentRun& r) { r.final_message = "늦은 답"; })},
      {"progress does not revive a failed run",
       claude_run("failed"),
       {R"({"type":"system","session_id":"s"})"},
       with(claude_run("failed"), [](LocalAgentRun& r) { r.external_session_id = "s"; })},
      {"unknown, missing and non-string types only take ids",
       claude_run(),
       {R"({"type":"user","session_id":"s"})", R"({"type":5})", R"({})", R"([1,2])", R"("text")",
        R"({"type":"Result","result":"x"})"},
       with(claude_run(), [](LocalAgentRun& r) { r.external_session_id = "s"; })},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the expectation below is shared by the whole
    // table.
    SCOPED_TRACE(c.name);
    // A fresh process for each row keeps ids and statuses from leaking into the next one.
    LocalAgentProcess process("/w", c.before);
    // The events go to one process in turn, because several rows depend on what an earlier event
    // left behind.
    for (const char* text : c.events) update_from_cli_event(process, Json::parse(text));
    EXPECT_EQ(snapshot(process), c.after);
  }
}

}  // namespace
}  // namespace app_lib::agent_sessions
