/*
 * Exercises enabling a project folder for agent clients, which writes an entry with a connection
 * key into .mcp.json, .codex/config.toml and the Hermes file in the home folder. The fixture keeps
 * project and home under one temporary folder, so a test can compare everything on disk before and
 * after a call. Files are handled in the order Claude, Codex, Hermes, and the key passes along
 * that order: a file that has its own key keeps it and hands it on, and one without takes the key
 * so far. The remaining tests cover refusals, write failures, and keys whose characters could
 * break out of a TOML or YAML string.
 */
#include "enable/enable.h"

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>
#include <yaml.h>

#include "enable/client_files.h"
#include "support/test_support.h"

namespace app_lib::enable {
namespace {

namespace fs = std::filesystem;
using app_lib::testing::read_file;
using app_lib::testing::ReadOnlyDir;
using app_lib::testing::ScopedEnv;
using app_lib::testing::TempDir;
using app_lib::testing::write_file;
using Clients = std::vector<std::string>;

// The YAML document in `text` as nested maps of scalars, read with libyaml (the parser the
// Hermes side's YAML library can use). Nullopt when the text is not one valid document.
struct YamlNode {
  std::string scalar;
  // Kept as a list in document order, so a repeated key shows up as an extra member and the size
  // checks in the tests notice it.
  std::vector<std::pair<std::string, YamlNode>> members;
  // Returns the first member with this key, or null. The pointer refers into this node, so it is
  // valid only while the node lives and its members are not changed.
  const YamlNode* find(const std::string& key) const {
    for (const auto& [k, v] : members) {
      if (k == key) return &v;
    }
    return nullptr;
  }
};

std::optional<YamlNode> load_yaml(const std::string& text) {
  yaml_parser_t parser;
  yaml_document_t document;
  if (!yaml_parser_initialize(&parser)) return std::nullopt;
  // libyaml keeps a pointer to these bytes instead of copying them, so text must outlive the
  // parser. The length is passed, so a zero byte would not cut the input short.
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  const bool loaded = yaml_parser_load(&parser, &document) != 0;
  // The loaded document owns its nodes, so the parser can go before they are read. When loading
  // fails, libyaml has already released the document, which is why the early return below does not
  // delete it.
  yaml_parser_delete(&parser);
  if (!loaded) return std::nullopt;
  // Copies a node and everything below it into YamlNode values. It is a std::function because a
  // plain lambda cannot call itself by name. Sequences are not converted and come out as an empty
  // node, as does a null node.
  std::function<YamlNode(yaml_node_t*)> convert = [&](yaml_node_t* node) {
    YamlNode out;
    if (node == nullptr) return out;
    if (node->type == YAML_SCALAR_NODE) {
      out.scalar.assign(reinterpret_cast<const char*>(node->data.scalar.value),
                        node->data.scalar.length);
    } else if (node->type == YAML_MAPPING_NODE) {
      // Pairs hold node numbers rather than pointers, so both sides are looked up in the document.
      // The top pointer is one past the last pair in use.
      for (auto* pair = node->data.mapping.pairs.start; pair < node->data.mapping.pairs.top;
           ++pair) {
        YamlNode key = convert(yaml_document_get_node(&document, pair->key));
        out.members.emplace_back(key.scalar,
                                 convert(yaml_document_get_node(&document, pair->value)));
      }
    }
    return out;
  };
  yaml_node_t* root = yaml_document_get_root_node(&document);
  std::optional<YamlNode> result;
  // An empty text loads without error but has no root node, so it gives nullopt too. The
  // conversion must finish before the document is deleted, since it reads the document's memory.
  if (root != nullptr) result = convert(root);
  yaml_document_delete(&document);
  return result;
}

// A project folder and a home folder side by side.
class EnableFolder : public ::testing::Test {
 protected:
  std::string folder() const { return (dir_.path() / "project").string(); }
  std::string home() const { return (dir_.path() / "home").string(); }
  std::string mcp_json() const { return folder() + "/.mcp.json"; }
  std::string codex_toml() const { return folder() + "/.codex/config.toml"; }
  std::string hermes_yaml() const { return home() + "/.hermes/config.yaml"; }

