/*
 * Turns the JSON entries of a job's record into short lines of display text, in English or Korean.
 * readable_record passes its entries one by one to readable_entries, which picks a branch by the
 * members it finds: an agent's own message goes on to codex_message or claude_event, while raw
 * output and the program's events are worded on the spot. The lookup helpers read a missing or
 * wrongly typed member as null, empty text or zero, so an odd entry yields less text. Tool input
 * and results are shortened by one_line and first_lines, but the agent's messages stay whole.
 * Nothing is kept between calls.
 */
#include "runner/record_text.h"

#include "base/text.h"

namespace app_lib::runner {

namespace {

// How much of a tool's input one line shows, in characters.
constexpr std::size_t kToolInputCharacters = 160;
// How many lines of a tool's result are shown, and how long each may be.
constexpr std::size_t kResultLines = 3;
// Also the limit for the excerpt of an overlong agent line ("agent_cut").
constexpr std::size_t kResultLineCharacters = 200;

// The pointer leads into `value` and is good only as long as that lives. Null covers both a value
// that is no object and an absent name, so lookups can be chained with one test per step.
const base::Json* member(const base::Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

// Follows `path` through nested objects: {"error", "message"} reads value["error"]["message"]. A
// missing step, a step into a non-object and a final value that is no string all give an empty
// string, so callers cannot tell these from a text that is empty.
std::string string_at(const base::Json& value, std::initializer_list<std::string_view> path) {
  const base::Json* current = &value;
  for (const auto name : path) {
    current = member(*current, name);
    if (!current) return {};
  }
  return current->is_string() ? current->get<std::string>() : std::string();
}

// Gives 0, the header's "unknown", for a missing time and for one that is not an integer, such as
// a fraction or a string.
std::int64_t at_of(const base::Json& entry) {
  const base::Json* at = member(entry, "at");
  return at && at->is_number_integer() ? at->get<std::int64_t>() : 0;
}

// The first lines of a tool's result, each cut; "…" when lines were left out.
std::string first_lines(std::string_view text) {
  std::string out;
  std::size_t lines = 0;
  while (!text.empty() && lines < kResultLines) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // Without a further line break the whole rest is consumed, which ends the loop; otherwise the
    // break goes too, so the next line starts clean.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Tests the line count rather than `out`, so an empty first line still keeps its break. Blank
    // lines count towards the three.
    if (lines > 0) out += "\n";
    out += one_line(line, kResultLineCharacters);
    ++lines;
  }
  // Only leftover text that is more than white space earns the mark: "a\nb\nc\n" shows three lines
  // and no "…", "a\nb\nc\nd" shows the same three and then "…".
  if (!base::trim(text).empty()) out += "\n…";
  return out;
}

// A tool result's content: a text, or a list of blocks whose texts count.
std::string result_text(const base::Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array()) {
    for (const auto& block : content) {
      const std::string t = string_at(block, {"text"});
      // Blocks without a "text" string are passed over here, so they leave no blank line between
      // the others.
      if (t.empty()) continue;
      if (!out.empty()) out += "\n";
      out += t;
    }
  }
  return out;
}

// A status and a hand-off state in the window's words; an unknown one as it is.
std::string status_ko(std::string_view status) {
  if (status == "starting") return "시작 중";
  if (status == "running") return "실행 중";
  if (status == "waiting_for_approval") return "승인 대기";
  if (status == "succeeded") return "완료";
  if (status == "failed") return "실패";
  if (status == "cancelled") return "취소됨";
  if (status == "interrupted") return "중단됨";
  return std::string(status);
}

std::string handoff_ko(std::string_view status) {
  if (status == "pending") return "대기";
  if (status == "opening") return "진행 중";
  if (status == "opened") return "완료";
  if (status == "failed") return "실패";
  return std::string(status);
}

std::string runtime_ko(std::string_view kind) {
  if (kind == "claude_code") return "Claude Code";
  if (kind == "codex_app") return "Codex";
  return std::string(kind);
}

// Appends to `out` what one Claude event shows, with `at` on each entry. One event can give
// several entries, one per content block, or none when its type or blocks are not handled here.
void claude_event(const base::Json& e, std::int64_t at, std::vector<ReadableEntry>& out, bool ko) {
  const std::string type = string_at(e, {"type"});
  if (type == "assistant" || type == "user") {
    const base::Json* content = member(e, "message");
    content = content ? member(*content, "content") : nullptr;
    if (!content) return;
    if (content->is_string()) {
      // Content given as a plain string is shown for the assistant only; a user event of that form
      // adds nothing.
      if (type == "assistant") out.push_back({at, "message", content->get<std::string>()});
      return;
    }
    if (!content->is_array()) return;
    for (const auto& block : *content) {
      const std::string kind = string_at(block, {"type"});
      if (kind == "text") {
        const std::string text = string_at(block, {"text"});
        // The trim only decides whether the text is blank; the entry keeps its original spacing.
        if (!base::trim(text).empty()) out.push_back({at, "message", text});
      } else if (kind == "tool_use") {
        const base::Json* input = member(block, "input");
        std::string line = string_at(block, {"name"});
        if (input) line += " " + one_line(base::to_compact(*input), kToolInputCharacters);
        out.push_back({at, "tool", line});
      } else if (kind == "tool_result") {
        const base::Json* content = member(block, "content");
        // A result without content still gets an entry, with empty text, so the call above it is
        // seen to have returned.
        out.push_back({at, "result", content ? first_lines(result_text(*content)) : std::string()});
      }
    }
  } else if (type == "system" && string_at(e, {"subtype"}) == "init") {
    std::string text = ko ? "세션 시작" : "session started";
    if (const std::string model = string_at(e, {"model"}); !model.empty()) text += " (" + model + ")";
    out.push_back({at, "note", text});
  } else if (type == "result") {
    const base::Json* is_error = member(e, "is_error");
    // Failure needs a boolean true; a missing or differently typed flag counts as finished.
    const bool failed = is_error && is_error->is_boolean() && is_error->get<bool>();
    if (ko) {
      out.push_back({at, "note", failed ? "에이전트가 오류를 알렸습니다" : "에이전트가 끝냈습니다"});
    } else {
      out.push_back({at, "note", failed ? "the agent reported an error" : "the agent finished"});
    }
  } else if (type == "error") {
    // The text may sit in error.message or directly in "message"; the nested one wins. With
    // neither, the entry is still added, with empty text.
    std::string message = string_at(e, {"error", "message"});
    if (message.empty()) message = string_at(e, {"message"});
    out.push_back({at, "error", message});
  }
}

// Appends what one Codex message shows. Messages without "params" add nothing, and items are shown
// on completion only, so their earlier notifications leave no duplicates.
void codex_message(const base::Json& m, std::int64_t at, std::vector<ReadableEntry>& out, bool ko) {
  const std::string method = string_at(m, {"method"});
  const base::Json* params = member(m, "params");
  if (!params) return;
  if (method == "item/completed") {
    const base::Json* item = member(*params, "item");
    if (!item) return;
    const std::string type = string_at(*item, {"type"});
    if (type == "agentMessage") {
      out.push_back({at, "message", string_at(*item, {"text"})});
    } else if (type == "commandExecution") {
      const base::Json* command = member(*item, "command");
      std::string line = ko ? "명령" : "command";
      // The command may be a string, shown as it is, or another JSON value, shown in compact form;
      // both are cut to one line.
      if (command) line += " " + one_line(command->is_string() ? command->get<std::string>() : base::to_compact(*command),
                                          kToolInputCharacters);
      out.push_back({at, "tool", line});
      if (const std::string output = string_at(*item, {"aggregatedOutput"}); !output.empty()) {
        out.push_back({at, "result", first_lines(output)});
      }
    } else if (type == "fileChange") {
      // `item` is certain to be an object here, because its "type" was just read from it; value()
      // relies on that. Absent changes are printed as a JSON null.
      out.push_back({at, "tool", (ko ? "파일 변경 " : "file change ") + one_line(base::to_compact(item->value("changes", base::Json())),
                                                            kToolInputCharacters)});
    } else if (type == "mcpToolCall") {
      out.push_back({at, "tool", string_at(*item, {"server"}) + "." + string_at(*item, {"tool"}) + " " +
                                     one_line(base::to_compact(item->value("arguments", base::Json())),
                                              kToolInputCharacters)});
    }
  } else if (method == "turn/completed") {
    out.push_back({at, "note", (ko ? "턴 " : "turn ") + string_at(*params, {"turn", "status"})});
  } else if (method == "error") {
    std::string message = string_at(*params, {"error", "message"});
    if (message.empty()) message = string_at(*params, {"message"});
    out.push_back({at, "error", message});
  }
}

}  // namespace

