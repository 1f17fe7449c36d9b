// Reading task definitions: what a task runs and as whom, from the XML forms Windows gives.
#include "libs/task_definition.h"

#include <gtest/gtest.h>

#include <string>

#include "libs/utf16.h"

namespace {

// The expected updater path, with forward slashes and no quotes. The cases below show that
// CheckRunsAsSystem still matches it against quoted, backslashed or differently cased commands.
constexpr std::string_view kUpdater = "C:/Program Files/ZorvekAgent/zorvekagent-updater.exe";

// A definition in the shape schtasks prints, with the principal and action replaceable.
std::string Definition(std::string_view principal, std::string_view actions) {
  // CRLF line ends and a non-ASCII description make the text encoding matter. The URI and
  // description themselves play no part in any check.
  return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
         "<Task version=\"1.2\" "
         "xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
         "  <RegistrationInfo>\r\n"
         "    <Description>attivit\xC3\xA0</Description>\r\n"
         "    <URI>\\ZorvekVeverUMLUpdater</URI>\r\n"
         "  </RegistrationInfo>\r\n"
         "  <Principals>\r\n" +
         std::string(principal) +
         "  </Principals>\r\n"
         "  <Settings><Enabled>true</Enabled></Settings>\r\n" +
         std::string(actions) + "</Task>\r\n";
}

// S-1-5-18 is the well-known SID of the Windows LocalSystem account.
const std::string kSystem =
    "    <Principal id=\"Author\">\r\n"
    "      <UserId>S-1-5-18</UserId>\r\n"
    "      <RunLevel>LeastPrivilege</RunLevel>\r\n"
    "    </Principal>\r\n";
// The command is quoted with backslashes, as Windows stores it. Context ties these actions to the
// principal with id Author.
const std::string kUpdaterAction =
    "  <Actions Context=\"Author\">\r\n"
    "    <Exec>\r\n"
    "      <Command>\"C:\\Program Files\\ZorvekAgent\\zorvekagent-updater.exe\"</Command>\r\n"
    "    </Exec>\r\n"
    "  </Actions>\r\n";

// Each case carries the same definition in a different encoding. Every one must give identical
// principal and exec fields and pass the system check.
TEST(TaskDefinitionTest, ReadsPrincipalAndCommandFromEveryEncodingWindowsGives) {
  const std::string text = Definition(kSystem, kUpdaterAction);
  // substr(2) drops the two-byte mark and leaves bare UTF-16LE.
  std::string utf16_without_mark = libs::EncodeUtf16LeWithBom(text).substr(2);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The code page 850 case replaces the two UTF-8 bytes of à with the single byte 0x85, so the
  // input is no longer valid UTF-8 and must still parse.
  const Case cases[] = {
      {"UTF-16LE with mark, as stored", libs::EncodeUtf16LeWithBom(text)},
      {"UTF-16LE without mark", utf16_without_mark},
      {"8-bit text, as schtasks prints it", text},
      {"UTF-8 with mark", "\xEF\xBB\xBF" + text},
      {"code page 850 (a with grave is 0x85)",
       Definition(kSystem, kUpdaterAction).replace(text.find("\xC3\xA0"), 2, "\x85")},
  };
  for (const Case& c : cases) {
    auto task = libs::ParseTaskDefinition(c.bytes);
    // task is true on success; otherwise error().text holds the message shown on failure.
    ASSERT_TRUE(task) << c.name << ": " << task.error().text;
    ASSERT_EQ(task->principals.size(), 1u) << c.name;
    EXPECT_EQ(task->principals[0].id, "Author");
    EXPECT_EQ(task->principals[0].user_id, "S-1-5-18");
    EXPECT_EQ(task->principals[0].run_level, "LeastPrivilege");
    EXPECT_EQ(task->actions_context, "Author");
    ASSERT_EQ(task->execs.size(), 1u) << c.name;
    EXPECT_EQ(task->execs[0].command,
              "\"C:\\Program Files\\ZorvekAgent\\zorvekagent-updater.exe\"");
    // Counts actions that are not Exec; there are none here.
    EXPECT_EQ(task->other_actions, 0u);
    EXPECT_TRUE(libs::CheckRunsAsSystem(*task, kUpdater)) << c.name;
  }
}

// Covers namespace prefixes, a comment before the root, single-quoted attributes, decimal and hex
// character references, CDATA and a self-closing empty RunLevel.
TEST(TaskDefinitionTest, PrefixesEntitiesCdataCommentsAndSelfClosingTags) {
  const std::string text =
      "<?xml version='1.0'?>\n<!-- exported -->\n"
      "<t:Task xmlns:t='http://schemas.microsoft.com/windows/2004/02/mit/task'>"
      "<t:Principals><t:Principal id='A'><t:UserId>\n  S-1-5-&#49;8 </t:UserId>"
      "<t:RunLevel/></t:Principal></t:Principals>"
      "<t:Actions Context='A'><t:Exec><t:Command><![CDATA[C:\\a&b]]>&amp;&lt;&#x3e;</t:Command>"
      "<t:Arguments>-x &quot;y&apos;</t:Arguments></t:Exec></t:Actions></t:Task>";
  auto task = libs::ParseTaskDefinition(text);
  ASSERT_TRUE(task) << task.error().text;
  // The whitespace around the UserId is trimmed and &#49; becomes 1, which gives S-1-5-18.
  EXPECT_EQ(task->principals.at(0).user_id, "S-1-5-18");
  // The & inside CDATA stays literal, and the entities that follow decode. Both parts join into
  // one command string.
  EXPECT_EQ(task->execs.at(0).command, "C:\\a&b&<>");
  EXPECT_EQ(task->execs.at(0).arguments, "-x \"y'");
}

// Each malformed input must fail with exactly this message text, so any change in wording breaks
// the matching case.
TEST(TaskDefinitionTest, RefusesWhatIsNotOneWellFormedTask) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // The doctype case would define an entity that expands to the system SID; the parser refuses the
  // declaration outright. In the last two cases, a second UserId or Command is an error rather
  // than a replacement of the first.
  const Case cases[] = {
      {"empty", "", "task definition: no <Task> element"},
      {"other root", "<Tasks></Tasks>", "task definition: the root element is <Tasks>, not <Task>"},
      {"two roots", "<Task/><Task/>", "task definition: more than one root element"},
      {"unclosed", "<Task><Actions>", "task definition: <Actions> is not closed"},
      {"mismatched", "<Task><Actions></Exec></Task>",
       "task definition: unexpected end tag </Exec>"},
      {"doctype", "<!DOCTYPE Task [<!ENTITY x 'S-1-5-18'>]><Task/>",
       "task definition: document type declarations are not accepted"},
      {"unknown entity", "<Task>&x;</Task>", "task definition: unknown entity &x;"},
      {"bad reference", "<Task>&#xD800;</Task>", "task definition: bad character reference"},
      {"text outside", "ERROR: x\r\n<Task/>", "task definition: text outside the <Task> element"},
      {"unterminated tag", "<Task", "task definition: unterminated tag <Task>"},
      {"unquoted attribute", "<Task a=b/>", "task definition: malformed attribute in <Task>"},
      {"second UserId hides the first",
       Definition("<Principal><UserId>S-1-5-21-1-2-3-1001</UserId><UserId>S-1-5-18</UserId>"
                  "</Principal>",
                  kUpdaterAction),
       "task definition: <UserId> given twice"},
      {"second command",
       Definition(kSystem,
                  "<Actions><Exec><Command>a</Command><Command>b"
                  "</Command></Exec></Actions>"),
       "task definition: <Command> given twice"},
  };
  for (const Case& c : cases) {
    auto task = libs::ParseTaskDefinition(c.text);
    ASSERT_FALSE(task) << c.name;
    EXPECT_EQ(task.error().text, c.error) << c.name;
  }
  // One hundred nested, unclosed Task elements; only the failure is checked, not its message.
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "<Task>";
  EXPECT_FALSE(libs::ParseTaskDefinition(deep));
}