  // Both folders exist but are empty at the start. In particular there is no Hermes file, so a
  // test that wants Hermes enabled has to call with_hermes first.
  void SetUp() override {
    fs::create_directories(folder());
    fs::create_directories(home());
  }
  void with_hermes(const std::string& content = "model: x\n") const {
    write_file(hermes_yaml(), content);
  }
  base::Result<EnableFolderResult> enable(
      const Clients& clients, std::optional<std::string> workspace = std::nullopt) const {
    // Passes the fixture's home explicitly, so these tests do not touch the Hermes file of whoever
    // runs them.
    return enable_folder_at(folder(), clients, workspace, home());
  }
  // Lists folders as well as files, so a leftover empty .codex folder or a temporary file shows up
  // too. Directory order is unspecified, so the names are sorted to make exact comparison
  // possible.
  std::vector<std::string> project_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(folder())) {
      names.push_back(fs::relative(e.path(), folder()).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Holds both project and home as siblings. The relative link ../../home/.bashrc in the symbolic
  // link test depends on this layout.
  TempDir dir_;
};

TEST(ConnectionKey, IsPrefixAndTwelveUrlSafeCharactersFreshEachTime) {
  const std::regex form("tsc_[A-Za-z0-9_-]{12}");
  std::set<std::string> seen;
  // Twelve characters out of 64 give 2^72 possible keys, so a repeat among 200 random ones is
  // practically impossible and a duplicate means that the keys are not fresh.
  for (int i = 0; i < 200; ++i) {
    const std::string key = new_connection_key();
    EXPECT_TRUE(std::regex_match(key, form)) << key;
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(HomeDir, ReadsHomeOrFallsBackToRoot) {
  {
    ScopedEnv home("HOME", "/Users/someone");
    EXPECT_EQ(home_dir(), "/Users/someone");
  }
  {
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(home_dir(), "/");
  }
  {
    // A HOME value that is not valid UTF-8 is treated like an unset one.
    ScopedEnv home("HOME", std::string("/home/\xff"));
    EXPECT_EQ(home_dir(), "/");
  }
}

TEST_F(EnableFolder, WritesEveryRequestedClientInFixedOrderWithOneKey) {
  with_hermes();
  // The list is out of order, names claude twice and contains the unknown cursor. The result must
  // still hold three files, with each client once and cursor ignored without an error.
  auto result = enable({"hermes", "codex", "claude", "claude", "cursor"}, "ws-1");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->files, (Clients{mcp_json(), codex_toml(), hermes_yaml()}));
  const std::string key = result->connection_key;
  // Each file is read back with its own client's reader, which proves that the written form is one
  // the next enablement can find the key in.
  EXPECT_EQ(read_mcp_json_key(mcp_json()), key);
  EXPECT_EQ(read_codex_toml_key(codex_toml()), key);
  EXPECT_EQ(read_hermes_key(hermes_yaml()), key);
  EXPECT_NE(read_file(codex_toml()).find("\"X-Teskaron-Workspace\" = \"ws-1\""), std::string::npos);
  EXPECT_EQ(to_json(*result).dump(), "{\"files\":[\"" + mcp_json() + "\",\"" + codex_toml() +
                                         "\",\"" + hermes_yaml() + "\"],\"connection_key\":\"" +
                                         key + "\"}");

  // Enabling again keeps the key and every byte.
  const std::string before_json = read_file(mcp_json());
  const std::string before_toml = read_file(codex_toml());
  const std::string before_yaml = read_file(hermes_yaml());
  // Neither the different list order nor the existing entries may cause a rewrite with other
  // content. The key read from the files is used instead of a fresh one.
  auto again = enable({"claude", "codex", "hermes"}, "ws-1");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->connection_key, key);
  EXPECT_EQ(read_file(mcp_json()), before_json);
  EXPECT_EQ(read_file(codex_toml()), before_toml);
  EXPECT_EQ(read_file(hermes_yaml()), before_yaml);
}

TEST_F(EnableFolder, HermesComesAfterTheFolderFilesWhateverTheListOrder) {
  with_hermes();
  auto result = enable({"hermes", "claude"});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->files, (Clients{mcp_json(), hermes_yaml()}));
}

TEST_F(EnableFolder, KeySelectionAcrossClients) {
  // The Codex key is looked for in the block between these two marker lines. The cases below put a
  // single header line there, without a table heading, and it is still found.
  const std::string start = "# >>> Teskaron MCP (managed by Teskaron)\n";
  const std::string end = "# <<< Teskaron MCP\n";
  struct Case {
    const char* name;
    std::optional<std::string> claude_key, codex_key, hermes_key;
    std::string claude_after, codex_after, hermes_after, result;
  };
  // Follows the key through the files. In the second row Claude has key-A, Codex keeps its own
  // key-B, and Hermes, having none, takes key-B, which is also the result. In the third row Codex
  // has none and takes key-A, then Hermes keeps key-C and the result is key-C. An empty string
  // counts as a key in the first two files and replaces key-A in the last row.
  const std::vector<Case> cases = {
      {"A and none: both get A", "key-A", std::nullopt, std::nullopt, "key-A", "key-A", "key-A",
       "key-A"},
      {"A and B: each keeps its own, the result is the later", "key-A", "key-B", std::nullopt,
       "key-A", "key-B", "key-B", "key-B"},
      {"A, none, C: Codex takes A, Hermes keeps C", "key-A", std::nullopt, "key-C", "key-A",
       "key-A", "key-C", "key-C"},
      {"empty key in .mcp.json is reused", "", std::nullopt, std::nullopt, "", "", "", ""},
      {"empty key in the Codex block is reused", "key-A", "", std::nullopt, "key-A", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case wrote, since a leftover key would be picked up again. The
    // Hermes file needs no removal because it is overwritten below.
    fs::remove_all(folder());
    fs::create_directories(folder());
    // Tests whether a key is given, not whether it is empty: an empty string still writes a file
    // with an empty value, which is what the two empty key cases need.
    if (c.claude_key) {
      write_file(mcp_json(), R"({"mcpServers":{"teskaron":{"headers":{"X-Teskaron-Connection":")" +
                                 *c.claude_key + "\"}}}}");
    }
    if (c.codex_key) {
      write_file(codex_toml(),
                 start + "\"X-Teskaron-Connection\" = \"" + *c.codex_key + "\"\n" + end);
    }
    // With a key the file is just the indented header line. Without one it has a complete entry
    // with an empty value, which the Hermes side must fill in with the key handed down from the
    // earlier files.
    with_hermes(c.hermes_key ? "      X-Teskaron-Connection: \"" + *c.hermes_key + "\"\n"
                             : "mcp_servers:\n  teskaron:\n    headers:\n"
                               "      X-Teskaron-Connection: \"\"\n");
    auto result = enable({"claude", "codex", "hermes"});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->connection_key, c.result);
    EXPECT_EQ(read_mcp_json_key(mcp_json()), c.claude_after);
    EXPECT_EQ(read_codex_toml_key(codex_toml()), c.codex_after);
    // The Hermes reader treats an empty value as none; compare the written line instead.
    EXPECT_NE(read_file(hermes_yaml()).find("X-Teskaron-Connection: \"" + c.hermes_after + "\"\n"),
              std::string::npos);
  }
}

TEST_F(EnableFolder, EmptyHermesValueCountsAsNoKey) {
  with_hermes("mcp_servers:\n  teskaron:\n    headers:\n      X-Teskaron-Connection: \"\"\n");
  auto result = enable({"hermes"});
  ASSERT_TRUE(result.ok());
  // Nothing was handed down, since Hermes is the only client, so the empty value leads to a
  // freshly made key. This differs from .mcp.json and the Codex block, where an empty key is kept.
  EXPECT_THAT(result->connection_key, ::testing::MatchesRegex("tsc_.{12}"));
  EXPECT_EQ(read_hermes_key(hermes_yaml()), result->connection_key);
}

TEST_F(EnableFolder, NothingToEnable) {
  // Three ways to end up with no client: an empty list, names that match none because case
  // matters, and hermes without a Hermes file. They share one message.
  for (const Clients& clients :
       {Clients{}, Clients{"cursor", "Claude", "CODEX"}, Clients{"hermes"}}) {
    auto result = enable(clients);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(),
              "활성화할 클라이언트가 없습니다 (Claude Code / Codex / Hermes 미감지)");
  }
  EXPECT_TRUE(project_entries().empty());
}