namespace {

// One thing said in the program's two languages.
struct Words {
  std::string_view english;
  std::string_view korean;
  std::string in(RecordLanguage language) const {
    return std::string(language == RecordLanguage::korean ? korean : english);
  }
};

constexpr Words kAgentFinished{"the agent finished", "에이전트가 작업을 마쳤습니다"};
constexpr Words kAgentStopped{"the agent stopped", "에이전트가 작업을 멈췄습니다"};
constexpr Words kAgentFailed{"the agent failed", "에이전트가 실패했습니다"};
constexpr Words kEndedWhileRunning{"Teskaron ended while it ran", "실행 중에 Teskaron이 종료됐습니다"};

constexpr struct {
  std::string_view ended_by;
  Words words;
} kEndedByWords[] = {
    {kEndedByUser, {"stopped by the user", "사용자가 중지했습니다"}},
    {kEndedByPause, {"stopped by pausing (pause --now)", "일시 중지(지금 중지)로 중지됐습니다"}},
    {kEndedByCredential, {"its credential was removed", "연결 정보가 삭제되어 중지됐습니다"}},
    {kEndedByConnection, {"the connection to the service broke", "서비스와의 연결이 끊겨 중지됐습니다"}},
    {kEndedByProgram, {"Teskaron was stopped", "Teskaron이 종료되어 중지됐습니다"}},
    {kEndedByLimit, {"a limit was reached", "제한에 걸려 중지됐습니다"}},
    {kEndedByPolicy, {"refused by this device's job policy", "이 기기의 작업 허용 범위에서 거부됐습니다"}},
};

}  // namespace