// Every definition here parses, so only CheckRunsAsSystem decides. It accepts exactly one UserId
// principal equal to S-1-5-18, whose single Exec action runs in that principal's context with the
// updater as the command, no arguments and no working directory.
TEST(TaskDefinitionTest, OnlyTheUpdaterAloneAsTheSystemAccountIsOurs) {
  struct Case {
    const char* name;
    std::string principal;
    std::string actions;
    std::string error;  // empty: accepted
  };
  // Wraps an Exec body in Actions with Context Author, which matches the principal id in kSystem.
  auto exec = [](std::string_view inner) {
    return "<Actions Context=\"Author\"><Exec>" + std::string(inner) + "</Exec></Actions>";
  };
  // Quotes, letter case and slash direction in the command are ignored, but a trailing space
  // inside the quotes counts as a different program. A GroupId principal, a second Exec or a
  // ComHandler beside the Exec is refused.
  const Case cases[] = {
      {"ours", kSystem, kUpdaterAction, ""},
      {"without quotes, other case and slashes", kSystem,
       exec("<Command>c:/program files/zorvekagent/ZORVEKAGENT-UPDATER.EXE</Command>"), ""},
      {"a user's account",
       "<Principal id=\"Author\"><UserId>S-1-5-21-100-200-300-1001</UserId></Principal>",
       kUpdaterAction, "it runs as S-1-5-21-100-200-300-1001, not as S-1-5-18"},
      {"a user name", "<Principal id=\"Author\"><UserId>PC\\mallory</UserId></Principal>",
       kUpdaterAction, "it runs as PC\\mallory, not as S-1-5-18"},
      {"a group", "<Principal id=\"Author\"><GroupId>S-1-5-32-545</GroupId></Principal>",
       kUpdaterAction, "it runs as group S-1-5-32-545, not as S-1-5-18"},
      {"no principal", "", kUpdaterAction, "it has 0 principals, not one"},
      {"two principals", kSystem + "<Principal id=\"B\"><UserId>S-1-5-18</UserId></Principal>",
       kUpdaterAction, "it has 2 principals, not one"},
      {"actions of another principal", kSystem,
       "<Actions Context=\"Other\"><Exec><Command>" + std::string(kUpdater) +
           "</Command></Exec></Actions>",
       "its actions run in the context Other"},
      {"another program", kSystem, exec("<Command>C:\\Users\\Public\\evil.exe</Command>"),
       "its command is C:\\Users\\Public\\evil.exe, not " + std::string(kUpdater)},
      {"a look-alike", kSystem,
       exec("<Command>\"C:\\Program Files\\ZorvekAgent\\zorvekagent-updater.exe \"</Command>"),
       "its command is \"C:\\Program Files\\ZorvekAgent\\zorvekagent-updater.exe \", not " +
           std::string(kUpdater)},
      {"arguments", kSystem,
       exec("<Command>" + std::string(kUpdater) + "</Command><Arguments>-x</Arguments>"),
       "its command has arguments -x"},
      {"working directory", kSystem,
       exec("<Command>" + std::string(kUpdater) +
            "</Command><WorkingDirectory>C:\\Users\\Public</WorkingDirectory>"),
       "its command runs in C:\\Users\\Public"},
      {"a second action", kSystem,
       "<Actions Context=\"Author\"><Exec><Command>" + std::string(kUpdater) +
           "</Command></Exec><Exec><Command>cmd.exe</Command></Exec></Actions>",
       "it has 2 actions, not one"},
      {"a COM handler beside it", kSystem,
       "<Actions Context=\"Author\"><Exec><Command>" + std::string(kUpdater) +
           "</Command></Exec><ComHandler><ClassId>{0}</ClassId></ComHandler></Actions>",
       "it has 2 actions, not one"},
      {"no action", kSystem, "", "it has 0 actions, not one"},
  };
  for (const Case& c : cases) {
    auto task = libs::ParseTaskDefinition(Definition(c.principal, c.actions));
    ASSERT_TRUE(task) << c.name << ": " << task.error().text;
    // On refusal, the error text names the one condition that failed, and the expected strings fix
    // its wording.
    auto ours = libs::CheckRunsAsSystem(*task, kUpdater);
    if (c.error.empty()) {
      EXPECT_TRUE(ours) << c.name << ": " << ours.error().text;
    } else {
      ASSERT_FALSE(ours) << c.name;
      EXPECT_EQ(ours.error().text, c.error) << c.name;
    }
  }
}

}  // namespace