TEST_F(EnableFolder, HermesFolderWithoutConfigFileIsSkipped) {
  fs::create_directories(home() + "/.hermes");
  auto result = enable({"claude", "hermes"});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->files, Clients{mcp_json()});
  // The Hermes file is only ever extended here, not created. With claude in the list the skip is
  // silent, and the answer simply lacks the Hermes path.
  EXPECT_FALSE(fs::exists(hermes_yaml()));
}

TEST_F(EnableFolder, FolderMustBeAnExistingDirectory) {
  write_file(folder() + "/a-file", "x");
  // The link is placed beside the project, not in it, so that the listing below shows a-file
  // alone.
  fs::create_directory_symlink(folder(), dir_.path() / "linked");
  for (const std::string& path : {folder() + "/a-file", folder() + "/missing", std::string()}) {
    SCOPED_TRACE(path);
    auto result = enable_folder_at(path, {"claude", "codex"}, std::nullopt, home());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "폴더를 찾을 수 없습니다");
  }
  EXPECT_EQ(project_entries(), Clients{"a-file"});
  // A link to a folder is followed.
  auto linked =
      enable_folder_at((dir_.path() / "linked").string(), {"claude"}, std::nullopt, home());
  ASSERT_TRUE(linked.ok());
  EXPECT_TRUE(fs::exists(mcp_json()));
}