// The order of the tests matters. For "agent" the status picks the words, and anything but
// succeeded or cancelled reads as failed. A listed cause comes next and wins over the status:
// "program_stopped" with "interrupted" gives "Teskaron was stopped". Only an unlisted cause with
// "interrupted" gives "Teskaron ended while it ran"; any other is returned unchanged.
std::string ended_by_words(std::string_view ended_by, std::string_view status, RecordLanguage language) {
  if (ended_by == kEndedByAgent) {
    if (status == "succeeded") return kAgentFinished.in(language);
    if (status == "cancelled") return kAgentStopped.in(language);
    return kAgentFailed.in(language);
  }
  for (const auto& e : kEndedByWords) {
    if (ended_by == e.ended_by) return e.words.in(language);
  }
  if (status == "interrupted") return kEndedWhileRunning.in(language);
  return std::string(ended_by);
}

std::string ended_by_words_ko(std::string_view ended_by, std::string_view status) {
  return ended_by_words(ended_by, status, RecordLanguage::korean);
}

std::vector<ReadableEntry> readable_entries(const base::Json& entry, RecordLanguage language) {
  const bool ko = language == RecordLanguage::korean;
  std::vector<ReadableEntry> out;
  const std::int64_t at = at_of(entry);
  // The first matching shape decides and returns, even when it adds nothing: "agent", then
  // "agent_text", then "agent_cut", then the program's "event". An "agent_text" or "agent_cut"
  // that is not a string falls through to the later tests.
  if (const base::Json* agent = member(entry, "agent")) {
    // A Codex message has a "method" or an "id"; a Claude event a "type".
    if (member(*agent, "method") || member(*agent, "id")) {
      codex_message(*agent, at, out, ko);
    } else {
      claude_event(*agent, at, out, ko);
    }
    return out;
  }
  if (const base::Json* text = member(entry, "agent_text"); text && text->is_string()) {
    if (!base::trim(text->get<std::string>()).empty()) out.push_back({at, "note", text->get<std::string>()});
    return out;
  }
  if (const base::Json* cut = member(entry, "agent_cut"); cut && cut->is_string()) {
    const base::Json* bytes = member(entry, "bytes");
    // A size that is absent or not stored as an unsigned number is worded as "many" instead of a
    // made-up count.
    const std::string size =
        bytes && bytes->is_number_unsigned() ? std::to_string(bytes->get<std::uint64_t>()) : std::string(ko ? "여러" : "many");
    out.push_back({at, "note",
                   (ko ? size + "바이트 줄을 잘라 보여 줍니다: " : "a line of " + size + " bytes, cut: ") +
                       one_line(cut->get<std::string>(), kResultLineCharacters)});
    return out;
  }
  // An entry with no event, or with one not handled below, leaves `out` empty.
  const std::string event = string_at(entry, {"event"});
  if (event == "started") {
    if (ko) {
      out.push_back({at, "status", "시작: " + runtime_ko(string_at(entry, {"runtime_kind"})) + " · " + string_at(entry, {"cwd"})});
    } else {
      out.push_back({at, "status",
                     "started: " + string_at(entry, {"runtime_kind"}) + " in " + string_at(entry, {"cwd"})});
    }
  } else if (event == "status") {
    out.push_back({at, "status", ko ? "상태: " + status_ko(string_at(entry, {"status"}))
                                    : "status: " + string_at(entry, {"status"})});
  } else if (event == "handoff") {
    std::string text = ko ? "Claude Desktop 인계: " + handoff_ko(string_at(entry, {"status"}))
                          : "hand-off: " + string_at(entry, {"status"});
    if (const std::string e = string_at(entry, {"error"}); !e.empty()) text += ": " + e;
    out.push_back({at, "handoff", text});
  } else if (event == "final_message") {
    out.push_back({at, "final", string_at(entry, {"text"})});
  } else if (event == "error") {
    out.push_back({at, "error", string_at(entry, {"error"})});
  } else if (event == "ended") {
    const std::string status = string_at(entry, {"status"});
    const std::string by = string_at(entry, {"ended_by"});
    // For example, status "cancelled" ended by "user" reads "ended: cancelled (stopped by the
    // user)".
    out.push_back({at, "ended", ko ? "끝남: " + status_ko(status) + " (" + ended_by_words(by, status, language) + ")"
                                   : "ended: " + status + " (" + ended_by_words(by, status, language) + ")"});
  } else if (event == "omitted") {
    const base::Json* bytes = member(entry, "bytes");
    const bool known = bytes && bytes->is_number_unsigned();
    const std::string size = known ? std::to_string(bytes->get<std::uint64_t>()) : std::string();
    if (ko) {
      out.push_back({at, "omitted", "… 기록 " + (known ? size + "바이트" : std::string("일부")) + "를 여기서 뺐습니다 …"});
    } else {
      out.push_back({at, "omitted", "… " + (known ? size : std::string("some")) + " bytes of the record left out here …"});
    }
  }
  return out;
}

