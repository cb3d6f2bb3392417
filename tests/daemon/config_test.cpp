#include "daemon/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "base/json.h"
#include "support/test_support.h"

namespace app_lib::daemon {
namespace {

using testing::TempDir;

TEST(DecodeConfig, AcceptsMissingAndExtraMembersRejectsWrongShapes) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  } cases[] = {
      {"empty object", "{}", true},
      {"extra member", R"({"device_name":"mac","future":42})", true},
      {"nulls for strings", R"({"device_name":null,"install_id":null,"default_workspace_id":null})", true},
      {"tokens is an array", R"({"tokens":[]})", false},
      {"tokens is null", R"({"tokens":null})", false},
      {"folder_tokens is null", R"({"folder_tokens":null})", false},
      {"workspace_names is null", R"({"workspace_names":null})", false},
      {"pending_agent_choices is null", R"({"pending_agent_choices":null})", false},
      {"pending_folder_keys is null", R"({"pending_folder_keys":null})", false},
      {"map value not a string", R"({"tokens":{"w":1}})", false},
      {"list element not a string", R"({"pending_folder_keys":[1]})", false},
      {"device name a number", R"({"device_name":5})", false},
      {"duplicate member", R"({"device_name":"a","device_name":"b"})", false},
      {"duplicate key inside a map", R"({"tokens":{"w":"a","w":"b"}})", false},
      {"not an object", "[]", false},
      {"not JSON", "{", false},
      {"empty file", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_config(c.text).ok(), c.ok) << c.name;
}

TEST(DecodeConfig, KeepsValues) {
  auto c = decode_config(R"({"install_id":"","tokens":{"w1":"tsk_a"},"pending_folder_keys":["tsc_b","tsc_a"],
                             "pending_agent_choices":{"tsc_b":"{\"agent_node_id\":\"n\"}"}})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->install_id, std::optional<std::string>(""));
  EXPECT_EQ(c->tokens.at("w1"), "tsk_a");
  EXPECT_EQ(c->pending_folder_keys, (std::vector<std::string>{"tsc_b", "tsc_a"}));
  EXPECT_FALSE(c->device_name.has_value());
}

TEST(EncodeConfig, DefaultsExactBytes) {
  StoredConfig c;
  c.install_id = "inst-00112233445566778899aabbccddeeff";
  EXPECT_EQ(encode_config(c),
            "{\n"
            "  \"device_name\": null,\n"
            "  \"install_id\": \"inst-00112233445566778899aabbccddeeff\",\n"
            "  \"default_workspace_id\": null,\n"
            "  \"tokens\": {},\n"
            "  \"folder_tokens\": {},\n"
            "  \"workspace_names\": {},\n"
            "  \"pending_folder_keys\": [],\n"
            "  \"pending_agent_choices\": {}\n"
            "}");
}

TEST(EncodeConfig, RoundTripsThroughDecode) {
  StoredConfig c;
  c.device_name = "맥북 \"프로\"\n";
  c.install_id = "inst-x";
  c.default_workspace_id = "w1";
  c.tokens = {{"w1", "tsk_1"}, {"w2", "tsk_2"}};
  c.folder_tokens = {{"tsc_k", "tsk_f"}};
  c.workspace_names = {{"w1", "팀"}};
  c.pending_folder_keys = {"tsc_z", "tsc_a"};
  c.pending_agent_choices = {{"tsc_z", R"({"new_agent_name":"a"})"}};
  auto back = decode_config(encode_config(c));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, c);
}

TEST(Persist, CreatesFoldersWritesMode0600AndLeavesNoTemporaryFile) {
  TempDir dir;
  const auto path = dir.path() / "a" / "b" / "daemon.json";
  StoredConfig c;
  c.install_id = "inst-1";
  ASSERT_TRUE(persist(path, c).ok());
  EXPECT_EQ(testing::read_file(path), encode_config(c));
  EXPECT_EQ(testing::file_mode(path), 0600u);
  // Replacing an existing file that someone made world-readable brings it back to 0600.
  ::chmod(path.c_str(), 0644);
  c.device_name = "x";
  ASSERT_TRUE(persist(path, c).ok());
  EXPECT_EQ(testing::file_mode(path), 0600u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(Persist, ReadOnlyFolderReportsTheSystemError) {
  TempDir dir;
  testing::ReadOnlyDir read_only(dir.path());
  if (!read_only.active()) GTEST_SKIP() << "cannot make a folder read-only here";
  auto st = persist(dir.path() / "daemon.json", StoredConfig{});
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("(os error "), std::string::npos) << st.error();
}

TEST(Persist, PathBelowAFileFails) {
  TempDir dir;
  testing::write_file(dir.path() / "file", "x");
  EXPECT_FALSE(persist(dir.path() / "file" / "daemon.json", StoredConfig{}).ok());
}

TEST(NewInstallId, Format) {
  const std::regex shape("inst-[0-9a-f]{32}");
  const auto a = new_install_id();
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_NE(a, new_install_id());
}

}  // namespace
}  // namespace app_lib::daemon