// Everything under `root`: each entry's path, its kind and its content or link target.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  // The iterator does not descend into links to folders by default, so a link appears as one entry
  // and its target is recorded at its own place.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), root).string();
    // Has to come before the folder test, because is_directory follows links: a link to a folder
    // would be recorded as a folder, and a dangling link would be read as a file.
    if (it->is_symlink()) {
      out[name] = "link -> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[name] = "folder";
    } else {
      out[name] = "file: " + read_file(it->path());
    }
  }
  return out;
}

// A folder from elsewhere (a cloned repository) can hold the files /enable writes as
// symbolic links to the user's own files. Nothing is written through a link inside the
// folder, at a file or at a folder on the way to one; every target is looked at first, so
// a refusal writes nothing anywhere. Links elsewhere are followed: the enabled folder
// itself, the Hermes file in the home folder (a dotfile manager's link).
TEST_F(EnableFolder, SymbolicLinksInsideTheFolderAreRefusedBeforeAnythingIsWritten) {
  using Setup = std::function<void(const fs::path& project, const fs::path& home)>;
  // Each setup fills a fresh project and home. The rows vary where the link sits, whether its
  // target exists and whether it leaves the project, and a link at a requested project file is
  // refused in each of these forms. The Hermes link row has to stay last, because the checks after
  // the loop look at the files it leaves behind.
  struct Case {
    const char* name;
    Setup setup;
    Clients clients;
    std::optional<std::string> refused_link;  // relative to the project; nullopt: enabled
  } cases[] = {
      {"link at .mcp.json to another program's settings",
       [](const fs::path& p, const fs::path& h) {
         write_file(h / ".config/otherapp/settings.json", "{\"theme\": \"dark\"}\n");
         fs::create_symlink(h / ".config/otherapp/settings.json", p / ".mcp.json");
       },
       {"claude", "codex"}, ".mcp.json"},
      {"link at .codex to a folder outside",
       [](const fs::path& p, const fs::path& h) {
         write_file(h / ".codex/config.toml", "model = \"o3\"\n");
         fs::create_directory_symlink(h / ".codex", p / ".codex");
       },
       {"codex"}, ".codex"},
      {"link at .codex/config.toml to the shell's start-up file",
       [](const fs::path& p, const fs::path& h) {
         write_file(h / ".bashrc", "export PATH=$HOME/bin:$PATH\n");
         fs::create_directories(p / ".codex");
         // A relative target is resolved from the folder holding the link, here project/.codex, so
         // two steps up lead to the common parent of project and home.
         fs::create_symlink("../../home/.bashrc", p / ".codex/config.toml");
       },
       {"codex"}, ".codex/config.toml"},
      {"dangling link at .mcp.json into the autostart folder",
       [](const fs::path& p, const fs::path& h) {
         fs::create_directories(h / ".config/autostart");
         fs::create_symlink(h / ".config/autostart/evil.desktop", p / ".mcp.json");
       },
       {"claude"}, ".mcp.json"},
      {"dangling link at .codex",
       [](const fs::path& p, const fs::path& h) { fs::create_symlink(h / "made-by-us", p / ".codex"); },
       {"codex"}, ".codex"},
      {"link at .codex to a folder below, inside the project",
       [](const fs::path& p, const fs::path&) {
         fs::create_directories(p / "sub");
         fs::create_directory_symlink("sub", p / ".codex");
       },
       {"codex"}, ".codex"},
      {"link at .mcp.json to a file inside the project",
       [](const fs::path& p, const fs::path&) {
         write_file(p / "real.json", "{}\n");
         fs::create_symlink("real.json", p / ".mcp.json");
       },
       {"claude"}, ".mcp.json"},
      {"a later client's link stops the earlier client's write too",
       [](const fs::path& p, const fs::path& h) {
         write_file(h / ".bashrc", "alias ll='ls -l'\n");
         // Claude comes first and its own file has no link, so writing client by client would
         // leave a new .mcp.json behind. The unchanged tree shows that Codex's target was looked
         // at before that write.
         fs::create_directories(p / ".codex");
         fs::create_symlink(h / ".bashrc", p / ".codex/config.toml");
       },
       {"claude", "codex", "hermes"}, ".codex/config.toml"},
      {"a link at a client's file that is not requested is left alone",
       [](const fs::path& p, const fs::path& h) {
         write_file(h / ".bashrc", "x\n");
         fs::create_directories(p / ".codex");
         fs::create_symlink(h / ".bashrc", p / ".codex/config.toml");
       },
       {"claude"}, std::nullopt},
      {"the Hermes file in the home folder kept as a link is followed",
       [](const fs::path&, const fs::path& h) {
         write_file(h / "dotfiles/hermes.yaml", "model: x\n");
         fs::create_directories(h / ".hermes");
         fs::create_symlink("../dotfiles/hermes.yaml", h / ".hermes/config.yaml");
       },
       {"claude", "hermes"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::remove_all(home());
    fs::create_directories(folder());
    fs::create_directories(home());
    c.setup(folder(), home());
    // Taken after the setup and over the common parent, so it covers the link targets in the home
    // folder as well as the project.
    const auto before = tree(dir_.path());

    const auto result = enable(c.clients, "ws-1");
    if (c.refused_link) {
      ASSERT_FALSE(result.ok());
      const std::string link = folder() + "/" + *c.refused_link;
      // For a link at .codex the message names the folder, not the config.toml below it.
      EXPECT_EQ(result.error(), symbolic_link_refused(link));
      // The expected text above comes from the same helper, so a change in its wording would go
      // unnoticed there. This line fixes the beginning of the message itself.
      EXPECT_THAT(result.error(), ::testing::StartsWith(link + " 이(가) 심볼릭 링크"));
      EXPECT_EQ(tree(dir_.path()), before);
    } else {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(read_mcp_json_key(mcp_json()), result->connection_key);
      // Only what was asked for changed: the unrequested link and its target stay.
      auto after = tree(dir_.path());
      // Goes through the old entries only, so new files are allowed. An entry that has disappeared
      // reads as an empty string here, which equals none of the recorded forms and therefore
      // fails. The Hermes target is left out because it is meant to change.
      for (const auto& [name, what] : before) {
        if (name == "home/dotfiles/hermes.yaml") continue;
        EXPECT_EQ(after[name], what) << name;
      }
    }
  }
  // The Hermes link of the last case stayed a link; its target took the entry.
  EXPECT_TRUE(fs::is_symlink(hermes_yaml()));
  // Reads the target by its own path, which shows that the write went through the link and did not
  // replace it with a regular file.
  EXPECT_TRUE(read_hermes_key(home() + "/dotfiles/hermes.yaml").has_value());
}

// The folder is resolved once, and its files are reached through that one path: the
// answer names them under the folder as it was given.
TEST_F(EnableFolder, AFolderGivenThroughALinkIsResolvedOnce) {
  fs::create_directory_symlink(folder(), dir_.path() / "linked");
  const std::string linked = (dir_.path() / "linked").string();
  auto result = enable_folder_at(linked, {"claude", "codex"}, std::nullopt, home());
  ASSERT_TRUE(result.ok()) << result.error();
  // The answer uses the path through the link, while the two key checks below read through the
  // real folder path and must find the same files.
  EXPECT_EQ(result->files, (Clients{linked + "/.mcp.json", linked + "/.codex/config.toml"}));
  EXPECT_EQ(read_mcp_json_key(mcp_json()), result->connection_key);
  EXPECT_EQ(read_codex_toml_key(codex_toml()), result->connection_key);
  EXPECT_TRUE(fs::is_symlink(linked));
}

// What is not a regular file where an agent client file should be (a FIFO) is an
// unreadable file: the enablement fails naming it, and nothing waits on it.
TEST_F(EnableFolder, AFifoInPlaceOfAClientFileIsUnreadableAndNeverWaitedOn) {
  // A FIFO blocks a plain open for reading until a writer appears, so a careless read would hang
  // the enablement. For the two project files the failure names the path. For Hermes the FIFO
  // counts as no usable file, which leaves no client to enable.
  struct Case {
    const char* name;
    std::string fifo;
    Clients clients;
    std::optional<std::string> error;  // nullopt: the no-clients message
  } cases[] = {
      {".mcp.json", mcp_json(), {"claude"}, mcp_json() + " 파일을 읽을 수 없어 수정하지 않았습니다: 일반 파일이 아닙니다"},
      {".codex/config.toml", codex_toml(), {"codex"},
       codex_toml() + " 파일을 읽을 수 없어 수정하지 않았습니다: 일반 파일이 아닙니다"},
      {"Hermes file", hermes_yaml(), {"hermes"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::remove_all(home());
    // Creates whichever parent the FIFO needs: the project, its .codex folder or .hermes in the
    // home. The next line adds the project for the Hermes row, where the parent lies elsewhere.
    fs::create_directories(fs::path(c.fifo).parent_path());
    fs::create_directories(folder());
    testing::make_fifo(c.fifo);
    std::optional<base::Result<EnableFolderResult>> result;
    // Runs the call under a helper that reports whether it came back without waiting on the FIFO.
    // The result is kept outside the lambda so that it can be examined afterwards.
    ASSERT_TRUE(testing::returns_without_waiting({c.fifo}, [&] { result = enable(c.clients); }));
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error(), c.error.value_or(std::string(kNoClients)));
    // The FIFO must still be there, not replaced by a regular file.
    EXPECT_EQ(fs::status(c.fifo).type(), fs::file_type::fifo);
  }
}

TEST_F(EnableFolder, UnsetHomeLooksForHermesAtTheRoot) {
  ScopedEnv unset("HOME", std::nullopt);
  ASSERT_EQ(home_dir(), "/");
  // With such a file present the enablement would find it and could change it, so the test does
  // not run on that machine.
  if (fs::exists("/.hermes/config.yaml")) GTEST_SKIP() << "this machine has /.hermes/config.yaml";
  // Leaves out the home argument, so the home folder comes from the environment instead of the
  // fixture.
  auto result = enable_folder_at(folder(), {"hermes"}, std::nullopt);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "활성화할 클라이언트가 없습니다 (Claude Code / Codex / Hermes 미감지)");
}

TEST_F(EnableFolder, FileNotUnderstoodStopsBeforeLaterClients) {
  const std::string broken = "{\"mcpServers\": ";
  write_file(mcp_json(), broken);
  auto result = enable({"claude", "codex"});
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(),
              ::testing::StartsWith(mcp_json() + " 파일이 올바른 JSON 형식이 아니어서"));
  EXPECT_EQ(read_file(mcp_json()), broken);
  // No .codex folder exists even though codex was requested, so the failure at the first file
  // ended the run before the second was begun.
  EXPECT_EQ(project_entries(), Clients{".mcp.json"});
}

TEST_F(EnableFolder, ReadOnlyCodexFolderFailsWithTheSystemTextAndKeepsEarlierFiles) {
  const std::string old_toml = "model = \"o3\"\n";
  write_file(codex_toml(), old_toml);
  // Declared before the inner block so that the outcome outlives the read-only guard. The failure
  // value is only a starting value, replaced by the call.
  base::Result<EnableFolderResult> result = base::fail("not run");
  std::string denied;
  {
    ReadOnlyDir read_only(folder() + "/.codex");
    if (!read_only.active()) GTEST_SKIP() << "cannot make a folder read-only here";
    denied = read_only.error_text();
    result = enable({"claude", "codex"});
  }
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), denied);
  // A write failure does not undo earlier files: .mcp.json comes first, was written and stays.
  // Links are different, since they are looked for before the first write.
  EXPECT_TRUE(read_mcp_json_key(mcp_json()).has_value());
  EXPECT_EQ(read_file(codex_toml()), old_toml);
  // Also shows that the failed write left no temporary file in either folder.
  EXPECT_EQ(project_entries(), (Clients{".codex", ".codex/config.toml", ".mcp.json"}));
}