// Keeps the order of the record and does not sort by time. Entries that came from the same record
// entry share its `at`.
std::vector<ReadableEntry> readable_record(const std::vector<base::Json>& entries, RecordLanguage language) {
  std::vector<ReadableEntry> out;
  for (const auto& e : entries) {
    auto more = readable_entries(e, language);
    for (auto& r : more) out.push_back(std::move(r));
  }
  return out;
}

base::OrderedJson readable_json(const std::vector<ReadableEntry>& entries) {
  // Made an array explicitly, so that no entries gives [] and not null.
  base::OrderedJson out = base::OrderedJson::array();
  for (const auto& e : entries) {
    base::OrderedJson item = base::OrderedJson::object();
    item["at"] = e.at;
    item["kind"] = e.kind;
    item["text"] = e.text;
    out.push_back(std::move(item));
  }
  return out;
}

// Counts UTF-8 characters, not bytes, and assumes `text` is UTF-8. The "…" comes on top of the
// limit: with a limit of 2, "abc" becomes "ab…", while "ab" stays as it is.
std::string one_line(std::string_view text, std::size_t characters) {
  std::string flat;
  // A UTF-8 character takes at most four bytes, and the extra four leave room for the "…".
  flat.reserve(std::min(text.size(), characters * 4 + 4));
  std::size_t count = 0;
  bool cut = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes of the form 10xxxxxx continue a character; any other byte starts one. Stopping only at
    // a starting byte means a character is never split, and the cut is noted only when one more
    // character really follows.
    if ((c & 0xC0) != 0x80) {
      if (count == characters) {
        cut = true;
        break;
      }
      ++count;
    }
    // Each break or tab becomes its own space, so "\r\n" leaves two.
    flat.push_back(c == '\n' || c == '\r' || c == '\t' ? ' ' : static_cast<char>(c));
  }
  if (cut) flat += "…";
  return flat;
}

}  // namespace app_lib::runner