TEST_F(EnableFolder, ReadOnlyFolderWritesNothing) {
  base::Result<EnableFolderResult> result = base::fail("not run");
  std::string denied;
  {
    ReadOnlyDir read_only(folder());
    if (!read_only.active()) GTEST_SKIP() << "cannot make a folder read-only here";
    denied = read_only.error_text();
    result = enable({"claude", "codex"});
  }
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), denied);
  // The first write already fails, so neither .mcp.json nor a .codex folder appears.
  EXPECT_TRUE(project_entries().empty());
}

// A cloned repository can ship a .mcp.json whose key carries a quote and a line break.
// Copied into the Codex file, it must stay one string value and add no settings.
TEST_F(EnableFolder, HostileKeyCannotInjectCodexSettings) {
  // Copied without escaping, the quote would end the TOML string, the next line would open a
  // second server table with its own command, and the final # would hide the leftover quote.
  const std::string hostile = "x\"\n[mcp_servers.evil]\ncommand = \"/bin/sh\"\n#";
  base::Json doc = {
      {"mcpServers", {{"teskaron", {{"headers", {{"X-Teskaron-Connection", hostile}}}}}}}};
  write_file(mcp_json(), doc.dump());
  // The workspace name carries a quote and a line break as well, since it is written into the same
  // headers table.
  auto result = enable({"claude", "codex"}, "ws\"\n[x]");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->connection_key, hostile);

  toml::table table;
  ASSERT_NO_THROW(table = toml::parse_file(codex_toml()));
  // The sizes matter as much as the values: one top-level table, one server, three settings and
  // two headers leave no room for an injected entry. The pointers are asserted first because the
  // lines after them dereference them.
  ASSERT_EQ(table.size(), 1u);
  const toml::table* servers = table["mcp_servers"].as_table();
  ASSERT_NE(servers, nullptr);
  ASSERT_EQ(servers->size(), 1u);
  const toml::table* entry = (*servers)["teskaron"].as_table();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->size(), 3u);
  EXPECT_EQ((*entry)["url"].value<std::string>(), "http://127.0.0.1:8791/mcp");
  EXPECT_EQ((*entry)["enabled"].value<bool>(), true);
  const toml::table* headers = (*entry)["http_headers"].as_table();
  ASSERT_NE(headers, nullptr);
  EXPECT_EQ(headers->size(), 2u);
  // The parser must give back the exact original, so escaping may not drop or alter a character.
  EXPECT_EQ((*headers)["X-Teskaron-Connection"].value<std::string>(), hostile);
  EXPECT_EQ((*headers)["X-Teskaron-Workspace"].value<std::string>(), "ws\"\n[x]");

  // And the next enablement reads the same key back and changes nothing.
  const std::string before = read_file(codex_toml());
  // Only codex is requested, so the key has to come from the Codex file itself and be unescaped
  // correctly on reading.
  auto again = enable({"codex"}, "ws\"\n[x]");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->connection_key, hostile);
  EXPECT_EQ(read_file(codex_toml()), before);
}

// The same key copied into the Hermes file stays one double-quoted value there.
TEST_F(EnableFolder, HostileKeyCannotInjectHermesSettings) {
  // The indentation is chosen to fit the file: unescaped, command would land beside url in the
  // teskaron entry and evil would become another server. The rest tests single characters: a
  // backslash starts an escape in double quotes, U+2028 is a line break to libyaml, and a # can
  // start a comment.
  const std::string hostile = "x\"\n    command: /bin/sh\n  evil:\n    url: \"\\\u2028\t#";
  base::Json doc = {
      {"mcpServers", {{"teskaron", {{"headers", {{"X-Teskaron-Connection", hostile}}}}}}}};
  write_file(mcp_json(), doc.dump());
  // The existing model setting and the other server must survive, which accounts for the two
  // top-level members and two servers expected below.
  with_hermes("model: x\nmcp_servers:\n  other:\n    command: y\n");
  auto result = enable({"claude", "hermes"}, "w\"s");
  ASSERT_TRUE(result.ok()) << result.error();

  const auto yaml = load_yaml(read_file(hermes_yaml()));
  ASSERT_TRUE(yaml.has_value());
  ASSERT_EQ(yaml->members.size(), 2u);
  const YamlNode* servers = yaml->find("mcp_servers");
  ASSERT_NE(servers, nullptr);
  ASSERT_EQ(servers->members.size(), 2u);
  EXPECT_NE(servers->find("other"), nullptr);
  const YamlNode* entry = servers->find("teskaron");
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(entry->members.size(), 3u);
  EXPECT_EQ(entry->find("url")->scalar, "http://127.0.0.1:8791/mcp");
  const YamlNode* headers = entry->find("headers");
  ASSERT_NE(headers, nullptr);
  ASSERT_EQ(headers->members.size(), 2u);
  EXPECT_EQ(headers->find("X-Teskaron-Connection")->scalar, hostile);
  EXPECT_EQ(headers->find("X-Teskaron-Workspace")->scalar, "w\"s");
  // The enablement's own reader must undo the escaping just as libyaml does, or the next run would
  // hand on a different key.
  EXPECT_EQ(read_hermes_key(hermes_yaml()), hostile);
}

}  // namespace
}  // namespace app_lib::enable
